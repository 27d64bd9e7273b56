// Opening an address through the desktop's URL handler elsewhere (xdg-open).
#include "platform/shell.hpp"

#include "platform/process.hpp"

namespace vantor::platform {

Result<void> openControl(const std::string& address) {
    if (auto r = startProcess("xdg-open", {address}); !r) return fail("xdg-open: " + r.error().message());
    return {};
}

}  // namespace vantor::platform
