#include "platform/elevation.hpp"

namespace vantor::platform {

bool isElevationPipeName(std::string_view name) {
    constexpr std::string_view prefix = "\\\\.\\pipe\\vantor-elevated-";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 32) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string elevationPipeSddl(std::string_view callerSid) {
    const std::string sid(callerSid);
    return "O:" + sid + "D:P(A;;GA;;;" + sid + ")(A;;GA;;;BA)(A;;GA;;;SY)";
}

}  // namespace vantor::platform
