// Opening an address through the shell's URL handler on Windows.
#include "platform/shell.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace vantor::platform {

Result<void> openControl(const std::string& address) {
    // The full system path, so no rundll32.exe from the current folder or PATH is started.
    auto system = systemDirectory();
    if (!system) return fail(system.error());
    if (auto r = startProcess(*system + "\\rundll32.exe", {"url.dll,FileProtocolHandler", address}); !r) {
        return fail("rundll32: " + r.error().message());
    }
    return {};
}

}  // namespace vantor::platform
