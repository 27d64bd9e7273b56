#include "claudeonly/environment.hpp"

#include "base/files.hpp"

#include <cstdlib>

namespace vantor::claudeonly {

std::string environmentVariable(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
}

Result<std::filesystem::path> homeFolder() {
    std::string home = environmentVariable("HOME");
    if (home.empty()) return fail("$HOME is not defined");
    return files::pathFromUtf8(home);
}

}  // namespace vantor::claudeonly
