// Private folders and files: only the current user (and, on Windows, SYSTEM and the
// administrators) may access them. POSIX uses modes 0700/0600; Windows sets a protected
// access list built from SDDL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantor::platform {

// "D:P(A;I;FA;;;SY)(A;I;FA;;;BA)(A;I;FA;;;<user>)" with I = "OICI" for a folder (so
// new children inherit it) and empty for a file.
std::string privateSddl(std::string_view userSid, bool isDir);

// The process user's security identifier as text ("S-1-5-21-..."). Windows only; other
// systems have no such identifier and return an error.
Result<std::string> currentUserSid();
// The user of another process as text: its token's user, or where that cannot be opened
// (a service's process), the user the system lists for it. Windows only.
Result<std::string> processUserSid(std::uint32_t pid);

// The local system account's identifier, the user of services.
inline constexpr std::string_view systemSid = "S-1-5-18";

// Users as the server check below compares them: the SID text on Windows, "uid N" elsewhere.
Result<std::string> processUser(std::uint32_t pid);
Result<std::string> currentUser();
std::string_view systemUser();  // the system account ("uid 0" elsewhere)

// Whether a local server's process runs as this process's user or as the system account
// (a service's core): the only servers a client of ours sends anything to, since any local
// user may serve a well-known pipe name, or a loopback port while it is free. False when
// its user cannot be told.
bool servedByUsOrSystem(std::uint32_t pid);
// Tests only: stands in for processUser, to act as another user's server.
extern std::function<Result<std::string>(std::uint32_t pid)> serverProcessUser;

// Restricts an existing path to the user: POSIX chmod 0700 (folder) / 0600 (file);
// Windows sets the protected access list of privateSddl, dropping inherited entries.
Result<void> restrictPrivate(const std::filesystem::path& path, bool isDir);

// Creates the folder (and missing ancestors, owner-only on POSIX) and restricts it.
Result<void> makePrivateDir(const std::filesystem::path& path);

// Gives a new file the access of the file it is about to replace. Windows copies the
// access list, keeping it protected when it was protected and inheriting otherwise; POSIX
// applies the permission bits.
Result<void> preservePermissions(const std::filesystem::path& replaced,
                                 const std::filesystem::path& fresh, std::uint32_t mode);

}  // namespace vantor::platform
