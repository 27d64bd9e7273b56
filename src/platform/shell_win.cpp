// Opening an address through the shell's URL handler on Windows.
#include "platform/shell.hpp"

#include <windows.h>

#include <thread>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

namespace {

// One argument in the quoting CommandLineToArgvW undoes.
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

Result<void> openControl(const std::string& address) {
    // The full system path, so no rundll32.exe from the current folder or PATH is started.
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail("GetSystemDirectory: " + files::systemErrorText(GetLastError()));
    std::wstring program = std::wstring(system, n) + L"\\rundll32.exe";
    std::wstring commandLine =
        quoteArgument(program) + L" url.dll,FileProtocolHandler " + quoteArgument(toUtf16(address));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return fail("rundll32: " + files::systemErrorText(GetLastError()));
    }
    CloseHandle(process.hThread);
    HANDLE handle = process.hProcess;
    try {
        std::thread([handle] {
            WaitForSingleObject(handle, INFINITE);
            CloseHandle(handle);
        }).detach();
    } catch (...) {
        CloseHandle(handle);  // the handler runs on its own; only the wait is lost
    }
    return {};
}

}  // namespace vantor::platform
