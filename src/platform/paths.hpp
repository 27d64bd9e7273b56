// Where the program is and where per-user configuration lives.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace vantor::platform {

// The per-user configuration folder: %APPDATA% (the roaming application-data known
// folder) on Windows; $XDG_CONFIG_HOME or ~/.config elsewhere. It may not exist yet.
Result<std::filesystem::path> userConfigDir();

// The full path of the running executable.
Result<std::filesystem::path> executablePath();

// The running executable's file name in UTF-8, e.g. "Vantor.exe" or "vantor".
Result<std::string> executableName();

}  // namespace vantor::platform
