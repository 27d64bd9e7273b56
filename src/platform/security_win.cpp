// Private access on Windows: protected access lists from SDDL.
#include "platform/security.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <vector>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

namespace {

// Only the two not-found codes get their own kind. Unlike the registry errors, a refused access
// stays generic here.
Error winError(std::string_view op, std::uint32_t code) {
    return Error(std::string(op) + ": " + files::systemErrorText(code),
                 code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::notFound
                                                                             : ErrorKind::generic);
}

// LocalAlloc'ed memory returned by the security APIs.
struct LocalMemory {
    LocalMemory() = default;
    // A copy would free the same memory twice.
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (p != nullptr) LocalFree(p);
    }
    // Public because the security APIs write the pointer straight through its address.
    void* p = nullptr;
};

// The access list of a descriptor; one without a list counts as "object not found".
Result<PACL> daclOf(PSECURITY_DESCRIPTOR sd, std::string_view op) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
        return fail(winError(op, GetLastError()));
    }
    // A null list would grant everyone full access, so it must not be passed on as if it were an
    // ordinary list. The list returned below points into sd, which has to outlive it.
    if (!present || dacl == nullptr) return fail(winError(op, ERROR_OBJECT_NOT_FOUND));
    return dacl;
}

Result<void> setDacl(const std::filesystem::path& path, PACL dacl, SECURITY_INFORMATION protection) {
    // The API takes a non-const name, so it gets a copy of the path.
    std::wstring name = path.native();
    // protection carries the flag that blocks or allows inherited entries; the owner and group are
    // left alone.
    DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection,
                                     nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
        return fail(winError("set access list " + files::utf8FromPath(path), static_cast<std::uint32_t>(rc)));
    }
    return {};
}

}  // namespace

namespace {

// The user of a process's token as text; the token is closed.
Result<std::string> tokenUserSid(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buf(size > 0 ? size : 1);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok) return fail(winError("query token user", err));

    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    LocalMemory text;
    if (!ConvertSidToStringSidW(user->User.Sid, reinterpret_cast<LPWSTR*>(&text.p))) {
        return fail(winError("convert user SID", GetLastError()));
    }
    return toUtf8(static_cast<const wchar_t*>(text.p));
}

// Where the token cannot be opened (another user's process, a service's), the terminal
// services list still names every process's user.
Result<std::string> listedUserSid(DWORD pid) {
    WTS_PROCESS_INFOW* list = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
        return fail(winError("list processes", GetLastError()));
    }
    Result<std::string> out = fail("process " + std::to_string(pid) + " not listed");
    for (DWORD i = 0; i < count; ++i) {
        if (list[i].ProcessId != pid || list[i].pUserSid == nullptr) continue;
        LocalMemory text;
        if (ConvertSidToStringSidW(list[i].pUserSid, reinterpret_cast<LPWSTR*>(&text.p)))
            out = toUtf8(static_cast<const wchar_t*>(text.p));
        break;
    }
    WTSFreeMemory(list);
    return out;
}

}  // namespace

Result<std::string> currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return fail(winError("open process token", GetLastError()));
    }
    return tokenUserSid(token);
}

Result<std::string> processUserSid(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    HANDLE token = nullptr;
    const bool opened = process != nullptr && OpenProcessToken(process, TOKEN_QUERY, &token);
    if (process != nullptr) CloseHandle(process);
    if (opened) return tokenUserSid(token);
    return listedUserSid(pid);
}

Result<std::string> processUser(std::uint32_t pid) { return processUserSid(pid); }
Result<std::string> currentUser() { return currentUserSid(); }
std::string_view systemUser() { return systemSid; }

// Turns the current user's SID into SDDL, the SDDL into a descriptor, and applies that
// descriptor's list to the path. sd stays alive until setDacl returns because the list lies inside
// it. A failure at an earlier step leaves the path's access unchanged.
Result<void> restrictPrivate(const std::filesystem::path& path, bool isDir) {
    auto sid = currentUserSid();
    if (!sid) return fail(sid.error());
    const std::wstring sddl = toUtf16(privateSddl(*sid, isDir));
    LocalMemory sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.p, nullptr)) {
        return fail(winError("convert security descriptor", GetLastError()));
    }
    auto dacl = daclOf(sd.p, "security descriptor");
    if (!dacl) return fail(dacl.error());
    return setDacl(path, *dacl, PROTECTED_DACL_SECURITY_INFORMATION);
}

// Reads the old file's list and its protection state, then applies both to the new file. The mode
// argument is unused on Windows. The replaced file must still exist when this runs.
Result<void> preservePermissions(const std::filesystem::path& replaced, const std::filesystem::path& fresh,
                                 std::uint32_t) {
    PACL dacl = nullptr;
    LocalMemory sd;
    DWORD rc = GetNamedSecurityInfoW(replaced.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd.p);
    if (rc != ERROR_SUCCESS) {
        return fail(winError("read access list " + files::utf8FromPath(replaced), static_cast<std::uint32_t>(rc)));
    }
    const std::string op = "access list of " + files::utf8FromPath(replaced);
    auto list = daclOf(sd.p, op);
    if (!list) return fail(list.error());
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(sd.p, &control, &revision)) {
        return fail(winError(op, GetLastError()));
    }
    // The list alone does not say whether it was protected; that is a control bit of the
    // descriptor. One of the two flags is passed explicitly so that the new file ends up in the
    // same state whatever it had before.
    const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                                ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION;
    return setDacl(fresh, *list, protection);
}

}  // namespace vantor::platform
