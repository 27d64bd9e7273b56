/*
 * Passes UTF-8 names and values to the wide Windows calls and back, reading each value into a
 * buffer that grows when it is too small.
 */
#include "claudeonly/environment.hpp"

#include "base/files.hpp"

#include <windows.h>

namespace vantor::claudeonly {

std::string environmentVariable(std::string_view name) {
    const std::wstring wname = files::pathFromUtf8(name).native();
    std::wstring value(256, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        // On success n leaves out the terminator; when the buffer is too small, n is the size
        // needed with it. A 300-character value first gives 301, then 300 in the enlarged buffer.
        // The value may grow between calls, hence the loop.
        if (n < value.size()) {
            value.resize(n);
            return files::utf8FromPath(std::filesystem::path(value));
        }
        value.assign(n, L'\0');
    }
    return {};
}

Result<void> setEnvironmentVariable(std::string_view name, std::string_view value) {
    const std::wstring wname = files::pathFromUtf8(name).native();
    const std::wstring wvalue = files::pathFromUtf8(value).native();
    // A null value removes the variable.
    if (!SetEnvironmentVariableW(wname.c_str(), value.empty() ? nullptr : wvalue.c_str())) {
        return fail("set environment variable " + std::string(name) + ": " +
                    files::systemErrorText(static_cast<std::uint32_t>(GetLastError())));
    }
    return {};
}

Result<std::filesystem::path> homeFolder() {
    std::string home = environmentVariable("USERPROFILE");
    if (home.empty()) return fail("%userprofile% is not defined");
    return files::pathFromUtf8(home);
}

}  // namespace vantor::claudeonly
