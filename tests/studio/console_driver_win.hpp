// Drives a window of this process from another thread, as a user and a screen reader
// would: finds controls by window text and by accessible name (IAccessible through
// WM_GETOBJECT), clicks, types, sends keys, answers message boxes and file dialogs,
// counts GDI and USER objects, changes the DPI and takes screenshots.
//
// Every wait is a bounded wait for a condition. Functions that look controls up return
// nullptr when nothing matches; the caller decides whether that is a failure.
#pragma once

#include <windows.h>

#include <oleacc.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantor::studiotest {

using namespace std::chrono_literals;

// Checks cond every 20 ms until it holds or the time is up; true when it held.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

// A top-level window by class and title once it is visible, or nullptr after the time-out.
HWND waitForWindow(const std::wstring& cls, const std::wstring& title, std::chrono::milliseconds timeout = 20s);

std::string windowText(HWND h);
// The caption stored with the window, read without a message to its thread (an edit's
// typed text is not in it: windowText reads that).
std::string captionText(HWND h);
std::string className(HWND h);
// Every descendant of top, in the order of EnumChildWindows (parents before children).
std::vector<HWND> descendants(HWND top);
// Shown on screen: the window and all its ancestors are visible.
bool showing(HWND h);

// The accessibility object of a window's client area, as a screen reader gets it.
// Calls are made on the calling thread (COM initialised there by the driver).
class Accessible {
public:
    explicit Accessible(HWND h);
    ~Accessible();
    Accessible(const Accessible&) = delete;
    Accessible& operator=(const Accessible&) = delete;
    bool valid() const { return acc_ != nullptr; }
    std::string name() const;
    long role() const;   // ROLE_SYSTEM_*, 0 when unknown
    long state() const;  // STATE_SYSTEM_* bits
    std::string defaultAction() const;
    bool doDefaultAction() const;

private:
    IAccessible* acc_ = nullptr;
};

// The IAccessible name of a window, empty when it has none.
std::string accessibleName(HWND h);

class Driver {
public:
    // Attaches to a top-level window owned by another thread of this process.
    explicit Driver(HWND top);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    HWND top() const { return top_; }
    DWORD uiThread() const { return uiThread_; }

    // Lookups among the window's descendants that are showing (scope: a subtree instead).
    HWND byText(const std::string& text, const std::string& cls = {}, HWND scope = nullptr) const;
    HWND byTextPrefix(const std::string& prefix, const std::string& cls = {}, HWND scope = nullptr) const;
    // Each window asked costs a round trip to the UI thread: those whose caption matches are
    // asked first, every other one only when none of those has the name.
    HWND byName(const std::string& name, HWND scope = nullptr) const;
    HWND byNamePrefix(const std::string& prefix, HWND scope = nullptr) const;
    // The painted push button with that caption, found by caption (a page title and its
    // navigation button share one); its role is for the accessibility checks to read.
    HWND button(const std::string& name, HWND scope = nullptr) const;
    // The first showing edit in a subtree.
    HWND editIn(HWND scope) const;
    // Every showing control whose accessible name is name, in EnumChildWindows order.
    std::vector<HWND> allByName(const std::string& name, HWND scope = nullptr) const;
    HWND waitByText(const std::string& text, std::chrono::milliseconds timeout = 10s, HWND scope = nullptr) const;
    HWND waitByName(const std::string& name, std::chrono::milliseconds timeout = 10s, HWND scope = nullptr) const;
    // The card around a panel title: the first ancestor of the title's row that holds more
    // than that row.
    HWND panel(const std::string& title) const;
    // The edit or combo box of a labelled field: the first one under the label's nearest
    // ancestor that holds one.
    HWND field(const std::string& label, HWND scope = nullptr) const;

    // One line per showing window: depth, class, caption and rectangle.
    std::string tree(HWND scope = nullptr) const;

    // Mouse: a press and a release at the centre of the control (posted, in order); returns
    // once the UI thread has handled them (a modal dialog the click opens runs on).
    void click(HWND h) const;
    // Keyboard: a key press and release delivered to the focused control, as the message
    // loop receives real keys.
    void key(UINT vk) const;
    // The same with a modifier (VK_CONTROL, VK_SHIFT) held, as the UI thread's key state reads.
    void keyWith(UINT modifier, UINT vk) const;
    HWND focus() const;
    void setFocus(HWND h) const;
    // Replaces an edit's text as a paste would (EN_CHANGE follows).
    void setText(HWND edit, const std::string& text) const;
    // Types characters one by one into the control (limits such as the maximum length apply).
    void type(HWND edit, const std::string& text) const;
    // Selects a combo box entry and notifies its parent as a user's choice does.
    void choose(HWND combo, int index) const;
    int comboIndex(HWND combo) const;
    bool checked(HWND button) const;

    // A message box or dialog owned by this window's thread, by title, once visible.
    HWND waitForDialog(const std::string& title, std::chrono::milliseconds timeout = 10s) const;
    // The static texts of a dialog joined with line feeds.
    static std::string dialogText(HWND dialog);
    // Presses a dialog button by its command id (IDOK, IDYES, IDNO...).
    static void press(HWND dialog, int id);
    // Fills a file dialog's name box with path and accepts it; false when the dialog did
    // not close.
    bool acceptFileDialog(const std::string& title, const std::string& path) const;

    // Sends WM_DPICHANGED as Windows does when the window moves to a monitor with dpi.
    void changeDpi(int dpi) const;
    // Runs work on the UI thread the next time it takes a message from its queue, and
    // waits for it; false after the time-out (work must then own what it uses).
    bool onUI(std::function<void()> work, std::chrono::milliseconds timeout = 10s) const;
    // Lets the UI thread handle everything queued so far.
    bool settle() const { return onUI([] {}); }
    // Paints every invalid part of the window now.
    bool paint() const;

private:
    HWND top_;
    DWORD uiThread_;
    HHOOK hook_ = nullptr;
    bool com_ = false;
};

// GDI and USER objects of this process. Where GetGuiResources is not implemented (Wine),
// GDI objects are counted in the process's GDI handle table and USER objects as the
// windows of this process.
struct GuiObjects {
    long gdi = 0;
    long user = 0;
};
GuiObjects guiObjects();

// The window's pixels as on screen, written as a PNG file.
bool screenshot(HWND top, const std::string& path);

}  // namespace vantor::studiotest
