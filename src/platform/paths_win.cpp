// User folders and the executable's path on Windows.
#include "platform/paths.hpp"

#include <windows.h>
#include <shlobj.h>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

namespace {

// The known folders' ids, spelled out so no uuid import library is needed.
constexpr GUID roamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
constexpr GUID localAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

Result<std::filesystem::path> knownFolder(const GUID& id, const char* name) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::filesystem::path out;
    if (SUCCEEDED(hr) && raw != nullptr) out = std::filesystem::path(std::wstring(raw));
    CoTaskMemFree(raw);  // also required after a failure
    if (FAILED(hr)) return fail(std::string(name) + ": " + files::systemErrorText(static_cast<std::uint32_t>(hr)));
    if (out.empty()) return fail(std::string(name) + " is not defined");
    return out;
}

}  // namespace

Result<std::filesystem::path> userConfigDir() { return knownFolder(roamingAppData, "%AppData%"); }

Result<std::filesystem::path> userLocalDataDir() { return knownFolder(localAppData, "%LocalAppData%"); }

Result<std::filesystem::path> executablePath() {
    // GetModuleFileNameW truncates silently when the buffer is short: grow until it fits,
    // up to the longest path Windows supports.
    for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
        std::wstring buf(size, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
        if (n == 0) return fail("GetModuleFileName: " + files::systemErrorText(GetLastError()));
        if (n < size) {
            buf.resize(n);
            return std::filesystem::path(std::move(buf));
        }
    }
    return fail("executable path too long");
}

Result<std::string> systemDirectory() {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail("GetSystemDirectory: " + files::systemErrorText(GetLastError()));
    return toUtf8(std::wstring_view(system, n));
}

bool isFileEntry(const std::string& path) {
    if (path.empty()) return false;
    // GetFileAttributesW reads the entry itself; it does not open what a reparse point names.
    const DWORD attributes = GetFileAttributesW(toUtf16(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace vantor::platform
