/*
 * Chooses between setenv with overwrite and unsetenv, and turns their zero-on-success result into
 * true.
 */
#include "testenv.hpp"

#include <cstdlib>

namespace vantor::claudeonly::test {

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    return (value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1)) == 0;
}

}  // namespace vantor::claudeonly::test
