// User folders and the executable's path on Linux.
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"

namespace vantor::platform {

namespace {

// An XDG base folder: the variable when set, else fallback below $HOME.
Result<std::filesystem::path> xdgFolder(const char* variable, const char* fallback) {
    const char* xdg = std::getenv(variable);
    if (xdg != nullptr && *xdg != '\0') {
        std::filesystem::path p(xdg);
        // XDG ignores relative values here; silently using another folder
        // would be worse than saying so.
        if (!p.is_absolute()) return fail(std::string("path in $") + variable + " is relative");
        return p;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail(std::string("neither $") + variable + " nor $HOME are defined");
    return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> userConfigDir() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> userLocalDataDir() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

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
