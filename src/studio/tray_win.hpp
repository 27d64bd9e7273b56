// The notification-area icon: one per process, owned by the console's main window (a
// top-level window, so it hears Explorer's "TaskbarCreated" broadcast, which message-only
// windows never get). It shows the program's state as a picture and a tooltip, shows
// balloons, and hands its menu's commands, a double-click and the second start's
// "activate" message to the console. UI thread only.
#pragma once

#include "studio/console.hpp"

#include <windows.h>

#include <array>
#include <functional>
#include <optional>

namespace vantor::studio {

// The menu's commands, as WM_COMMAND ids sent to the owner window.
enum trayCommand : UINT {
    trayOpen = 0x7101,  // 打开控制台 (also a double-click and a second start)
    trayVerify,         // 重新核验出口
    trayStop,           // 立即停止
    trayRestore,        // 恢复原有分流
    trayExit,           // 退出
};

class trayIcon {
public:
    using commandFn = std::function<void(trayCommand)>;
    using reportFn = std::function<void(const trayReport&)>;

    // Subclasses owner for the icon's messages; the icon is added by show() and removed with
    // the owner window or this object, whichever goes first.
    trayIcon(HWND owner, commandFn command, reportFn report = {});
    ~trayIcon();
    trayIcon(const trayIcon&) = delete;
    trayIcon& operator=(const trayIcon&) = delete;

    // Adds the icon, or changes its picture and tooltip when the state differs from the one
    // shown. False when the shell has no icon of ours (no notification area yet).
    bool show(trayState s);
    // Whether the shell holds our icon now.
    bool present() const { return added_; }
    trayState state() const { return state_; }
    // A balloon through the icon; false when there is no icon or the shell refused it.
    bool balloon(const std::string& title, const std::string& text, bool warning);

private:
    static LRESULT CALLBACK ownerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR self);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, bool& handled);
    bool add();
    void remove();
    // Removes the icon and the subclass (the owner is going).
    void detach();
    void openMenu(POINT at);
    HICON pictureFor(trayState s);
    void report(trayReport::kind what, bool accepted, const std::string& title = {}, const std::string& text = {},
                bool warning = false) const;

    HWND owner_;
    commandFn command_;
    reportFn report_;
    UINT taskbarCreated_;
    bool added_ = false;
    trayState state_ = trayState::unconfigured;
    int iconDpi_ = 0;
    std::array<HICON, 4> pictures_{};
};

}  // namespace vantor::studio
