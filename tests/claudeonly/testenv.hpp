// Setting the test process's environment variables (an empty value unsets).
#pragma once

#include <string>

namespace vantor::claudeonly::test {

bool setEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace vantor::claudeonly::test
