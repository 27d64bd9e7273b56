// Discovery's system calls outside Windows: the same environment variables, no pipes.
#include "desktop/discovery.hpp"

#include <cstdlib>

namespace vantor::desktop {

std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string homeFolder() { return environmentVariable("HOME"); }

std::vector<std::string> discoverPipes() { return {}; }

}  // namespace vantor::desktop
