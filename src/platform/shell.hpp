// Handing an address to the user's default handler (normally the default browser).
#pragma once

#include "base/error.hpp"

#include <string>

namespace vantor::platform {

// Starts the shell's URL handler for address and returns at once; the started process is
// waited for in the background so nothing is left behind. Fails only when it cannot start.
Result<void> openControl(const std::string& address);

}  // namespace vantor::platform
