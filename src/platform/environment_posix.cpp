// The environment outside Windows: the same variables, no named pipes.
#include "platform/environment.hpp"

#include <cstdlib>

namespace vantor::platform {

std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string homeFolder() { return environmentVariable("HOME"); }

std::vector<std::string> namedPipes() { return {}; }

}  // namespace vantor::platform
