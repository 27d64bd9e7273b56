#include "console_driver_win.hpp"

#include "base/wide.hpp"

#include <initguid.h>
#include <oleacc.h>
#include <wincodec.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace vantor::studiotest {

using vantor::toUtf16;
using vantor::toUtf8;

// The condition is tested before the clock, so it runs at least once even with a zero time-out,
// and once more after the last sleep. It runs on the calling thread, and a slow condition can
// overrun the limit because the time is read only between calls.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

HWND waitForWindow(const std::wstring& cls, const std::wstring& title, std::chrono::milliseconds timeout) {
    HWND found = nullptr;
    waitFor(
        [&] {
            found = FindWindowW(cls.c_str(), title.c_str());
            return found && IsWindowVisible(found);
        },
        timeout);
    // After a time-out found may still hold a window that exists but was never shown, so
    // visibility is tested again before the handle is given out.
    return found && IsWindowVisible(found) ? found : nullptr;
}

std::string windowText(HWND h) {
    // WM_GETTEXT reaches windows of other threads of this process.
    const auto n = SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
    // One character more than the reported length, because WM_GETTEXT counts the terminating null
    // in the buffer size it is given.
    std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
    // The reply is the number of characters copied without the null. Resizing to it drops the
    // terminator, and also the surplus when the text became shorter between the two messages.
    w.resize(static_cast<std::size_t>(SendMessageW(h, WM_GETTEXT, w.size(), reinterpret_cast<LPARAM>(w.data()))));
    return toUtf8(w);
}

std::string captionText(HWND h) {
    wchar_t buf[1024];
    // Sends no message, so it returns even while the UI thread is busy. Captions longer than 1023
    // characters are cut to fit the buffer.
    const int n = InternalGetWindowText(h, buf, 1024);
    return toUtf8(std::wstring(buf, static_cast<std::size_t>(std::max(n, 0))));
}

std::string className(HWND h) {
    // Zeroed so that a failed GetClassNameW, for instance on a destroyed window, gives an empty
    // name instead of stack contents.
    wchar_t cls[128] = {};
    GetClassNameW(h, cls, 128);
    return toUtf8(cls);
}

