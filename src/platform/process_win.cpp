#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

bool absoluteProgramPath(std::string_view program) { return absoluteWindowsPath(program); }

Result<void> startProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& environment) {
    // CreateProcess would look for a bare name in the current folder (Downloads, say) first.
    if (!absoluteProgramPath(program)) return fail(notAbsoluteProgram(program));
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

namespace vantor::platform {

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return out;
    // The block is a run of zero-terminated strings closed by an empty one. For A=1 the step is 3
    // + 1 characters, landing on the next entry.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        // Entries such as "=C:=C:\dir" hold the shell's per-drive folders, not variables.
        if (*p != L'=') out.push_back(toUtf8(p));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
    if (!absoluteProgramPath(program)) return fail(notAbsoluteProgram(program));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return fail(files::systemErrorText(GetLastError()));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    // Only the pipe's write end is handed to the child, none of our sockets or files.
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &writeEnd, sizeof(writeEnd),
                                              nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdOutput = writeEnd;
    startup.StartupInfo.hStdError = nullptr;
    startup.StartupInfo.hStdInput = nullptr;
    if (haveList) startup.lpAttributeList = attrs;

    std::wstring application = toUtf16(program);
    std::wstring commandLine = toUtf16(windowsCommandLine(program, args));
    PROCESS_INFORMATION process{};
    DWORD flags = CREATE_NO_WINDOW | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &startup.StartupInfo, &process);
    const DWORD startError = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attrs);
    CloseHandle(writeEnd);  // the child holds the only write end now: its exit ends our reads
    if (!started) {
        CloseHandle(readEnd);
        return fail(files::systemErrorText(startError));
    }
    CloseHandle(process.hThread);

    // Polled on this thread: the child's end, not the pipe's, ends the read, so a grandchild
    // that inherited the write end cannot hold us.
    std::string out;
    auto drain = [&] {
        DWORD avail = 0;
        char buf[4096];
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            DWORD got = 0;
            if (!ReadFile(readEnd, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) return;
            if (out.size() < (1u << 20)) out.append(buf, std::min<std::size_t>(got, (1u << 20) - out.size()));
        }
    };
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    bool timedOut = false;
    for (;;) {
        drain();
        if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) {
            drain();
            break;
        }
        if (GetTickCount64() >= deadline) {
            timedOut = true;
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
    }
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    if (timedOut) return fail(program + ": timed out");
    if (code != 0) return fail(program + ": failed");
    return out;
}

}  // namespace vantor::platform
