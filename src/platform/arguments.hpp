// The program's own command line.
#pragma once

#include <string>
#include <vector>

namespace vantor::platform {

// The program's arguments (without the program name) as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace vantor::platform
