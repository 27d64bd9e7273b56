#include "platform/processes.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <cstring>
#include <cwchar>
#include <memory>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        // The snapshot call reports failure as INVALID_HANDLE_VALUE, which unique_ptr sees as
        // non-null and hands to this deleter, so it must be filtered out here.
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle openLimited(std::uint32_t pid) { return Handle(OpenProcess(0x1000 /* query limited */, FALSE, pid)); }

// Resolved from the system folder only, so no DLL of that name elsewhere is loaded.
FARPROC systemProc(const wchar_t* dll, const char* name) {
    // The module is not released, so the function pointers that callers keep in statics stay
    // valid.
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? GetProcAddress(module, name) : nullptr;
}

}  // namespace

Result<std::vector<ProcessEntry>> processList() {
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snap.get() == INVALID_HANDLE_VALUE) return fail(files::systemErrorText(GetLastError()));
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W entry{};
    // The API checks dwSize and fails the first call when it is not set.
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry)) {
        std::wstring_view name(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
        out.push_back({entry.th32ProcessID, entry.th32ParentProcessID, toUtf8(name)});
        entry.dwSize = sizeof(entry);
    }
    return out;
}

std::string processImagePath(std::uint32_t pid) {
    Handle process = openLimited(pid);
    if (!process) return "";
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    // size goes in as the capacity in characters and comes back as the length without the final
    // NUL, which is what resize then needs.
    if (!QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) return "";
    buf.resize(size);
    return toUtf8(buf);
}

Result<std::string> processCommandLine(std::uint32_t pid) {
    Handle process = openLimited(pid);
    if (!process) return fail(files::systemErrorText(GetLastError()));
    using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(systemProc(L"ntdll.dll", "NtQueryInformationProcess")));
    if (query == nullptr) return fail("command line unavailable");
    constexpr ULONG commandLineClass = 60;
    ULONG needed = 0;
    // With no buffer this call is expected to fail; only the length it leaves in needed matters,
    // so its status is ignored.
    query(process.get(), commandLineClass, nullptr, 0, &needed);
    if (needed == 0 || needed > (1u << 20)) return fail("command line unavailable");
    std::vector<unsigned char> buf(needed);
    if (LONG status = query(process.get(), commandLineClass, buf.data(), needed, &needed); status < 0) {
        return fail("command line query failed: status " + std::to_string(static_cast<unsigned long>(status)));
    }
    // A counted UTF-16 string record: length in bytes, maximum, pointer to the characters.
    struct Counted {
        USHORT Length;
        USHORT MaximumLength;
        PWSTR Buffer;
    };
    if (buf.size() < sizeof(Counted)) return fail("command line unavailable");
    Counted s{};
    // Copying the record out avoids reading it in place from a byte buffer.
    std::memcpy(&s, buf.data(), sizeof s);
    // A record without characters is a success with empty text, not an error.
    if (s.Buffer == nullptr) return std::string();
    const auto* begin = reinterpret_cast<const unsigned char*>(s.Buffer);
    // The characters lie inside the buffer we passed; refuse anything pointing elsewhere.
    if (begin < buf.data() || begin + s.Length > buf.data() + buf.size()) return fail("command line unavailable");
    // Length counts bytes, not characters: 20 bytes make a view of 10 UTF-16 units. No final NUL
    // is relied on.
    return toUtf8(std::wstring_view(reinterpret_cast<const wchar_t*>(begin), s.Length / 2));
}

namespace {

Result<std::string> ownerPidTable(int family, int tableClass) {
    using GetTable = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);
    static const auto getTable =
        reinterpret_cast<GetTable>(reinterpret_cast<void*>(systemProc(L"iphlpapi.dll", "GetExtendedTcpTable")));
    if (getTable == nullptr) return fail(files::systemErrorText(ERROR_PROC_NOT_FOUND));
    std::string buf;
    DWORD size = 0;
    for (int call = 1; call <= 6; ++call) {
        DWORD result = getTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, static_cast<ULONG>(family), tableClass, 0);
        if (result == NO_ERROR && !buf.empty()) return buf;
        if (result != NO_ERROR && result != ERROR_INSUFFICIENT_BUFFER) return fail(files::systemErrorText(result));
        if (call == 6) return fail(files::systemErrorText(ERROR_INSUFFICIENT_BUFFER));
        size += 4096;
        buf.assign(size, '\0');
    }
    return fail(files::systemErrorText(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace

Result<std::string> extendedTcpTable(int family) { return ownerPidTable(family, 5 /* TCP_TABLE_OWNER_PID_ALL */); }

Result<std::string> extendedTcpConnections(int family) { return ownerPidTable(family, 4 /* TCP_TABLE_OWNER_PID_CONNECTIONS */); }

}  // namespace vantor::platform
