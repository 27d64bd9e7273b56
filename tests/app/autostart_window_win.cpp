// Vantor.exe as Windows starts it at log-on, from outside (on a display, under Xvfb):
// "--autostart" shows no window of the process while it keeps running, and a second start
// of Vantor.exe hands over to it and exits 0.
//   app_autostart_window <Vantor.exe>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    std::fflush(stdout);
    if (!ok) ++failures;
}

struct processWindows {
    DWORD pid = 0;
    int visible = 0;
    bool console = false;  // the console's window exists, shown or not
    wchar_t visibleClass[64] = L"";
};

BOOL CALLBACK countWindow(HWND hwnd, LPARAM param) {
    auto* w = reinterpret_cast<processWindows*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner != w->pid) return TRUE;
    wchar_t cls[64] = L"";
    GetClassNameW(hwnd, cls, 64);
    if (std::wstring(cls) == L"VantorStudio") w->console = true;
    if (IsWindowVisible(hwnd)) {
        if (w->visible++ == 0) lstrcpynW(w->visibleClass, cls, 64);
    }
    return TRUE;
}

processWindows windowsOf(DWORD pid) {
    processWindows w;
    w.pid = pid;
    EnumWindows(countWindow, reinterpret_cast<LPARAM>(&w));
    return w;
}

bool start(const std::wstring& exe, const std::wstring& args, PROCESS_INFORMATION& pi) {
    std::wstring line = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: app_autostart_window <Vantor.exe>\n", stderr);
        return 2;
    }
    const std::wstring exe = argv[1];
    PROCESS_INFORMATION first{};
    // A port of its own: the default one may be taken by another test on this machine.
    if (!start(exe, L"--autostart --proxy 127.0.0.1:0", first)) {
        check(false, "Vantor.exe --autostart starts");
        return 1;
    }

    // Watched until the console's window has existed for a few seconds (or long enough for
    // a start that makes it only when opened): nothing of the process may show meanwhile.
    const ULONGLONG began = GetTickCount64();
    ULONGLONG consoleSince = 0;
    processWindows seen;
    bool shown = false, exited = false;
    for (;;) {
        if (WaitForSingleObject(first.hProcess, 100) == WAIT_OBJECT_0) {
            exited = true;
            break;
        }
        seen = windowsOf(first.dwProcessId);
        if (seen.visible > 0) {
            shown = true;
            break;
        }
        const ULONGLONG now = GetTickCount64();
        if (seen.console && consoleSince == 0) consoleSince = now;
        if (consoleSince != 0 && now - consoleSince >= 3000) break;
        if (now - began >= 30000) break;
    }
    check(!shown, "no visible top-level window of the process");
    if (shown) std::printf("  a visible window of class %ls\n", seen.visibleClass);
    check(seen.console, "the console's window exists");
    check(!exited, "the process keeps running");

    // A second start (the user clicks the shortcut) hands over to the running one.
    PROCESS_INFORMATION second{};
    if (start(exe, L"--proxy 127.0.0.1:0", second)) {
        DWORD status = 1;
        const bool ended = WaitForSingleObject(second.hProcess, 60000) == WAIT_OBJECT_0;
        if (ended) GetExitCodeProcess(second.hProcess, &status);
        if (!ended) TerminateProcess(second.hProcess, 1);
        check(ended && status == 0, "a second start of Vantor.exe exits 0");
        CloseHandle(second.hThread);
        CloseHandle(second.hProcess);
    } else {
        check(false, "a second Vantor.exe starts");
    }
    check(WaitForSingleObject(first.hProcess, 0) == WAIT_TIMEOUT, "the first keeps running after the hand-over");

    TerminateProcess(first.hProcess, 0);
    WaitForSingleObject(first.hProcess, 10000);
    CloseHandle(first.hThread);
    CloseHandle(first.hProcess);
    return failures == 0 ? 0 : 1;
}
