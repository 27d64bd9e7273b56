/*
 * Wraps getenv and setenv so that an unset variable and an empty one look the same to callers;
 * homeFolder refuses both.
 */
#include "claudeonly/environment.hpp"

#include "base/files.hpp"

#include <cstdlib>

namespace vantor::claudeonly {

std::string environmentVariable(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
}

Result<void> setEnvironmentVariable(std::string_view name, std::string_view value) {
    const std::string n(name);
    // An empty value unsets the variable; otherwise the final 1 lets setenv replace a value
    // already there.
    int rc = value.empty() ? ::unsetenv(n.c_str()) : ::setenv(n.c_str(), std::string(value).c_str(), 1);
    if (rc != 0) return fail("set environment variable " + n + " failed");
    return {};
}

Result<std::filesystem::path> homeFolder() {
    std::string home = environmentVariable("HOME");
    if (home.empty()) return fail("$HOME is not defined");
    return files::pathFromUtf8(home);
}

}  // namespace vantor::claudeonly
