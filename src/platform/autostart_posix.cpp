// No Run entry outside Windows: starting with the system is not offered.
#include "platform/autostart.hpp"

namespace vantor::platform {

bool autostartAvailable() { return false; }

Result<bool> autostartEnabled() { return false; }

Result<void> setAutostart(bool) { return fail("此系统不支持开机启动。"); }

}  // namespace vantor::platform
