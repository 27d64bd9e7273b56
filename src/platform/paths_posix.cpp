// User folders and the executable's path on Linux.
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"

namespace vantor::platform {

Result<std::filesystem::path> userConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        std::filesystem::path p(xdg);
        // XDG ignores relative values here; silently using another folder
        // would be worse than saying so.
        if (!p.is_absolute()) return fail("path in $XDG_CONFIG_HOME is relative");
        return p;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return std::filesystem::path(home) / ".config";
}

Result<std::string> systemDirectory() { return fail("there is no Windows system folder here"); }

Result<std::filesystem::path> executablePath() {
    // readlink does not say when it truncated, so grow until the result fits.
    for (std::size_t size = 256; size <= (1u << 16); size *= 2) {
        std::vector<char> buf(size);
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return fail(files::systemError("readlink", "/proc/self/exe", static_cast<std::uint32_t>(errno)));
        if (static_cast<std::size_t>(n) < buf.size()) {
            return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
        }
    }
    return fail("executable path too long");
}

bool isFileEntry(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace vantor::platform
