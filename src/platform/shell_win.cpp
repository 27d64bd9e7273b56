// Opening an address through the shell's URL handler on Windows.
#include "platform/shell.hpp"

#include <windows.h>

#include "base/files.hpp"
#include "base/wide.hpp"
#include "platform/process.hpp"

namespace vantor::platform {

Result<void> openControl(const std::string& address) {
    // The full system path, so no rundll32.exe from the current folder or PATH is started.
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail("GetSystemDirectory: " + files::systemErrorText(GetLastError()));
    std::string program = toUtf8(std::wstring_view(system, n)) + "\\rundll32.exe";
    if (auto r = startProcess(program, {"url.dll,FileProtocolHandler", address}); !r) {
        return fail("rundll32: " + r.error().message());
    }
    return {};
}

}  // namespace vantor::platform
