#include "studio/tray_win.hpp"

#include "base/wide.hpp"
#include "platform/instance.hpp"
#include "studio/palette.hpp"
#include "studio/state.hpp"
#include "studio/widgets_win.hpp"

#include <commctrl.h>
#include <shellapi.h>

#include <cwchar>

namespace vantor::studio {

namespace {

constexpr UINT trayCallback = WM_APP + 0x71;
constexpr UINT_PTR traySubclassId = 0x7472;  // "tr"
constexpr UINT trayIconId = 1;

// The square's colour per state, from the tones the status drawings use; locked is red here
// so that it does not read as checking in a picture this small.
Colour squareOf(trayState s) {
    switch (s) {
    case trayState::allowed: return toneOnDark(studioTone::good);
    case trayState::checking: return toneOnDark(studioTone::busy);
    case trayState::locked: return palette::redOnDark;
    default: return toneOnDark(studioTone::neutral);
    }
}

// Copies UTF-8 text into a fixed wide buffer, cut at a whole character.
template <std::size_t N>
void copyInto(wchar_t (&to)[N], const std::string& text) {
    std::wstring w = toUtf16(text);
    if (w.size() >= N) {
        w.resize(N - 1);
        if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    }
    std::wmemcpy(to, w.c_str(), w.size() + 1);
}

// The record naming our icon.
NOTIFYICONDATAW iconData(HWND owner) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = owner;
    d.uID = trayIconId;
    return d;
}

}  // namespace

trayIcon::trayIcon(HWND owner, commandFn command, reportFn report)
    : owner_(owner), command_(std::move(command)), report_(std::move(report)),
      taskbarCreated_(RegisterWindowMessageW(L"TaskbarCreated")) {
    SetWindowSubclass(owner_, ownerProc, traySubclassId, reinterpret_cast<DWORD_PTR>(this));
    // An elevated run would not hear the shell's broadcast otherwise.
    if (taskbarCreated_) ChangeWindowMessageFilterEx(owner_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
}

trayIcon::~trayIcon() {
    detach();
    for (HICON& h : pictures_)
        if (h) DestroyIcon(h), h = nullptr;
}

HICON trayIcon::pictureFor(trayState s) {
    // The small icon size at the notification area's DPI (the system's, where the taskbar is).
    const int dpi = static_cast<int>(GetDpiForSystem());
    if (dpi != iconDpi_) {
        for (HICON& h : pictures_)
            if (h) DestroyIcon(h), h = nullptr;
        iconDpi_ = dpi;
    }
    HICON& h = pictures_[static_cast<std::size_t>(s)];
    if (!h) h = makeStudioTileIcon(GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(dpi)), squareOf(s));
    return h;
}

bool trayIcon::add() {
    NOTIFYICONDATAW d = iconData(owner_);
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = trayCallback;
    d.hIcon = pictureFor(state_);
    copyInto(d.szTip, trayTip(state_));
    // After Explorer restarts an old icon of ours may linger: replace it.
    Shell_NotifyIconW(NIM_DELETE, &d);
    added_ = Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    if (added_) {
        d.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &d);
    }
    report(trayReport::kind::shown, added_);
    return added_;
}

void trayIcon::detach() {
    if (!owner_) return;
    remove();
    RemoveWindowSubclass(owner_, ownerProc, traySubclassId);
    owner_ = nullptr;
}

void trayIcon::remove() {
    if (!added_) return;
    NOTIFYICONDATAW d = iconData(owner_);
    Shell_NotifyIconW(NIM_DELETE, &d);
    added_ = false;
    report(trayReport::kind::removed, true);
}

bool trayIcon::show(trayState s) {
    if (!owner_) return false;
    if (!added_) {
        state_ = s;
        return add();
    }
    if (s == state_) return true;
    state_ = s;
    NOTIFYICONDATAW d = iconData(owner_);
    d.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.hIcon = pictureFor(s);
    copyInto(d.szTip, trayTip(s));
    const bool ok = Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
    report(trayReport::kind::changed, ok);
    // The shell lost our icon (it restarted before telling us): add it again.
    if (!ok) return add();
    return true;
}

bool trayIcon::balloon(const std::string& title, const std::string& text, bool warning) {
    if (!added_) return false;
    NOTIFYICONDATAW d = iconData(owner_);
    d.uFlags = NIF_INFO;
    d.dwInfoFlags = (warning ? NIIF_WARNING : NIIF_INFO) | NIIF_RESPECT_QUIET_TIME;
    copyInto(d.szInfoTitle, title);
    copyInto(d.szInfo, text);
    const bool ok = Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
    report(trayReport::kind::balloon, ok, title, text, warning);
    return ok;
}

void trayIcon::report(trayReport::kind what, bool accepted, const std::string& title, const std::string& text,
                      bool warning) const {
    if (!report_) return;
    report_({what, accepted, state_, trayTip(state_), title, text, warning});
}

void trayIcon::openMenu(POINT at) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    const struct {
        trayCommand id;
        const wchar_t* text;
    } items[] = {{trayOpen, L"打开控制台"}, {trayVerify, L"重新核验出口"}, {trayStop, L"立即停止"},
                 {trayRestore, L"恢复原有分流"}, {trayExit, L"退出"}};
    for (const auto& i : items) {
        if (i.id == trayExit) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, i.id, i.text);
    }
    SetMenuDefaultItem(menu, trayOpen, FALSE);
    // The menu closes when the user clicks elsewhere only if the owner is in the foreground.
    SetForegroundWindow(owner_);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    // The choice arrives as WM_COMMAND, the same way a test sends it.
    TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, owner_, nullptr);
    PostMessageW(owner_, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

LRESULT trayIcon::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
    handled = true;
    if (msg == trayCallback) {
        // Version 4: the event in the low word of lp, the anchor point in wp.
        const POINT at{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))};
        switch (LOWORD(lp)) {
        case WM_CONTEXTMENU: openMenu(at); break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_LBUTTONDBLCLK: command_(trayOpen); break;
        default: break;
        }
        return 0;
    }
    if (msg == taskbarCreated_ && taskbarCreated_) {
        added_ = false;
        add();
        return 0;
    }
    if (msg == platform::activateMessage() && msg) {
        command_(trayOpen);
        return 0;
    }
    if (msg == WM_NCDESTROY) {
        // The icon goes with its window; nothing reaches the window from here on.
        detach();
        return DefSubclassProc(hwnd, msg, wp, lp);
    }
    if (msg == WM_COMMAND && lp == 0 && HIWORD(wp) == 0 && LOWORD(wp) >= trayOpen && LOWORD(wp) <= trayExit) {
        command_(static_cast<trayCommand>(LOWORD(wp)));
        return 0;
    }
    handled = false;
    return 0;
}

LRESULT CALLBACK trayIcon::ownerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR self) {
    bool handled = false;
    const LRESULT r = reinterpret_cast<trayIcon*>(self)->handle(hwnd, msg, wp, lp, handled);
    return handled ? r : DefSubclassProc(hwnd, msg, wp, lp);
}

}  // namespace vantor::studio