std::vector<HWND> descendants(HWND top) {
    std::vector<HWND> out;
    EnumChildWindows(
        top,
        [](HWND h, LPARAM lp) -> BOOL {
            // The callback is a plain function pointer and cannot capture, so the vector travels
            // through the LPARAM. EnumChildWindows returns only after the last callback, so the
            // pointer to the local stays valid.
            reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

bool showing(HWND h) { return IsWindowVisible(h) != 0; }

// ---- accessibility ----

namespace {

// IAccessible methods take a child id; CHILDID_SELF asks about the object itself and not one of
// its elements.
VARIANT self() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = CHILDID_SELF;
    return v;
}

// Takes ownership of a string the accessibility object allocated: it is freed here after
// conversion, so b must not be used afterwards. A null BSTR is a legal empty string.
std::string take(BSTR b) {
    if (!b) return {};
    std::string s = toUtf8(b);
    SysFreeString(b);
    return s;
}

}  // namespace

// On failure acc_ stays null and the accessors answer with an empty string, 0 or false, so callers
// need no check of their own. On success the object holds one reference, which the destructor
// releases.
Accessible::Accessible(HWND h) {
    if (FAILED(AccessibleObjectFromWindow(h, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                          reinterpret_cast<void**>(&acc_))))
        acc_ = nullptr;
}

Accessible::~Accessible() {
    if (acc_) acc_->Release();
}

std::string Accessible::name() const {
    BSTR b = nullptr;
    if (!acc_ || FAILED(acc_->get_accName(self(), &b))) return {};
    return take(b);
}

long Accessible::role() const {
    VARIANT v;
    VariantInit(&v);
    // A role may also come back as a string variant; only the integer form can be compared with
    // the ROLE_SYSTEM constants, so other forms count as unknown.
    if (!acc_ || FAILED(acc_->get_accRole(self(), &v)) || v.vt != VT_I4) return 0;
    return v.lVal;
}

long Accessible::state() const {
    VARIANT v;
    VariantInit(&v);
    if (!acc_ || FAILED(acc_->get_accState(self(), &v)) || v.vt != VT_I4) return 0;
    return v.lVal;
}

std::string Accessible::defaultAction() const {
    BSTR b = nullptr;
    if (!acc_ || FAILED(acc_->get_accDefaultAction(self(), &b))) return {};
    return take(b);
}

bool Accessible::doDefaultAction() const { return acc_ && SUCCEEDED(acc_->accDoDefaultAction(self())); }

std::string accessibleName(HWND h) { return Accessible(h).name(); }

// ---- running work on the UI thread ----

namespace {

// A registered number lies in the range 0xC000 to 0xFFFF, apart from WM_USER and WM_APP numbers,
// so the hook cannot mistake one of the application's private messages for a job.
const UINT runMessage = RegisterWindowMessageW(L"VantorStudioTestRun");

// Travels as a raw pointer in a message's lParam and belongs to the hook once it is posted. The
// flag is shared separately because the job is deleted right after it ran, while the waiter still
// polls, or may have given up long before.
struct Job {
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Sees every message the UI thread takes from its queue, in its main loop and in modal ones.
LRESULT CALLBACK takeMessage(int code, WPARAM wp, LPARAM lp) {
    auto* m = reinterpret_cast<MSG*>(lp);
    // The hook is also called for peeks that leave the message in the queue. Without the PM_REMOVE
    // test such a peek would run and delete the job, and the later removal would use it again.
    // Jobs are posted to the thread, so their window is null.
    if (code == HC_ACTION && wp == PM_REMOVE && m->message == runMessage && m->hwnd == nullptr) {
        auto* job = reinterpret_cast<Job*>(m->lParam);
        m->message = WM_NULL;  // the loop dispatches nothing
        // Runs inside the hook, on the UI thread. The flag is set only afterwards, so a waiter
        // that sees it true can rely on the work being finished.
        job->work();
        *job->done = true;
        delete job;
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

Driver::Driver(HWND top) : top_(top), uiThread_(GetWindowThreadProcessId(top, nullptr)) {
    // A result of S_FALSE (COM already started on this thread) counts as success and also needs
    // its CoUninitialize. A failure, such as a thread already in another apartment mode, must not
    // be balanced, so the outcome is kept.
    com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The module handle may be null because the hook procedure and the hooked thread are both in
    // this process. If the hook cannot be set, onUI() returns false at once.
    hook_ = SetWindowsHookExW(WH_GETMESSAGE, takeMessage, nullptr, uiThread_);
}

// COM is counted per thread, so destroy the driver on the thread that created it.
Driver::~Driver() {
    if (hook_) UnhookWindowsHookEx(hook_);
    if (com_) CoUninitialize();
}

bool Driver::onUI(std::function<void()> work, std::chrono::milliseconds timeout) const {
    auto* job = new Job{std::move(work)};
    // Copied before posting: from then on the UI thread may run and delete the job at any moment,
    // and job must not be touched here.
    auto done = job->done;
    // When nothing was posted the job never changed hands, so it is deleted here.
    if (!hook_ || !PostThreadMessageW(uiThread_, runMessage, 0, reinterpret_cast<LPARAM>(job))) {
        delete job;
        return false;
    }
    // A time-out ends only the wait. The job stays queued and may still run later, after the
    // caller's locals are gone.
    return waitFor([&] { return done->load(); }, timeout);
}

bool Driver::paint() const {
    // Copied so that the job captures a plain handle and not this, since it may run after a
    // time-out.
    HWND top = top_;
    return onUI([top] { RedrawWindow(top, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW); });
}

// ---- lookups ----

namespace {

// Filters the descendants of root, never root itself, and keeps the enumeration order, so front()
// in the lookups is the first match in that order. Visibility is tested first because it is
// cheaper than most matches.
template <class Match>
std::vector<HWND> matching(HWND root, Match match) {
    std::vector<HWND> out;
    for (HWND h : descendants(root))
        if (showing(h) && match(h)) out.push_back(h);
    return out;
}

}  // namespace

HWND Driver::byText(const std::string& text, const std::string& cls, HWND scope) const {
    // Compares stored captions, so text typed into an edit is not found here. An empty cls accepts
    // every class.
    auto all = matching(scope ? scope : top_,
                        [&](HWND h) { return (cls.empty() || className(h) == cls) && captionText(h) == text; });
    return all.empty() ? nullptr : all.front();
}

HWND Driver::byTextPrefix(const std::string& prefix, const std::string& cls, HWND scope) const {
    auto all = matching(scope ? scope : top_, [&](HWND h) {
        return (cls.empty() || className(h) == cls) && captionText(h).starts_with(prefix);
    });
    return all.empty() ? nullptr : all.front();
}

namespace {

// Asking every window for its accessible object takes a round trip to the UI thread each:
// windows whose text already matches (painted widgets carry their name as text) are asked
// first, the others only when none of those has the name.
template <class Match>
std::vector<HWND> namedLike(HWND root, Match match) {
    auto all = matching(root, [&](HWND h) { return match(captionText(h)) && match(accessibleName(h)); });
    // Leaves out the windows whose caption matched, since the first pass has already asked them.
    // Looking for "Save", a window captioned "Save" but named "Store" is asked once, then the
    // windows with other captions follow.
    if (all.empty()) all = matching(root, [&](HWND h) { return !match(captionText(h)) && match(accessibleName(h)); });
    return all;
}

}  // namespace

std::vector<HWND> Driver::allByName(const std::string& name, HWND scope) const {
    return namedLike(scope ? scope : top_, [&](const std::string& n) { return n == name; });
}

HWND Driver::byName(const std::string& name, HWND scope) const {
    auto all = allByName(name, scope);
    return all.empty() ? nullptr : all.front();
}

HWND Driver::byNamePrefix(const std::string& prefix, HWND scope) const {
    auto all = namedLike(scope ? scope : top_, [&](const std::string& n) { return n.starts_with(prefix); });
    return all.empty() ? nullptr : all.front();
}

HWND Driver::button(const std::string& name, HWND scope) const {
    // A navigation button other than the selected one is no tab stop: its role tells it.
    auto all = matching(scope ? scope : top_, [&](HWND h) {
        return className(h) == "Vantor_Custom" && captionText(h) == name && Accessible(h).role() == ROLE_SYSTEM_PUSHBUTTON;
    });
    return all.empty() ? nullptr : all.front();
}

HWND Driver::editIn(HWND scope) const {
    // The edit inside a combo box is a child of the combo and is passed over. Unlike the other
    // lookups, a null scope is not replaced by the driver's window.
    for (HWND h : descendants(scope))
        if (showing(h) && className(h) == "Edit" && className(GetParent(h)) != "ComboBox") return h;
    return nullptr;
}

HWND Driver::waitByText(const std::string& text, std::chrono::milliseconds timeout, HWND scope) const {
    HWND h = nullptr;
    // The condition stores each lookup's result in h, so the last one survives the wait: the
    // handle when found, null after a time-out.
    waitFor([&] { return (h = byText(text, {}, scope)) != nullptr; }, timeout);
    return h;
}

HWND Driver::waitByName(const std::string& name, std::chrono::milliseconds timeout, HWND scope) const {
    HWND h = nullptr;
    waitFor([&] { return (h = byName(name, scope)) != nullptr; }, timeout);
    return h;
}

HWND Driver::panel(const std::string& title) const {
    HWND t = byText(title);
    if (!t) return nullptr;
    // The title sits in a header row; the card is the first ancestor holding more than that row.
    HWND row = GetParent(t);
    const std::size_t inRow = descendants(row).size();
    // A parent holding only the row has inRow + 1 descendants, the row itself included. With a
    // title and one button inRow is 2: a wrapper with 3 descendants is passed, an ancestor with 4
    // is the card. The climb ends below the top window, whose count would nearly always pass.
    for (HWND h = GetParent(row); h && h != top_; h = GetParent(h))
        if (descendants(h).size() > inRow + 1) return h;
    return nullptr;
}

HWND Driver::field(const std::string& label, HWND scope) const {
    HWND l = byText(label, {}, scope);
    if (!l) return nullptr;
    // Climbs from the label outwards, so a control close to it wins over one further away. Scope
    // limits only the search for the label; the climb goes on up to, but not into, the top window.
    for (HWND h = GetParent(l); h && h != top_; h = GetParent(h)) {
        for (HWND c : descendants(h)) {
            const std::string cls = className(c);
            // A combo box is returned itself, never the edit inside it, so that choose() and
            // comboIndex() get the handle they need.
            if (showing(c) && (cls == "Edit" || cls == "ComboBox") && GetParent(c) != nullptr &&
                className(GetParent(c)) != "ComboBox")
                return c;
        }
    }
    return nullptr;
}

std::string Driver::tree(HWND scope) const {
    HWND root = scope ? scope : top_;
    std::string out;
    for (HWND h : descendants(root)) {
        if (!showing(h)) continue;
        int depth = 0;
        // Counts the parents between h and root, so a direct child gets depth 0 and no indent.
        // Positions are in screen coordinates.
        for (HWND p = GetParent(h); p && p != root; p = GetParent(p)) ++depth;
        RECT r;
        GetWindowRect(h, &r);
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + className(h) + " \"" + captionText(h) + "\" " +
               std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
               std::to_string(r.bottom - r.top) + "\n";
    }
    return out;
}

// ---- input ----

void Driver::click(HWND h) const {
    RECT r;
    GetClientRect(h, &r);
    // Client coordinates: a control of 80 by 24 pixels is hit at (40, 12).
    const LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 2);
    // Posted and not sent, because a click that opens a modal dialog would keep SendMessage from
    // returning until the dialog closes.
    PostMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(h, WM_LBUTTONUP, 0, at);
    // The empty job is queued behind both messages, so it runs after the release was taken, either
    // in the main loop or in the loop of a dialog the click opened.
    settle();
}

HWND Driver::focus() const {
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    // GetFocus answers only for the calling thread; this call reads the focus of another one. It
    // fails unless cbSize is set.
    return GetGUIThreadInfo(uiThread_, &gi) ? gi.hwndFocus : nullptr;
}

void Driver::setFocus(HWND h) const {
    // SetFocus works only for windows of the calling thread's own message queue, so it has to run
    // on the UI thread.
    onUI([h] { SetFocus(h); });
}

void Driver::key(UINT vk) const {
    HWND to = focus();
    if (!to) to = top_;
    const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
    // Bits 0 to 15 hold the repeat count and 16 to 23 the scan code. Tab with scan code 0x0F gives
    // 0x000F0001, and its release, with bits 30 and 31 set for "was down" and "going up",
    // 0xC00F0001.
    const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16);
    PostMessageW(to, WM_KEYDOWN, vk, down);
    PostMessageW(to, WM_KEYUP, vk, down | (1u << 30) | (1u << 31));
    settle();
}

void Driver::keyWith(UINT modifier, UINT vk) const {
    auto hold = [modifier](bool down) {
        BYTE state[256];
        GetKeyboardState(state);
        state[modifier] = down ? 0x80 : 0;
        SetKeyboardState(state);
    };
    onUI([&] { hold(true); });
    key(vk);
    onUI([&] { hold(false); });
}

void Driver::setText(HWND edit, const std::string& text) const {
    // The temporary UTF-16 string lives until the end of the statement, which is long enough
    // because SendMessage waits for the window to handle it.
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(toUtf16(text).c_str()));
}

void Driver::type(HWND edit, const std::string& text) const {
    // Selects the whole text so that the first character replaces it. With an empty text nothing
    // follows and the old text stays, merely selected.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    // One message per UTF-16 unit, so a character outside the basic plane arrives as two
    // surrogates.
    for (wchar_t c : toUtf16(text)) SendMessageW(edit, WM_CHAR, c, 1);
}

void Driver::choose(HWND combo, int index) const {
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // CB_SETCURSEL changes the selection without telling the parent, so the notification is sent
    // by hand. It is sent and not posted: the parent's handler has finished when this returns.
    SendMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(combo));
}

// Gives CB_ERR, which is -1, when no entry is selected.
int Driver::comboIndex(HWND combo) const { return static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0)); }

