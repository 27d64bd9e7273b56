// The process environment and the user's home folder, by the platform's rules.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::claudeonly {

// The variable's value, empty when unset. Windows ignores the case of the name.
std::string environmentVariable(std::string_view name);

// Sets the variable for this process; an empty value removes it.
Result<void> setEnvironmentVariable(std::string_view name, std::string_view value);

// %USERPROFILE% on Windows, $HOME elsewhere.
Result<std::filesystem::path> homeFolder();

}  // namespace vantor::claudeonly
