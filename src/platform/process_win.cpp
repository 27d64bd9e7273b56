#include "platform/process.hpp"

#include <windows.h>

#include <thread>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

Result<void> startProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& environment) {
    std::wstring application = toUtf16(program);
    std::wstring commandLine = toUtf16(windowsCommandLine(program, args));
    std::wstring block;
    if (environment) {
        for (const std::string& entry : *environment) {
            block += toUtf16(entry);
            block.push_back(L'\0');
        }
        if (block.empty()) block.push_back(L'\0');
        block.push_back(L'\0');
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    DWORD flags = environment ? CREATE_UNICODE_ENVIRONMENT : 0;
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                        environment ? block.data() : nullptr, nullptr, &startup, &process)) {
        return fail(files::systemErrorText(GetLastError()));
    }
    CloseHandle(process.hThread);
    HANDLE handle = process.hProcess;
    try {
        std::thread([handle] {
            WaitForSingleObject(handle, INFINITE);
            CloseHandle(handle);
        }).detach();
    } catch (...) {
        CloseHandle(handle);  // the program runs on its own; only the wait is lost
    }
    return {};
}

}  // namespace vantor::platform
