// Private access on POSIX: permission bits.
#include "platform/security.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace vantor::platform {

namespace {

// Turns a failed chmod into an error that names the path.
Result<void> chmodPath(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        return fail(files::systemError("chmod", path, static_cast<std::uint32_t>(errno)));
    }
    return {};
}

}  // namespace

Result<std::string> currentUserSid() { return fail("security identifiers exist only on Windows"); }
Result<std::string> processUserSid(std::uint32_t) { return fail("security identifiers exist only on Windows"); }

Result<std::string> processUser(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (status && std::getline(status, line)) {
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return "uid " + std::to_string(effective);
    }
    return fail("process " + std::to_string(pid) + ": user unknown");
}

Result<std::string> currentUser() { return "uid " + std::to_string(::geteuid()); }

std::string_view systemUser() { return "uid 0"; }

Result<void> restrictPrivate(const std::filesystem::path& path, bool isDir) {
    // A folder needs the execute bit to be entered; a private file gets read and write only.
    return chmodPath(path, isDir ? 0700 : 0600);
}

Result<void> preservePermissions(const std::filesystem::path&, const std::filesystem::path& fresh,
                                 std::uint32_t mode) {
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644. The replaced file is not consulted; its mode arrives as the argument.
    return chmodPath(fresh, static_cast<mode_t>(mode & 07777));
}

}  // namespace vantor::platform
