// Opening an address through the desktop's URL handler elsewhere (xdg-open).
#include "platform/shell.hpp"

#include "platform/process.hpp"

namespace vantor::platform {

Result<void> openControl(const std::string& address) {
    // By its full path, as every program is started: never looked up in PATH.
    if (auto r = startProcess("/usr/bin/xdg-open", {address}); !r) return fail("xdg-open: " + r.error().message());
    return {};
}

}  // namespace vantor::platform
