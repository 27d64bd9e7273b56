// The process environment and the user's folders as discovery and the control API read them.
#pragma once

#include <string>
#include <vector>

namespace vantor::platform {

// An environment variable's value in UTF-8 (wide API on Windows, so non-ASCII values
// survive); empty when it is unset.
std::string environmentVariable(const char* name);

// The user's home folder in UTF-8 (%USERPROFILE%, where Go-built tools look; $HOME
// elsewhere); empty when unknown.
std::string homeFolder();

// The names of the machine's named pipes in enumeration order. Empty where pipes cannot
// be enumerated (outside Windows, and under Wine).
std::vector<std::string> namedPipes();

}  // namespace vantor::platform
