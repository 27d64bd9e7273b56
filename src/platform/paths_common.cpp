#include "platform/paths.hpp"

#include "base/files.hpp"

namespace vantor::platform {

Result<std::string> executableName() {
    auto path = executablePath();
    if (!path) return fail(path.error());
    std::string name = files::utf8FromPath(path->filename());
    if (name.empty()) return fail("executable path has no file name");
    return name;
}

}  // namespace vantor::platform
