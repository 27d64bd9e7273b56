/*
 * Converts both strings to UTF-16 and makes one call, where a null value pointer, not an empty
 * string, deletes the variable.
 */
#include "testenv.hpp"

#include <windows.h>

#include "base/wide.hpp"

namespace vantor::claudeonly::test {

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    const std::wstring wvalue = toUtf16(value);
    return SetEnvironmentVariableW(toUtf16(name).c_str(), value.empty() ? nullptr : wvalue.c_str()) != 0;
}

}  // namespace vantor::claudeonly::test