bool Driver::checked(HWND button) const { return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// ---- dialogs ----

HWND Driver::waitForDialog(const std::string& title, std::chrono::milliseconds timeout) const {
    // Carries the title into the enumeration callback and the window out of it.
    struct Search {
        std::string title;
        HWND found = nullptr;
    } s{title};
    waitFor(
        [&] {
            s.found = nullptr;
            EnumThreadWindows(
                uiThread_,
                [](HWND h, LPARAM lp) -> BOOL {
                    auto* q = reinterpret_cast<Search*>(lp);
                    // "#32770" is the system's window class for dialogs, message boxes included.
                    // The class and visibility tests come first because reading the title sends a
                    // message to the UI thread.
                    if (className(h) == "#32770" && IsWindowVisible(h) && windowText(h) == q->title) {
                        q->found = h;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&s));
            return s.found != nullptr;
        },
        timeout);
    return s.found;
}

std::string Driver::dialogText(HWND dialog) {
    std::string out;
    for (HWND h : descendants(dialog)) {
        if (className(h) != "Static") continue;
        const std::string t = windowText(h);
        // A message box's icon is a Static control too, but without text; skipping empty ones
        // avoids blank lines.
        if (t.empty()) continue;
        if (!out.empty()) out += "\n";
        out += t;
    }
    return out;
}

void Driver::press(HWND dialog, int id) {
    // Posted so that the caller is not held up by whatever the button's handler does, such as
    // opening the next dialog.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

bool Driver::acceptFileDialog(const std::string& title, const std::string& path) const {
    HWND dlg = waitForDialog(title, 20s);
    if (!dlg) return false;
    HWND name = nullptr;
    // The explorer-style dialog's file name box: a combo box (cmb13) or an edit (edt1).
    waitFor([&] { return (name = GetDlgItem(dlg, 1148)) || (name = GetDlgItem(dlg, 1152)); }, 5s);
    if (!name) return false;
    // Sent, so the name is in place before the posted IDOK is handled.
    setText(name, path);
    press(dlg, IDOK);
    // A closed dialog may be hidden before it is destroyed; either state counts as closed.
    return waitFor([&] { return !IsWindow(dlg) || !IsWindowVisible(dlg); }, 10s);
}

void Driver::changeDpi(int dpi) const {
    const int old = static_cast<int>(GetDpiForWindow(top_));
    RECT r;
    GetWindowRect(top_, &r);
    // Keeps the top left corner and scales the size: going from 96 to 144 dpi, a window 1000
    // pixels wide is offered 1500. If the current value cannot be read, 96 is assumed. The
    // rectangle may be a local because SendMessage waits for the handler.
    RECT suggested{r.left, r.top, r.left + MulDiv(r.right - r.left, dpi, old ? old : 96),
                   r.top + MulDiv(r.bottom - r.top, dpi, old ? old : 96)};
    SendMessageW(top_, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

// ---- GDI and USER objects ----

namespace {

// An entry of the GDI handle table the process environment block points at.
struct GdiEntry {
    std::uint64_t object;
    std::uint32_t owner;
    std::uint16_t unique;  // bit 7: a stock object
    std::uint8_t type;     // 0: free
    std::uint8_t flags;
    std::uint64_t user;
};
// Entries are reached by index, so a wrong size would misread every entry but the first: 8 + 4 + 2
// + 1 + 1 + 8 bytes make 24.
static_assert(sizeof(GdiEntry) == 24);

long gdiTableCount() {
    const std::uint8_t* peb = nullptr;
    asm("movq %%gs:0x60, %0" : "=r"(peb));  // the process environment block of x64
    // Relies on the x64 layout of the process environment block, where the table pointer lies at
    // 0xF8.
    const auto* table = *reinterpret_cast<const GdiEntry* const*>(peb + 0xF8);
    if (!table) return -1;
    // Only the low 16 bits of the owner are compared, so the process id is cut the same way: 70000
    // becomes 4464.
    const auto pid = static_cast<std::uint16_t>(GetCurrentProcessId());
    long n = 0;
    for (int i = 0; i < 0x10000; ++i) {
        const GdiEntry& e = table[i];
        // Wine keeps one table per process and writes no owner; Windows shares it.
        if (e.type && !(e.unique & 0x80) && (e.owner == 0 || static_cast<std::uint16_t>(e.owner) == pid)) ++n;
    }
    return n;
}

long processWindows() {
    struct Count {
        DWORD pid = GetCurrentProcessId();
        long n = 0;
    } c;
    // Captures nothing, so it serves both as the callback of EnumWindows and for direct calls in
    // the loop below. Descendants are added for each top-level window, as EnumWindows does not
    // visit children.
    auto count = [](HWND h, LPARAM lp) -> BOOL {
        auto* q = reinterpret_cast<Count*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid != q->pid) return TRUE;
        q->n += 1 + static_cast<long>(descendants(h).size());
        return TRUE;
    };
    EnumWindows(count, reinterpret_cast<LPARAM>(&c));
    // EnumWindows leaves out message-only windows. Passing the last handle back continues the
    // search behind it until null ends the walk.
    for (HWND h = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); h;
         h = FindWindowExW(HWND_MESSAGE, h, nullptr, nullptr))
        count(h, reinterpret_cast<LPARAM>(&c));
    return c.n;
}

}  // namespace

GuiObjects guiObjects() {
    GuiObjects g;
    // Zero is also a valid count, so only the error code tells a missing implementation apart. It
    // is cleared here against a stale value and read before the second call can overwrite it.
    SetLastError(0);
    g.gdi = static_cast<long>(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS));
    const bool implemented = GetLastError() != ERROR_CALL_NOT_IMPLEMENTED;
    g.user = static_cast<long>(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS));
    if (!implemented) {
        g.gdi = gdiTableCount();
        g.user = processWindows();
    }
    return g;
}

// ---- screenshots ----

namespace {

// Owns one COM reference and releases it on scope exit, which covers the early returns of the
// writer. Call out() only while p is null, since it overwrites the pointer without releasing it.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

bool writePNG(const std::vector<std::uint8_t>& bgr, int w, int h, const std::string& path) {
    Com<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()))))
        return false;
    Com<IWICStream> stream;
    Com<IWICBitmapEncoder> encoder;
    Com<IWICBitmapFrameEncode> frame;
    // SetPixelFormat may replace the value with the nearest format the encoder supports. The rows
    // are written as they are, so any other format than this one counts as failure.
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    const UINT stride = static_cast<UINT>(w) * 3;
    // The chain stops at the first failure, and its order is the one the encoder needs: stream,
    // encoder, frame, size and format, pixels, then the frame's commit before the encoder's. A
    // failure after the file was opened can leave an incomplete file behind.
    return SUCCEEDED(factory->CreateStream(stream.out())) &&
           SUCCEEDED(stream->InitializeFromFilename(toUtf16(path).c_str(), GENERIC_WRITE)) &&
           SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out())) &&
           SUCCEEDED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache)) &&
           SUCCEEDED(encoder->CreateNewFrame(frame.out(), nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
           SUCCEEDED(frame->SetSize(static_cast<UINT>(w), static_cast<UINT>(h))) &&
           SUCCEEDED(frame->SetPixelFormat(&format)) && IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) &&
           SUCCEEDED(frame->WritePixels(static_cast<UINT>(h), stride, stride * static_cast<UINT>(h),
                                        const_cast<BYTE*>(bgr.data()))) &&
           SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
}

}  // namespace

bool screenshot(HWND top, const std::string& path) {
    RECT r;
    GetWindowRect(top, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    // The negative height makes the rows run from top to bottom, the order the PNG writer expects;
    // a positive one would turn the picture upside down.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    // Copies from the screen and not from the window, so whatever covers the window is in the
    // picture too.
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GDI may batch drawing calls; the bits of a DIB section can be read directly only after a
    // flush.
    GdiFlush();
    // DIB rows are padded to four bytes.
    const std::size_t rowBytes = (static_cast<std::size_t>(w) * 3 + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> bgr;
    bgr.reserve(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        const auto* row = static_cast<const std::uint8_t*>(bits) + rowBytes * y;
        bgr.insert(bgr.end(), row, row + static_cast<std::size_t>(w) * 3);
    }
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return writePNG(bgr, w, h, path);
}

}  // namespace vantor::studiotest
