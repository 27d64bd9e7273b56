// Portable parts of private access.
#include "platform/security.hpp"

#include "base/files.hpp"

namespace vantor::platform {

// Only the inheritance flags differ: a folder's entries begin "(A;OICI;FA", a file's "(A;;FA".
// userSid is inserted unchanged.
std::string privateSddl(std::string_view userSid, bool isDir) {
    const std::string_view inherit = isDir ? "OICI" : "";
    std::string s = "D:P(A;";
    s.append(inherit).append(";FA;;;SY)(A;");
    s.append(inherit).append(";FA;;;BA)(A;");
    s.append(inherit).append(";FA;;;").append(userSid).append(")");
    return s;
}

std::function<Result<std::string>(std::uint32_t pid)> serverProcessUser;

bool servedByUsOrSystem(std::uint32_t pid) {
    auto user = serverProcessUser ? serverProcessUser(pid) : processUser(pid);
    auto self = currentUser();
    return user && self && (*user == *self || *user == systemUser());
}

Result<void> makePrivateDir(const std::filesystem::path& path) {
    // Creation comes first because restrictPrivate needs an existing path.
    if (auto r = files::createDirectories(path, 0700); !r) return r;
    return restrictPrivate(path, true);
}

}  // namespace vantor::platform
