#include "platform/instance.hpp"

#include "base/wide.hpp"
#include "platform/security.hpp"

#include <windows.h>

#include <string>

namespace vantor::platform {

namespace {

class namedMutex final : public instanceClaim {
public:
    explicit namedMutex(HANDLE h) : h_(h) {}
    ~namedMutex() override { CloseHandle(h_); }

private:
    HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<instanceClaim>> claimInstance(std::string_view name) {
    // Per user and session: another user's Vantor, or ours in another session, is no rival.
    auto sid = currentUserSid();
    if (!sid) return fail(sid.error());
    const std::wstring object = L"Local\\" + toUtf16(std::string(name) + "-" + *sid);
    HANDLE h = CreateMutexW(nullptr, FALSE, object.c_str());
    if (!h) return fail("CreateMutexW failed: error " + std::to_string(GetLastError()));
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return std::unique_ptr<instanceClaim>();
    }
    return std::unique_ptr<instanceClaim>(std::make_unique<namedMutex>(h));
}

bool activateRunningInstance() {
    const UINT message = activateMessage();
    auto me = currentUser();
    if (!message || !me) return false;
    // Any user may create a window of our class: only one whose process runs as us is told.
    for (HWND w = FindWindowExW(nullptr, nullptr, consoleWindowClass, nullptr); w;
         w = FindWindowExW(nullptr, w, consoleWindowClass, nullptr)) {
        DWORD pid = 0;
        if (!GetWindowThreadProcessId(w, &pid) || !pid) continue;
        auto user = processUser(pid);
        if (!user || *user != *me) continue;
        // We were just started by the user, so we may pass the right to take the foreground on.
        AllowSetForegroundWindow(pid);
        return PostMessageW(w, message, 0, 0) != 0;
    }
    return false;
}

unsigned activateMessage() {
    static const UINT message = RegisterWindowMessageW(L"Vantor.Activate");
    return message;
}

}  // namespace vantor::platform
