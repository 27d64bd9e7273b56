// One desktop Vantor per user. A second start (autostart while the user already opened
// it) hands over to the running window instead of failing on the gateway's busy port.
// Windows: a named mutex in the session namespace, per user SID; the running window is
// told by a registered message. POSIX: an flock'ed file in the local data folder, and
// nothing to activate.
#pragma once

#include "base/error.hpp"

#include <memory>
#include <string_view>

namespace vantor::platform {

// Held while it exists.
class instanceClaim {
public:
    virtual ~instanceClaim() = default;
};

// Null when another process of this user holds the claim of the same name.
Result<std::unique_ptr<instanceClaim>> claimInstance(std::string_view name);

// Asks the console window of this user's running instance to come to the front; false
// when there is none.
bool activateRunningInstance();

// The console window's class, and the message it answers by showing itself (0 where
// there are no such messages).
inline constexpr wchar_t consoleWindowClass[] = L"VantorStudio";
unsigned activateMessage();

}  // namespace vantor::platform
