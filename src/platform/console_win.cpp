#include "platform/console.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/wide.hpp"
#include "platform/console_events.hpp"

namespace vantor::platform {

namespace {

std::mutex callbackMu;
std::function<void()> callback;

std::condition_variable releasedCv;
bool released = false;

// Windows ends the process as soon as the handler returns from a close, log-off or
// shutdown event, so for those it waits (bounded, within the system's own grace) until
// the orderly shutdown has released the handler.
BOOL WINAPI onCtrl(DWORD type) {
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !ending) return FALSE;
    std::function<void()> fn;
    {
        std::lock_guard lock(callbackMu);
        fn = callback;
    }
    if (fn) fn();
    if (ending) {
        std::unique_lock lock(callbackMu);
        releasedCv.wait_for(lock, std::chrono::milliseconds(4500), [] { return released; });
    }
    return TRUE;
}

}  // namespace

void showError(std::string_view text) {
    // Also to a parent console, if there is one, for those who started us from a shell.
    attachParentConsole();
    std::fprintf(stderr, "Vantor: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    MessageBoxW(nullptr, toUtf16(text).c_str(), L"Vantor", MB_OK | MB_ICONERROR);
}

void attachParentConsole() {
    static bool attached = false;
    if (attached) return;
    attached = true;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stdout);
    freopen_s(&f, "CONOUT$", "w", stderr);
    SetConsoleOutputCP(CP_UTF8);
}

void captureInterrupt(std::function<void()> onInterrupt) {
    {
        std::lock_guard lock(callbackMu);
        callback = std::move(onInterrupt);
        released = false;
    }
    SetConsoleCtrlHandler(onCtrl, TRUE);
}

namespace detail {

bool deliverConsoleEvent(unsigned long type) { return onCtrl(type) != FALSE; }

}  // namespace detail

void releaseInterrupt() {
    SetConsoleCtrlHandler(onCtrl, FALSE);
    std::lock_guard lock(callbackMu);
    callback = nullptr;
    released = true;
    releasedCv.notify_all();
}

}  // namespace vantor::platform
