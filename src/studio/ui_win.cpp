/*
 * Implements a small widget layer on plain Win32 windows: boxes, grids, containers, a scroll view,
 * stock controls, painted widgets and a top-level window with its message loop. Minimum sizes and
 * heights for a width are asked for up the item tree, and rectangles are handed down through
 * place(), started again by WM_SIZE, a DPI change or a visibility change. What a child control
 * sends to its parent is passed back to the child's own widget through reflect(). Work from other
 * threads reaches the UI thread through a hidden message window, which exists from initUI until
 * runLoop calls endUI.
 */
#include "studio/ui_win.hpp"
#include "studio/placement_win.hpp"

#include "studio/layout.hpp"

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

namespace vantor::studio::ui {

namespace {

// Stock controls a widget attached to carry it as a property; windows of the layer's own
// classes carry it in their user data, read without a property lookup on every message.
const wchar_t* const widgetProp = L"VantorWidget";

// Declared ahead because ofOwnClass recognises the layer's windows by this procedure's address.
LRESULT CALLBACK widgetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Only for windows of the layer's own classes: another class may keep data of its own in this
// slot. Null before WM_NCCREATE has stored the widget and after WM_NCDESTROY or the widget's
// destructor has cleared it.
Widget* ownWidget(HWND hwnd) { return reinterpret_cast<Widget*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Compares the class's procedure, not the window's: SetWindowSubclass replaces the latter, and a
// subclassed window must still be found through its user data.
bool ofOwnClass(HWND hwnd) { return GetClassLongPtrW(hwnd, GCLP_WNDPROC) == reinterpret_cast<ULONG_PTR>(widgetProc); }

// The procedure of every class registerClass makes. It ties the window to its widget on
// WM_NCCREATE, forwards messages to Widget::handle while the tie holds, and unties them on
// WM_NCDESTROY.
LRESULT CALLBACK widgetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        // Where the process runs per-monitor v1, the caption and frame scale only on request.
        if (!(cs->style & WS_CHILD)) {
            using EnableScaling = BOOL(WINAPI*)(HWND);
            // Looked up once at run time, so a system without this export leaves the pointer null
            // and the call is skipped.
            static const auto enable = reinterpret_cast<EnableScaling>(
                reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "EnableNonClientDpiScaling")));
            if (enable) enable(hwnd);
        }
        if (cs->lpCreateParams) {
            // The pointer travels as void*, so it must be a Widget* when it goes in: the create
            // methods cast with static_cast<Widget*>(this) for this reason. Storing hwnd here lets
            // handle() use it from this very message on.
            auto* w = static_cast<Widget*>(cs->lpCreateParams);
            w->hwnd = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
        }
    }
    Widget* w = ownWidget(hwnd);
    // A top-level window gets WM_GETMINMAXINFO before WM_NCCREATE, when no widget is tied to it
    // yet.
    if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_NCDESTROY) {
        // The widget sees its last message while hwnd is still valid; afterwards hwnd is null,
        // which the widget's methods test before they touch the window.
        const LRESULT r = w->handle(msg, wp, lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        w->hwnd = nullptr;
        return r;
    }
    return w->handle(msg, wp, lp);
}

void registerClass(const wchar_t* name, UINT style, HBRUSH background = nullptr) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Makes a second registration harmless, so each create() can call this without checking. The
    // lookup writes into wc, which is why it is cleared and filled again below.
    if (GetClassInfoExW(GetModuleHandleW(nullptr), name, &wc)) return;
    wc = {};
    wc.cbSize = sizeof wc;
    wc.style = style;
    wc.lpfnWndProc = widgetProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
}

// The post window lives from initUI to endUI; the lock makes "still there" and "posted"
// one step, so work is either queued before the end (and dropped by it) or refused.
std::mutex postMu;
HWND postWindow = nullptr;
constexpr UINT postMessageId = WM_APP + 1;

LRESULT CALLBACK postProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == postMessageId) {
        // The message owns the function: it was allocated in postToUI and is freed here once it
        // has run. Work still queued when the UI ends is freed by endUI instead.
        std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lp));
        if (*work) (*work)();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void registerWidgetClass(const wchar_t* name, UINT style) { registerClass(name, style); }

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int nearest(double v) { return static_cast<int>(std::lround(v)); }

// Tries the top-level Window's own record, then the system's DPI for the window, then the
// screen's, and 96 if even that reports nothing. A null hwnd goes straight to the screen, which
// Window::create uses for its first guess at a size.
int dpiOf(HWND hwnd) {
    // A layer window's own record first: it follows WM_DPICHANGED even where the system
    // keeps one DPI per process (per-monitor v1).
    if (hwnd)
        if (auto* top = dynamic_cast<Window*>(Widget::of(GetAncestor(hwnd, GA_ROOT))); top && top->layoutDpi() > 0)
            return top->layoutDpi();
    const UINT d = hwnd ? GetDpiForWindow(hwnd) : 0;
    if (d) return static_cast<int>(d);
    HDC dc = GetDC(nullptr);
    const int sys = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    return sys > 0 ? sys : 96;
}

HFONT font(const std::string& family, int points, bool bold, int dpi) {
    // Layouts may be measured off the UI thread, so the cache has a lock.
    static std::mutex mu;
    // The handles are shared by all controls that ask for the same family, size, weight and DPI
    // and are kept for the process, so callers must not delete them.
    static std::map<std::tuple<std::string, int, bool, int>, HFONT> fonts;
    std::lock_guard lock(mu);
    auto key = std::make_tuple(family, points, bold, dpi);
    if (auto it = fonts.find(key); it != fonts.end()) return it->second;
    const std::wstring face = toUtf16(family);
    // A negative height asks for the character height without internal leading, which is what a
    // point size means: 10 points at 96 DPI gives MulDiv(10, 96, 72) = 13 pixels, at 144 DPI 20.
    HFONT f = CreateFontW(-MulDiv(points, dpi, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                          DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                          VARIABLE_PITCH | FF_SWISS, face.c_str());
    fonts.emplace(std::move(key), f);
    return f;
}

// One brush for each colour, kept for the process. Control::reflect returns these handles to the
// system as background brushes, so they must outlive the message and must not be deleted by a
// caller.
HBRUSH brush(Colour c) {
    static std::map<Colour, HBRUSH> brushes;  // UI thread only
    auto it = brushes.find(c);
    if (it == brushes.end()) it = brushes.emplace(c, CreateSolidBrush(c)).first;
    return it->second;
}

namespace {

std::atomic<int> highContrastState{-1};  // -1 not read yet

}  // namespace

// A failed query counts as off. Window::handle calls this when settings, theme or system colours
// change, before it redraws.
void refreshHighContrast() {
    HIGHCONTRASTW hc{sizeof hc, 0, nullptr};
    const bool on = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
    highContrastState = on ? 1 : 0;
}

// The first call reads the setting; later ones use the stored answer until refreshHighContrast
// runs again.
bool highContrast() {
    if (highContrastState.load() < 0) refreshHighContrast();
    return highContrastState.load() == 1;
}

// Every colour drawn by the layer should pass through here, with its use: in high contrast the
// role depends on whether the colour fills an area or draws ink, and the user's system colour
// replaces it.
Colour themed(Colour c, colourUse use) {
    if (!highContrast()) return c;
    switch (highContrastRole(c, use)) {
    case systemColour::window: return GetSysColor(COLOR_WINDOW);
    case systemColour::windowText: return GetSysColor(COLOR_WINDOWTEXT);
    case systemColour::highlight: return GetSysColor(COLOR_HIGHLIGHT);
    case systemColour::highlightText: return GetSysColor(COLOR_HIGHLIGHTTEXT);
    case systemColour::grayText: return GetSysColor(COLOR_GRAYTEXT);
    }
    // Reached only by a role outside the cases above; the colour then stays as designed.
    return c;
}

// ---- Widget ----

Widget::~Widget() {
    // A window can outlive its widget. Cutting the tie makes Widget::of return null and widgetProc
    // fall back to default handling, where they would otherwise follow a dangling pointer. The
    // window itself is not destroyed here.
    if (!hwnd || !IsWindow(hwnd)) return;
    if (ofOwnClass(hwnd)) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    } else {
        RemovePropW(hwnd, widgetProp);
    }
}

// Null for a null handle and for a window without a widget, so callers can put a dynamic_cast
// around it and test only the final pointer.
Widget* Widget::of(HWND hwnd) {
    if (!hwnd) return nullptr;
    return ofOwnClass(hwnd) ? ownWidget(hwnd) : static_cast<Widget*>(GetPropW(hwnd, widgetProp));
}

// For stock controls, whose user data and window procedure belong to somebody else. A failed
// creation passes null, which leaves the widget without a window.
void Widget::attach(HWND h) {
    hwnd = h;
    if (h) SetPropW(h, widgetProp, this);
}

// The designed sizes are in 96-DPI units and become device pixels only here and in maximum(), so a
// change of DPI needs no stored sizes updated.
SIZE Widget::minimum(int dpi) { return {scale(minW, dpi), scale(minH, dpi)}; }

SIZE Widget::maximum(int dpi) { return {scale(maxW, dpi), scale(maxH, dpi)}; }

void Widget::place(const RECT& r) {
    if (hwnd)
        SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {
// Counts nested pauses across windows; setVisible skips its own layout while this is above zero.
int layoutPauses = 0;  // UI thread only
}  // namespace

LayoutPause::LayoutPause(Window& window) : window_(window) { ++layoutPauses; }

LayoutPause::~LayoutPause() {
    // Only the end of the outermost pause lays out: two nested ones go 2, 1, 0 and relayout runs
    // once, for the window the last one to end was given.
    if (--layoutPauses == 0) window_.relayout();
}

// Keeps one tooltip window per top-level window, found again through a property on that window. A
// second property on the tool records that it is registered, so later calls replace the text and
// do not add the tool twice.
void setTooltip(HWND tool, const std::string& text) {
    HWND top = GetAncestor(tool, GA_ROOT);
    if (!top) return;
    auto tip = static_cast<HWND>(GetPropW(top, L"VantorTooltip"));
    if (!tip) {
        tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, top, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!tip) return;
        SetPropW(top, L"VantorTooltip", tip);  // destroyed with its owner
        // Setting a maximum width is also what lets a tooltip break its text into several lines.
        SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 480);
    }
    std::wstring w = toUtf16(text);
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    // The id is the tool's window handle, and the tooltip watches that window's mouse messages by
    // itself, so no message has to be relayed to it.
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = top;
    ti.uId = reinterpret_cast<UINT_PTR>(tool);
    ti.lpszText = w.data();
    if (GetPropW(tool, L"VantorTooltipTool")) {
        SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    } else if (SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti))) {
        SetPropW(tool, L"VantorTooltipTool", reinterpret_cast<HANDLE>(1));
    }
}

void Widget::setVisible(bool on) {
    if (visible_ == on) return;
    // Recorded even before there is a window: the create methods read it and hide the new window
    // when it is off.
    visible_ = on;
    if (!hwnd) return;
    // Shows without activating, so a widget that appears does not take the focus.
    ShowWindow(hwnd, on ? SW_SHOWNA : SW_HIDE);
    if (layoutPauses > 0) return;
    // The whole window is laid out, not only the parent, because showing or hiding a widget
    // changes the minimum sizes of the boxes around it. A LayoutPause collects several such
    // changes into one layout.
    if (auto* top = dynamic_cast<Window*>(Widget::of(GetAncestor(hwnd, GA_ROOT)))) top->relayout();
}

void Widget::setEnabled(bool on) {
    if (!hwnd) return;
    EnableWindow(hwnd, on ? TRUE : FALSE);
    // Children are redrawn too, as their colours depend on enabledWithParents() and a disabled
    // container greys what is inside it.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

bool Widget::enabledWithParents() const {
    // The widget and its containers; a top-level window disabled by a modal dialog does
    // not grey its contents.
    for (HWND h = hwnd; h && (GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD); h = GetParent(h))
        if (!IsWindowEnabled(h)) return false;
    return true;
}

void Widget::repaint() const {
    // No erase is asked for, which avoids a flash of background before the new drawing.
    if (hwnd) InvalidateRect(hwnd, nullptr, FALSE);
}

void Widget::setText(const std::string& text) {
    if (hwnd) SetWindowTextW(hwnd, toUtf16(text).c_str());
}

std::string Widget::text() const {
    if (!hwnd) return {};
    const int n = GetWindowTextLengthW(hwnd);
    // One unit more than the length for the terminator, which GetWindowTextW writes; resizing to
    // the count it returns drops it again. For "abc": n = 3, a buffer of 4, then back to 3.
    std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
    w.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, w.data(), n + 1)));
    return toUtf8(w);
}

LRESULT Widget::handle(UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(hwnd, msg, wp, lp); }

ItemPtr gap(int size) { return std::make_shared<Spacer>(size, 0); }
ItemPtr stretchGap() { return std::make_shared<Spacer>(0, 1); }

// ---- Box ----

std::shared_ptr<Box> vbox(int spacing, Insets in) {
    auto b = std::make_shared<Box>(true);
    b->spacing(spacing).insets(in);
    return b;
}

std::shared_ptr<Box> hbox(int spacing, Insets in) {
    auto b = std::make_shared<Box>(false);
    b->spacing(spacing).insets(in);
    return b;
}

Box& Box::add(ItemPtr item, int stretchFactor) {
    // A negative factor leaves the stretch the item already has.
    if (stretchFactor >= 0) item->stretch = stretchFactor;
    items_.push_back(std::move(item));
    return *this;
}

// Hidden items are left out of measuring and placing alike, so they take neither room nor spacing.
// The pointers stay good as long as items_ is not changed.
std::vector<Item*> Box::visible() const {
    std::vector<Item*> out;
    for (const auto& i : items_)
        if (i->shown()) out.push_back(i.get());
    return out;
}

void Box::create(HWND parent) {
    // place() gets no DPI, so it is kept here and in dpiChanged. Both must have reached a box
    // before its rectangles can be right.
    dpiHint = dpiOf(parent);
    for (auto& i : items_) i->create(parent);
}

void Box::dpiChanged(int dpi) {
    dpiHint = dpi;
    for (auto& i : items_) i->dpiChanged(dpi);
}

// Adds the items' sizes along the box's direction and takes the largest across it. Two items of
// 100 by 20 and 80 by 30 in a vertical box with 8 pixels of spacing need 100 by 20 + 30 + 8 = 58,
// plus the insets.
SIZE Box::minimum(int dpi) {
    const auto items = visible();
    long long main = 0, cross = 0;
    for (Item* i : items) {
        const SIZE m = i->minimum(dpi);
        main += vertical_ ? m.cy : m.cx;
        cross = std::max<long long>(cross, vertical_ ? m.cx : m.cy);
    }
    // The test for empty matters: size() is unsigned, so 0 - 1 would wrap to a huge count of gaps.
    if (!items.empty()) main += static_cast<long long>(scale(spacing_, dpi)) * (items.size() - 1);
    const int padMain = vertical_ ? scale(insets_.top + insets_.bottom, dpi) : scale(insets_.left + insets_.right, dpi);
    const int padCross = vertical_ ? scale(insets_.left + insets_.right, dpi) : scale(insets_.top + insets_.bottom, dpi);
    main += padMain;
    cross += padCross;
    return vertical_ ? SIZE{static_cast<LONG>(cross), static_cast<LONG>(main)}
                     : SIZE{static_cast<LONG>(main), static_cast<LONG>(cross)};
}

// A box sets no limit of its own; Container::maximum takes the smaller of this and the limit of
// its widget.
SIZE Box::maximum(int) { return {INT_MAX, INT_MAX}; }

// Looks at shown items only, so the answer can change when one is shown or hidden and must not be
// cached.
bool Box::hasHeightForWidth() {
    for (Item* i : visible())
        if (i->hasHeightForWidth()) return true;
    return false;
}

std::vector<int> Box::distribute(int length, int dpi, const std::vector<Item*>& items) {
    // `length` is the room along the box's direction; the sizes start at the items'
    // minimums and share the rest by stretch factor, each up to its maximum.
    std::vector<layout::span> spans(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        // Both callers are the row branches of heightForWidth and place, so each measures its
        // items at the same widths.
        const SIZE mn = items[k]->minimum(dpi), mx = items[k]->maximum(dpi);
        spans[k] = {static_cast<int>(vertical_ ? mn.cy : mn.cx), static_cast<int>(vertical_ ? mx.cy : mx.cx),
                    items[k]->stretch};
    }
    return layout::distribute(length, scale(spacing_, dpi), spans);
}

// Answers how tall the box must be at a width, insets included. A column adds its items' heights
// at the width each will get; a row first shares out the width and then takes the tallest item. It
// must follow the same rules as place(), or items would be cut off.
int Box::heightForWidth(int width, int dpi) {
    const auto items = visible();
    const int innerW = width - scale(insets_.left + insets_.right, dpi);
    const int pad = scale(insets_.top + insets_.bottom, dpi);
    if (vertical_) {
        long long h = pad;
        for (Item* i : items) {
            // No item is measured wider than its maximum, since place() will not make it wider and
            // its text would wrap earlier than measured.
            const int w = std::min<int>(innerW, i->maximum(dpi).cx);
            h += i->hasHeightForWidth() ? i->heightForWidth(w, dpi) : i->minimum(dpi).cy;
        }
        if (!items.empty()) h += static_cast<long long>(scale(spacing_, dpi)) * (items.size() - 1);
        return static_cast<int>(std::min<long long>(h, INT_MAX));
    }
    const auto widths = distribute(innerW, dpi, items);
    int h = 0;
    for (std::size_t k = 0; k < items.size(); ++k)
        h = std::max(h, items[k]->hasHeightForWidth() ? items[k]->heightForWidth(widths[k], dpi)
                                                      : static_cast<int>(items[k]->minimum(dpi).cy));
    return h + pad;
}

void Box::place(const RECT& r) {
    const int dpi = dpiHint;
    const auto items = visible();
    const RECT in{r.left + scale(insets_.left, dpi), r.top + scale(insets_.top, dpi),
                  r.right - scale(insets_.right, dpi), r.bottom - scale(insets_.bottom, dpi)};
    // A rectangle smaller than the insets would give a negative room: 10 pixels wide with insets
    // of 8 on both sides is -6, taken as 0.
    const int innerW = std::max<int>(0, in.right - in.left), innerH = std::max<int>(0, in.bottom - in.top);
    const int sp = scale(spacing_, dpi);
    if (vertical_) {
        // Items with height-for-width start from their height at their width.
        std::vector<int> widths(items.size());
        std::vector<layout::span> spans(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) {
            widths[k] = std::min<int>(innerW, items[k]->maximum(dpi).cx);
            const int h = items[k]->hasHeightForWidth() ? items[k]->heightForWidth(widths[k], dpi)
                                                        : static_cast<int>(items[k]->minimum(dpi).cy);
            // The height for the width serves as the minimum here, so wrapped text keeps all its
            // lines before spare height is shared out.
            spans[k] = {h, static_cast<int>(items[k]->maximum(dpi).cy), items[k]->stretch};
        }
        const auto heights = layout::distribute(innerH, sp, spans);
        const auto tops = layout::offsets(in.top, sp, heights);
        for (std::size_t k = 0; k < items.size(); ++k)
            items[k]->place({in.left, tops[k], in.left + widths[k], tops[k] + heights[k]});
        return;
    }
    const auto widths = distribute(innerW, dpi, items);
    const auto lefts = layout::offsets(in.left, sp, widths);
    for (std::size_t k = 0; k < items.size(); ++k) {
        // An item starts at the full height of the row, limited by its maximum.
        int h = std::min<int>(innerH, items[k]->maximum(dpi).cy);
        // A height needed for the width wins over the maximum, but not over the row: with a row of
        // 60, a maximum of 30 and a need of 40, h goes from 30 to 40 and the item starts 10 pixels
        // down.
        if (items[k]->hasHeightForWidth()) h = std::max(h, std::min(innerH, items[k]->heightForWidth(widths[k], dpi)));
        const int top = in.top + (innerH - h) / 2;  // shorter items sit in the middle of the row
        items[k]->place({lefts[k], top, lefts[k] + widths[k], top + h});
    }
}

// ---- Grid ----

Grid& Grid::add(ItemPtr item, int row, int column) {
    cells_.push_back({std::move(item), row, column});
    return *this;
}

Grid& Grid::columnStretch(int column, int factor) {
    // Columns skipped on the way get factor 0: columnStretch(2, 1) on an empty list gives 0, 0, 1.
    if (static_cast<int>(stretch_.size()) <= column) stretch_.resize(static_cast<std::size_t>(column) + 1, 0);
    stretch_[static_cast<std::size_t>(column)] = factor;
    return *this;
}

void Grid::create(HWND parent) {
    dpiHint = dpiOf(parent);
    for (auto& c : cells_) c.item->create(parent);
}

void Grid::dpiChanged(int dpi) {
    dpiHint = dpi;
    for (auto& c : cells_) c.item->dpiChanged(dpi);
}

// The narrowest width of a column is the largest minimum of its shown items. Columns are counted
// over hidden items too, which keeps every cell's column a valid index into the result.
std::vector<int> Grid::columnWidths(int width, int dpi) {
    int columns = 0;
    for (auto& c : cells_) columns = std::max(columns, c.column + 1);
    std::vector<int> w(static_cast<std::size_t>(columns), 0);
    for (auto& c : cells_)
        if (c.item->shown()) w[static_cast<std::size_t>(c.column)] = std::max<int>(w[static_cast<std::size_t>(c.column)], c.item->minimum(dpi).cx);
    return layout::columns(width, scale(hs_, dpi), w, stretch_);
}

SIZE Grid::minimum(int dpi) {
    // With a width of 0 there is no spare room to share, so the columns come out at what their
    // contents need; the height is then asked for at exactly that width.
    const auto w = columnWidths(0, dpi);
    long long width = std::accumulate(w.begin(), w.end(), 0LL);
    if (!w.empty()) width += static_cast<long long>(scale(hs_, dpi)) * (w.size() - 1);
    return {static_cast<LONG>(width), heightForWidth(static_cast<int>(width), dpi)};
}

int Grid::heightForWidth(int width, int dpi) {
    const auto w = columnWidths(width, dpi);
    // Keyed by row number and filled only for rows with a shown item, so skipped numbers and
    // hidden rows cost neither height nor spacing. Rows 0 and 5 with heights 20 and 30 and a
    // spacing of 6 give 56.
    std::map<int, int> rows;
    for (auto& c : cells_) {
        if (!c.item->shown()) continue;
        const int cw = w[static_cast<std::size_t>(c.column)];
        const int h = c.item->hasHeightForWidth() ? c.item->heightForWidth(cw, dpi) : static_cast<int>(c.item->minimum(dpi).cy);
        rows[c.row] = std::max(rows[c.row], h);
    }
    int h = 0;
    for (auto& [row, rh] : rows) h += rh;
    if (!rows.empty()) h += scale(vs_, dpi) * static_cast<int>(rows.size() - 1);
    return h;
}

void Grid::place(const RECT& r) {
    const int dpi = dpiHint;
    const auto w = columnWidths(r.right - r.left, dpi);
    std::map<int, int> rows;
    for (auto& c : cells_) {
        if (!c.item->shown()) continue;
        const int cw = w[static_cast<std::size_t>(c.column)];
        // The same measure as in heightForWidth; the two must stay alike, or the grid would need
        // another height than it was given.
        rows[c.row] = std::max(rows[c.row], c.item->hasHeightForWidth() ? c.item->heightForWidth(cw, dpi)
                                                                         : static_cast<int>(c.item->minimum(dpi).cy));
    }
    // The map iterates in row order, so the tops run downwards whatever the order in which the
    // cells were added.
    std::map<int, int> top;
    int y = r.top;
    for (auto& [row, rh] : rows) {
        top[row] = y;
        y += rh + scale(vs_, dpi);
    }
    for (auto& c : cells_) {
        if (!c.item->shown()) continue;
        int x = r.left;
        // Sums the columns to the left with their gaps: widths of 50 and 80 with a spacing of 10
        // put column 2 at 150. A column whose items are all hidden still adds its gap.
        for (int k = 0; k < c.column; ++k) x += w[static_cast<std::size_t>(k)] + scale(hs_, dpi);
        const int cw = std::min<int>(w[static_cast<std::size_t>(c.column)], c.item->maximum(dpi).cx);
        // An item smaller than its cell stays at the top left of it, unlike in a Box row, where it
        // is centred.
        c.item->place({x, top[c.row], x + cw, top[c.row] + std::min<int>(rows[c.row], c.item->maximum(dpi).cy)});
    }
}

// ---- Container ----

Container::Container(ItemPtr layout, std::optional<Colour> bg) : background(bg), layout_(std::move(layout)) {}

std::shared_ptr<Container> container(ItemPtr layout, std::optional<Colour> bg) {
    return std::make_shared<Container>(std::move(layout), bg);
}

void Container::create(HWND parent) {
    registerClass(L"Vantor_Box", 0);
    // The returned handle is not needed: widgetProc has stored it in hwnd during the call.
    // WS_EX_CONTROLPARENT lets Tab navigation go into the children. The window starts without a
    // size and gets one from the first layout.
    CreateWindowExW(WS_EX_CONTROLPARENT, L"Vantor_Box", L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                    0, 0, 0, 0, parent, nullptr, GetModuleHandleW(nullptr), static_cast<Widget*>(this));
    // Hidden before its children are made, so none of them flashes up.
    if (!visible_) ShowWindow(hwnd, SW_HIDE);
    layout_->create(hwnd);
}

SIZE Container::minimum(int dpi) {
    const SIZE l = layout_->minimum(dpi), w = Widget::minimum(dpi);
    // The larger of what the layout needs and what the widget was given as its own minimum;
    // maximum() takes the smaller of the two in the same way.
    return {std::max(l.cx, w.cx), std::max(l.cy, w.cy)};
}

SIZE Container::maximum(int dpi) {
    const SIZE l = layout_->maximum(dpi), w = Widget::maximum(dpi);
    return {std::min(l.cx, w.cx), std::min(l.cy, w.cy)};
}

int Container::heightForWidth(int width, int dpi) {
    // A fixed minimum height also holds when the contents at this width would need less.
    return std::max<int>(layout_->heightForWidth(width, dpi), scale(minH, dpi));
}

namespace {

// Places a window; true when its client size stayed, so no WM_SIZE lays it out.
bool placeKeepsSize(HWND hwnd, const RECT& r) {
    RECT before{};
    GetClientRect(hwnd, &before);
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT after{};
    GetClientRect(hwnd, &after);
    // A client rectangle starts at 0, 0, so right and bottom alone are its size.
    return before.right == after.right && before.bottom == after.bottom;
}

}  // namespace

void Container::place(const RECT& r) {
    // When the size changed, WM_SIZE has already laid out the contents during the move. When it
    // did not, they are laid out here, because a child may have been shown, hidden or given
    // another text meanwhile.
    if (hwnd && placeKeepsSize(hwnd, r)) relayout();
}

void Container::relayout() {
    if (!hwnd) return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    // The rectangle is in this window's client coordinates, as the layout's windows are its
    // children.
    layout_->place(rc);
}

// Finds the colour behind a widget: that of the nearest enclosing Container with a background. The
// search ends after the top-level window and then gives white.
Colour backdropOf(HWND hwnd) {
    for (HWND h = hwnd ? GetParent(hwnd) : nullptr; h; h = GetParent(h)) {
        if (auto* c = dynamic_cast<Container*>(Widget::of(h)); c && c->background) return *c->background;
        if (!(GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD)) break;
    }
    return palette::white;
}

namespace {

// Messages a child control sends to its parent go to the child's widget.
bool reflectToChild(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) {
    HWND child = nullptr;
    switch (msg) {
    // A menu or shortcut command carries no control handle, so child is null, no widget is found
    // and the parent handles the message itself.
    case WM_COMMAND: child = reinterpret_cast<HWND>(lp); break;
    case WM_NOTIFY: child = reinterpret_cast<NMHDR*>(lp)->hwndFrom; break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX: child = reinterpret_cast<HWND>(lp); break;
    default: return false;
    }
    Widget* w = Widget::of(child);
    if (!w && child) w = Widget::of(GetParent(child));  // a combo box's edit or list
    return w && w->reflect(msg, wp, lp, out);
}

}  // namespace

LRESULT Container::handle(UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT out = 0;
    // The child's widget is asked first. Its answer goes back as the message's result, which for
    // the colour messages is the brush the control paints its background with.
    if (reflectToChild(msg, wp, lp, out)) return out;
    switch (msg) {
    case WM_SIZE: relayout(); return 0;
    case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(hwnd, &rc);
        // Without a background of its own the container paints the colour behind it, so nested
        // containers blend into one area.
        FillRect(reinterpret_cast<HDC>(wp), &rc, brush(themed(background ? *background : backdropOf(hwnd), colourUse::fill)));
        return 1;
    }
    case WM_ENABLE:
        // Children paint in disabled colours while an ancestor is disabled.
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// ---- ScrollView ----

void ScrollView::create(HWND parent) {
    // The bar is part of the style from the start; the first relayout() hides it when the content
    // fits.
    registerClass(L"Vantor_Scroll", 0);
    CreateWindowExW(WS_EX_CONTROLPARENT, L"Vantor_Scroll", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_CLIPCHILDREN, 0, 0,
                    0, 0, parent, nullptr, GetModuleHandleW(nullptr), static_cast<Widget*>(this));
    content_->create(hwnd);
    content_->stretch = 0;
}

SIZE ScrollView::minimum(int dpi) {
    const SIZE w = Widget::minimum(dpi);
    // The content's width counts, as there is no horizontal bar, but its height does not: what
    // does not fit can be scrolled to.
    return {std::max<LONG>(w.cx, content_->minimum(dpi).cx), w.cy};
}

void ScrollView::place(const RECT& r) {
    if (hwnd && placeKeepsSize(hwnd, r)) relayout();
}

// Fits the content to the view and keeps the bar, the range and the position in step. The content
// gets at least the view's height, so it covers the view even when it is short.
void ScrollView::relayout() {
    if (!hwnd) return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int dpi = dpiOf(hwnd);
    auto heightAt = [&](int width) {
        return content_->hasHeightForWidth() ? content_->heightForWidth(width, dpi) : static_cast<int>(content_->minimum(dpi).cy);
    };
    // The bar shows only while the content is taller than the view (a page that fits has
    // no dead arrows). Whether it is needed is judged at the width without it; the content
    // is then laid out for the width the bar leaves, which only makes it taller.
    RECT wr;
    GetWindowRect(hwnd, &wr);
    const bool barShown = GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VSCROLL;
    // A shown bar is already taken off the client width, so the window's width is used then: with
    // a window of 400 and a bar of 17 the client has 383, yet the question is whether the content
    // fits at 400.
    const int full = barShown ? static_cast<int>(wr.right - wr.left) : static_cast<int>(rc.right);
    const int h = rc.bottom;
    int ch = heightAt(full);
    const bool need = ch > h;
    // nMax is inclusive, hence the minus one: 900 pixels of content in a view of 300 give a
    // maximum of 899 and a page of 300, so the last position is 600.
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, std::max(ch, h) - 1, static_cast<UINT>(h), pos_, 0};
    // A range that fits in one page makes Windows hide the bar.
    if (!need) si.nMax = 0, si.nPage = 1, si.nPos = 0;
    SetScrollInfo(hwnd, SB_VERT, &si, TRUE);  // shows or hides the bar: a nested WM_SIZE may lay out first
    // Read again, because the bar may just have come or gone and changed the width.
    GetClientRect(hwnd, &rc);
    const int w = rc.right;
    // Measured anew only when the width differs from the one already tried. The lower bound of h
    // keeps range_ from going negative.
    ch = std::max(w == full ? ch : heightAt(w), h);
    range_ = ch - h;
    // A view that grew or content that shrank pulls the position back: at 600 with a range of now
    // 400 it becomes 400, so no blank strip stays below the content.
    pos_ = std::clamp(pos_, 0, range_);
    if (need) {
        // The first call used the height at the full width. With the bar in place the content may
        // wrap and be taller, so the range is set once more.
        si = {sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, ch - 1, static_cast<UINT>(h), pos_, 0};
        SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
    }
    // Moving the content up by the position is what scrolls it; its height is ch - pos_ + pos_,
    // that is ch.
    content_->place({0, -pos_, w, ch - pos_});
}

// Positions outside 0 to range_ are brought into it, so callers may add or subtract freely. Only
// the content window moves, at its present height; nothing is measured again.
void ScrollView::scrollTo(int pos) {
    pos = std::clamp(pos, 0, range_);
    if (pos == pos_) return;
    pos_ = pos;
    SetScrollPos(hwnd, SB_VERT, pos_, TRUE);
    RECT rc;
    GetClientRect(hwnd, &rc);
    RECT cr;
    GetWindowRect(content_->hwnd, &cr);
    SetWindowPos(content_->hwnd, nullptr, 0, -pos_, rc.right, cr.bottom - cr.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT ScrollView::handle(UINT msg, WPARAM wp, LPARAM lp) {
    const int line = scale(20, dpiOf(hwnd));
    switch (msg) {
    case WM_SIZE: relayout(); return 0;
    // Turning the wheel away from the user gives a positive delta and scrolls up. One notch is
    // 120, WHEEL_DELTA, and so moves one line: 20 pixels at 96 DPI.
    case WM_MOUSEWHEEL: scrollTo(pos_ - GET_WHEEL_DELTA_WPARAM(wp) * line / WHEEL_DELTA); return 0;
    case WM_VSCROLL: {
        RECT rc;
        GetClientRect(hwnd, &rc);
        // The drag position is read from the bar, since the message itself carries only 16 bits of
        // it.
        SCROLLINFO si{sizeof si, SIF_TRACKPOS, 0, 0, 0, 0, 0};
        GetScrollInfo(hwnd, SB_VERT, &si);
        switch (LOWORD(wp)) {
        case SB_LINEUP: scrollTo(pos_ - line); break;
        case SB_LINEDOWN: scrollTo(pos_ + line); break;
        case SB_PAGEUP: scrollTo(pos_ - rc.bottom); break;
        case SB_PAGEDOWN: scrollTo(pos_ + rc.bottom); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: scrollTo(si.nTrackPos); break;
        case SB_TOP: scrollTo(0); break;
        case SB_BOTTOM: scrollTo(range_); break;
        default: break;
        }
        return 0;
    }
    case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(reinterpret_cast<HDC>(wp), &rc, brush(themed(backdropOf(hwnd), colourUse::fill)));
        return 1;
    }
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// ---- Stock controls ----

void Control::create(HWND parent) {
    HWND h = CreateWindowExW(exStyle_, cls_.c_str(), toUtf16(text_).c_str(), WS_CHILD | WS_VISIBLE | style_, 0, 0, 0, 0,
                             parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Stock controls do not go through widgetProc, so the widget is tied to the window only after
    // creation; until then Widget::of finds nothing for it.
    attach(h);
    if (!visible_) ShowWindow(hwnd, SW_HIDE);
    if (h && !accessibleName.empty()) ui::setAccessibleName(h, accessibleName);
    // Gives the new control its font. With a failed creation dpiOf falls back to the screen's DPI
    // and dpiChanged does nothing.
    dpiChanged(dpiOf(h));
}

void Control::dpiChanged(int dpi) {
    // The control only borrows the font, which stays in the cache of font(), so the old one needs
    // no deleting when the DPI changes.
    if (hwnd) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(fontFamily, fontPoints, fontBold, dpi)), TRUE);
}

// Answers what the control sent to its parent. For the colour messages it sets text and background
// colours in the control's DC and returns a brush of the same background, so the text's cells and
// the area around them match.
bool Control::reflect(UINT msg, WPARAM wp, LPARAM, LRESULT& out) {
    switch (msg) {
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX: {
        HDC dc = reinterpret_cast<HDC>(wp);
        // A control without a field colour takes on the colour behind it, so labels and check
        // boxes blend into their container.
        const Colour bg = themed(fieldColour ? *fieldColour : backdropOf(hwnd), colourUse::fill);
        SetTextColor(dc, themed(enabledWithParents() ? textColour : palette::disabledText, colourUse::ink));
        SetBkColor(dc, bg);
        out = reinterpret_cast<LRESULT>(brush(bg));
        return true;
    }
    case WM_COMMAND:
        // The high word is the notification code, such as EN_CHANGE or BN_CLICKED. The message
        // counts as handled even when no callback is set.
        if (onCommand) onCommand(HIWORD(wp));
        return true;
    default: return false;
    }
}

LineEdit::LineEdit(std::string text, bool password)
    : Control(L"EDIT", ES_AUTOHSCROLL | WS_TABSTOP | (password ? ES_PASSWORD : 0), std::move(text)) {
    fieldColour = palette::field;
    // Equal minimum and maximum keep the edit at one line's height however tall its row is.
    minH = 22;
    maxH = 22;
    fontPoints = 10;
}

void LineEdit::setPlaceholder(const std::string& text) {
    // Kept so that it can be set before the window exists; create() applies it then. The maximum
    // length works the same way.
    placeholder_ = text;
    // TRUE keeps the hint visible while the empty edit has the focus.
    if (hwnd) SendMessageW(hwnd, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(toUtf16(text).c_str()));
}

void LineEdit::setMaxLength(int n) {
    maxLength_ = n;
    if (hwnd) SendMessageW(hwnd, EM_SETLIMITTEXT, static_cast<WPARAM>(n), 0);
}

void LineEdit::create(HWND parent) {
    Control::create(parent);
    if (!placeholder_.empty()) setPlaceholder(placeholder_);
    // Without a positive length the edit keeps the system's own limit.
    if (maxLength_ > 0) setMaxLength(maxLength_);
}

MultiEdit::MultiEdit(std::string text, bool readOnly)
    : Control(L"EDIT", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_TABSTOP | (readOnly ? ES_READONLY : 0),
              std::move(text)) {
    fieldColour = palette::field;
    minH = 60;
    fontPoints = 10;
}

namespace {

constexpr UINT_PTR multiEditSubclass = 11;

// Text set by the program (WM_SETTEXT sends a multi-line edit no EN_CHANGE) and new sizes
// change how many lines there are.
LRESULT CALLBACK multiEditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    // A subclass must be taken off before its window is gone; the message then still goes on to
    // the edit.
    if (msg == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, multiEditProc, multiEditSubclass);
        return DefSubclassProc(hwnd, msg, wp, lp);
    }
    // The edit handles the message first, so the lines counted afterwards are those of the new
    // text, size or font. The comparison with Widget::of keeps ref from being used once the
    // widget's destructor has removed its property.
    const LRESULT r = DefSubclassProc(hwnd, msg, wp, lp);
    if (msg == WM_SETTEXT || msg == WM_SIZE || msg == WM_SETFONT || msg == EM_REPLACESEL)
        if (Widget::of(hwnd) == reinterpret_cast<Widget*>(ref)) reinterpret_cast<MultiEdit*>(ref)->updateScrollBar();
    return r;
}

}  // namespace

void MultiEdit::create(HWND parent) {
    Control::create(parent);
    if (hwnd) SetWindowSubclass(hwnd, multiEditProc, multiEditSubclass, reinterpret_cast<DWORD_PTR>(this));
    // Text and font were set by Control::create before the subclass was there to notice them, so
    // the bar is judged once here.
    updateScrollBar();
}

bool MultiEdit::reflect(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) {
    // Typing reports itself with EN_CHANGE, while text set by the program is caught in
    // multiEditProc.
    if (msg == WM_COMMAND && HIWORD(wp) == EN_CHANGE) updateScrollBar();
    return Control::reflect(msg, wp, lp, out);
}

void MultiEdit::updateScrollBar() {
    if (!hwnd || updating_) return;
    // Showing or hiding the bar resizes the client area, and the WM_SIZE from that leads through
    // multiEditProc straight back here. The flag ends that second call at once.
    updating_ = true;
    // Whether every line fits the edit's text rectangle; a bar shown or hidden changes the
    // width and so the wrapping, but only towards the same answer (narrower is taller).
    RECT text{};
    SendMessageW(hwnd, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&text));
    HDC dc = GetDC(hwnd);
    // The edit's own font must be selected for its line height to be measured; the DC's former
    // font goes back in before the DC is released.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    const long long lines = SendMessageW(hwnd, EM_GETLINECOUNT, 0, 0);
    // Seven lines of 16 pixels make 112 and need the bar in a rectangle 100 high; six make 96 and
    // do not.
    const bool need = tm.tmHeight > 0 && lines * tm.tmHeight > text.bottom - text.top;
    const bool shown = GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VSCROLL;
    if (need != shown) {
        ShowScrollBar(hwnd, SB_VERT, need ? TRUE : FALSE);
        if (need) {
            // The edit keeps its own scroll state; give the new bar its range now.
            SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, static_cast<int>(SendMessageW(hwnd, EM_GETLINECOUNT, 0, 0)) - 1,
                          static_cast<UINT>(std::max<long>(1, (text.bottom - text.top) / tm.tmHeight)),
                          static_cast<int>(SendMessageW(hwnd, EM_GETFIRSTVISIBLELINE, 0, 0)), 0};
            SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
        }
    }
    updating_ = false;
}

ComboBox::ComboBox(std::vector<std::string> items, bool editable)
    : Control(L"COMBOBOX", (editable ? CBS_DROPDOWN : CBS_DROPDOWNLIST) | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP),
      items_(std::move(items)) {
    fieldColour = palette::field;
    minH = 26;
    maxH = 26;
    fontPoints = 10;
}

namespace {

constexpr UINT_PTR comboSubclass = 12;

// The whole face of a combo box: the field colour, the chosen text (a list-only box; an
// editable one's edit paints its own) and a chevron where the stock button was.
void paintCombo(HWND hwnd, Control& c, HDC dc) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    const Colour bg = themed(c.fieldColour ? *c.fieldColour : backdropOf(hwnd), colourUse::fill);
    FillRect(dc, &rc, brush(bg));
    const bool enabled = c.enabledWithParents();
    const int dpi = dpiOf(hwnd);
    COMBOBOXINFO info{sizeof info, {}, {}, 0, nullptr, nullptr, nullptr};
    GetComboBoxInfo(hwnd, &info);
    // A box with a separate edit paints its text through that edit, so the text is drawn here only
    // when there is none.
    if (!info.hwndItem || info.hwndItem == hwnd) {
        const int sel = static_cast<int>(SendMessageW(hwnd, CB_GETCURSEL, 0, 0));
        std::wstring text;
        if (sel >= 0) {
            // The length leaves out the terminator, hence one more unit, dropped again by the
            // second resize. Errors come back as -1 and are taken as 0, which gives an empty text.
            text.resize(static_cast<std::size_t>(std::max<LRESULT>(0, SendMessageW(hwnd, CB_GETLBTEXTLEN, sel, 0))) + 1);
            text.resize(static_cast<std::size_t>(std::max<LRESULT>(0, SendMessageW(hwnd, CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(text.data())))));
        }
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, themed(enabled ? c.textColour : palette::disabledText, colourUse::ink));
        // Falls back to the whole client area if the system reports an empty item rectangle, and
        // the text ends where the button begins.
        RECT t = info.rcItem.right > info.rcItem.left ? info.rcItem : rc;
        t.right = info.rcButton.left > t.left ? info.rcButton.left : t.right;
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        SelectObject(dc, old);
    }
    // A chevron of two strokes in the middle of the button's place.
    RECT b = info.rcButton.right > info.rcButton.left ? info.rcButton : RECT{rc.right - scale(18, dpi), 0, rc.right, rc.bottom};
    // With a button of 18 by 26 pixels at 96 DPI the centre is 9, 13 and half is 4.
    const int cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2, half = scale(4, dpi);
    // The stroke is one pixel at 96 DPI; from 192 DPI on the division adds to the scaled width, so
    // the chevron does not look thin there.
    HPEN pen = CreatePen(PS_SOLID, std::max(1, scale(1, dpi) + dpi / 192),
                         themed(enabled ? palette::muted : palette::disabledText, colourUse::ink));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    // Polyline leaves out its last point, so the right arm runs one pixel further: the points 5,
    // 11 and 9, 15 and 14, 10 draw up to about 13, 11, the mirror of the left end.
    const POINT v[3] = {{cx - half, cy - half / 2}, {cx, cy + half / 2}, {cx + half + 1, cy - half / 2 - 1}};
    Polyline(dc, v, 3);
    // A pen still selected in a DC cannot be deleted, so the old one goes back first.
    SelectObject(dc, oldPen);
    DeleteObject(pen);
}

LRESULT CALLBACK comboProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    auto* c = reinterpret_cast<Control*>(ref);
    switch (msg) {
    case WM_NCDESTROY: RemoveWindowSubclass(hwnd, comboProc, comboSubclass); break;
    case WM_PAINT: {
        // Once the widget has been destroyed the box paints itself in the stock way, and c is not
        // followed.
        if (Widget::of(hwnd) != c) break;
        PAINTSTRUCT ps;
        // A DC in wp means the caller wants the drawing there; BeginPaint and EndPaint belong only
        // to a real paint request.
        HDC dc = wp ? reinterpret_cast<HDC>(wp) : BeginPaint(hwnd, &ps);
        paintCombo(hwnd, *c, dc);
        if (!wp) EndPaint(hwnd, &ps);
        return 0;
    }
    // Reports the background as erased, since paintCombo fills the whole client area itself.
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case CB_SETCURSEL: {
        // The stock box may draw its own look straight away on these messages, so it runs first
        // and the face is then painted over.
        const LRESULT r = DefSubclassProc(hwnd, msg, wp, lp);
        InvalidateRect(hwnd, nullptr, FALSE);
        return r;
    }
    default: break;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

}  // namespace

void ComboBox::create(HWND parent) {
    Control::create(parent);
    for (const auto& i : items_) SendMessageW(hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(toUtf16(i).c_str()));
    // The first item starts as chosen. CB_SETCURSEL sends no selection notification, so no
    // callback runs for it.
    if (!items_.empty()) SendMessageW(hwnd, CB_SETCURSEL, 0, 0);
    // comboProc reads the reference back as Control*, so it must go in as exactly that type.
    if (hwnd) SetWindowSubclass(hwnd, comboProc, comboSubclass, reinterpret_cast<DWORD_PTR>(static_cast<Control*>(this)));
    if (!placeholder_.empty()) setPlaceholder(placeholder_);
}

void ComboBox::setPlaceholder(const std::string& text) {
    placeholder_ = text;
    if (!hwnd) return;
    // The hint lives in the editable box's edit, as a text box's does.
    COMBOBOXINFO info{sizeof info, {}, {}, 0, nullptr, nullptr, nullptr};
    if (GetComboBoxInfo(hwnd, &info) && info.hwndItem && info.hwndItem != hwnd)
        SendMessageW(info.hwndItem, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(toUtf16(text).c_str()));
}

// Without a window the answer is -1, the same as for a box where nothing is chosen.
int ComboBox::current() const { return hwnd ? static_cast<int>(SendMessageW(hwnd, CB_GETCURSEL, 0, 0)) : -1; }

void ComboBox::setCurrent(int index) {
    // An index of -1 clears the choice.
    if (hwnd) SendMessageW(hwnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

CheckBox::CheckBox(std::string text, bool radio, bool firstOfGroup)
    : Control(L"BUTTON", (radio ? BS_AUTORADIOBUTTON : BS_AUTOCHECKBOX) | WS_TABSTOP | (firstOfGroup ? WS_GROUP : 0),
              std::move(text)) {
    minH = maxH = 24;
}

void CheckBox::create(HWND parent) {
    Control::create(parent);
    // Box, gap and text: the estimate keeps the whole label visible.
    minW = 24 + static_cast<int>(studioEstimate(text_, fontPoints));
    // Takes the place of any onCommand set earlier, so callers listen through onToggled. The
    // automatic button styles have already switched the mark when BN_CLICKED arrives, so checked()
    // gives the new state.
    onCommand = [this](int code) {
        if (code == BN_CLICKED && onToggled) onToggled(checked());
    };
}

bool CheckBox::checked() const { return hwnd && SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void CheckBox::setChecked(bool on) {
    // A mark set this way sends no BN_CLICKED, so onToggled is not called for it.
    if (hwnd) SendMessageW(hwnd, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

TableView::TableView(std::vector<Column> columns)
    : Control(WC_LISTVIEWW, LVS_REPORT | LVS_OWNERDATA | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP),
      columns_(std::move(columns)) {
    minH = 120;
}

void TableView::create(HWND parent) {
    Control::create(parent);
    SendMessageW(hwnd, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (std::size_t k = 0; k < columns_.size(); ++k) {
        std::wstring title = toUtf16(columns_[k].title);
        LVCOLUMNW col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        col.pszText = title.data();
        col.cx = scale(columns_[k].width, dpiOf(hwnd));
        col.iSubItem = static_cast<int>(k);
        SendMessageW(hwnd, LVM_INSERTCOLUMNW, k, reinterpret_cast<LPARAM>(&col));
    }
    // Rows may be given before there is a window; setRows then only stored them, and the list must
    // still learn their number.
    if (!rows_.empty()) setRows(rows_);
    measure();
}

void TableView::dpiChanged(int dpi) {
    // The new font must be in the list before measure() reads it back to measure the texts.
    Control::dpiChanged(dpi);
    if (!hwnd) return;
    if (fitContent) {
        measure();  // laid out again at the new DPI: place() sets the widths
        return;
    }
    for (std::size_t k = 0; k < columns_.size(); ++k)
        SendMessageW(hwnd, LVM_SETCOLUMNWIDTH, k, scale(columns_[k].width, dpi));
}

void TableView::measure() {
    // Cleared first, so that without a window or with fitContent off it stays empty, and
    // fitColumns does nothing because the sizes differ.
    content_.clear();
    if (!hwnd || !fitContent) return;
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
    auto widthOf = [dc](const std::string& s) {
        const std::wstring w = toUtf16(s);
        SIZE size{};
        GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
        return static_cast<int>(size.cx);
    };
    // The list pads a cell's text by about 6 pixels a side and a header's a little more.
    const int pad = scale(16, dpiOf(hwnd));
    for (std::size_t k = 0; k < columns_.size(); ++k) {
        // A column is as wide as its title or its widest cell, plus the padding: 40 for the title
        // and cells of 62 and 55 give 62 + 16 = 78 at 96 DPI. Rows shorter than the column list
        // are passed over where they have no cell.
        int w = widthOf(columns_[k].title);
        for (const auto& r : rows_)
            if (k < r.size()) w = std::max(w, widthOf(r[k]));
        content_.push_back(w + pad);
    }
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
}

int TableView::rowsHeight() const {
    HWND header = reinterpret_cast<HWND>(SendMessageW(hwnd, LVM_GETHEADER, 0, 0));
    // Room for the header to lay itself out in; only the height it answers with is used.
    RECT area{0, 0, 1000, 1000};
    WINDOWPOS pos{};
    HDLAYOUT layout{&area, &pos};
    const int headerH = header && SendMessageW(header, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&layout)) ? pos.cy : 0;
    int rowH = 0;
    // The left member carries the question in, here the bounds of the whole row, and the call
    // overwrites it with the answer. Row 0 speaks for all rows, which have one height in a report
    // list.
    RECT item{LVIR_BOUNDS, 0, 0, 0};
    if (!rows_.empty() && SendMessageW(hwnd, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&item))) rowH = item.bottom - item.top;
    // Borders, where a frame style is left on the control.
    RECT wr, cr;
    GetWindowRect(hwnd, &wr);
    GetClientRect(hwnd, &cr);
    const int frame = std::max<int>(0, (wr.bottom - wr.top) - cr.bottom);
    // A header of 24, five rows of 18 and a frame of 2 give 116.
    return headerH + rowH * static_cast<int>(rows_.size()) + frame;
}

SIZE TableView::minimum(int dpi) {
    SIZE m = Control::minimum(dpi);
    if (fitContent && hwnd) m.cy = std::max<LONG>(m.cy, rowsHeight());
    return m;
}

SIZE TableView::maximum(int dpi) {
    SIZE m = Control::maximum(dpi);
    // With fitContent the maximum equals the minimum, so a layout gives the table exactly the
    // height of its rows and the spare room goes elsewhere.
    if (fitContent && hwnd) m.cy = minimum(dpi).cy;
    return m;
}

void TableView::fitColumns(int width) {
    // True before measure() has run with fitContent on; the designed widths then stay.
    if (content_.size() != columns_.size()) return;
    const auto widths = layout::fitColumns(width, content_);
    for (std::size_t k = 0; k < widths.size(); ++k)
        if (SendMessageW(hwnd, LVM_GETCOLUMNWIDTH, k, 0) != widths[k]) SendMessageW(hwnd, LVM_SETCOLUMNWIDTH, k, widths[k]);
}

void TableView::place(const RECT& r) {
    // The list is moved first, because the columns are fitted to the client width it has
    // afterwards.
    Control::place(r);
    if (!fitContent || !hwnd) return;
    RECT cr;
    GetClientRect(hwnd, &cr);
    fitColumns(cr.right);
}

// The list holds no items of its own (owner data): replacing the rows sets the count and
// the cells are asked for as they are painted, so a large table costs nothing to refill.
void TableView::setRows(std::vector<std::vector<std::string>> rows) {
    rows_ = std::move(rows);
    if (!hwnd) return;
    // rows_ already holds the new rows here, so cells asked for during this call are found.
    SendMessageW(hwnd, LVM_SETITEMCOUNT, rows_.size(), 0);
    if (fitContent) {
        measure();
        RECT cr;
        GetClientRect(hwnd, &cr);
        fitColumns(cr.right);
    }
    InvalidateRect(hwnd, nullptr, TRUE);
}

bool TableView::reflect(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) {
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == static_cast<UINT>(LVN_GETDISPINFOW)) {
        LVITEMW& item = reinterpret_cast<NMLVDISPINFOW*>(lp)->item;
        if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0) {
            // Emptied first, so a cell outside rows_, as in a short row, shows as blank. The copy
            // is cut to the buffer the list supplied, terminator included.
            item.pszText[0] = L'\0';
            const auto r = static_cast<std::size_t>(item.iItem), c = static_cast<std::size_t>(item.iSubItem);
            if (item.iItem >= 0 && item.iSubItem >= 0 && r < rows_.size() && c < rows_[r].size())
                lstrcpynW(item.pszText, toUtf16(rows_[r][c]).c_str(), item.cchTextMax);
        }
        out = 0;
        return true;
    }
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == static_cast<UINT>(NM_CUSTOMDRAW)) {
        auto* cd = reinterpret_cast<NMLVCUSTOMDRAW*>(lp);
        // The list asks at each stage whether to go into more detail: the answer for the whole
        // list asks for items, that for an item asks for cells, and only the cell stage sets a
        // colour. Without the first two answers cellColour would not be called.
        switch (cd->nmcd.dwDrawStage) {
        case CDDS_PREPAINT: out = CDRF_NOTIFYITEMDRAW; return true;
        case CDDS_ITEMPREPAINT: out = CDRF_NOTIFYSUBITEMDRAW; return true;
        case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
            std::optional<Colour> c;
            if (cellColour) c = cellColour(static_cast<int>(cd->nmcd.dwItemSpec), cd->iSubItem);
            cd->clrText = themed(c ? *c : palette::ink, colourUse::ink);
            out = CDRF_DODEFAULT;
            return true;
        }
        default: out = CDRF_DODEFAULT; return true;
        }
    }
    return Control::reflect(msg, wp, lp, out);
}

// ---- Custom ----

namespace {

// The one drawing surface of the painted widgets, kept across paints and grown to the
// largest client area asked for; UI thread only, kept for the process. A DIB section:
// everything painted into it stays in the process (a bitmap of the display would send each
// blend to the display server and back). Null when it cannot be had.
HDC paintSurface(int w, int h) {
    static HDC dc = nullptr;
    static HBITMAP bmp = nullptr;
    static int width = 0, height = 0;
    if (!dc) dc = CreateCompatibleDC(nullptr);
    if (!dc) return nullptr;
    // Each side grows on its own and does not shrink: 800 by 100 followed by 200 by 300 leaves a
    // surface of 800 by 300.
    if (w > width || h > height) {
        BITMAPINFO bi{};
        // The negative height makes the bitmap's rows run from the top down.
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), std::max(w, width), -std::max(h, height), 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        HBITMAP grown = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        // The old bitmap is still selected and intact at this point, so a later, smaller request
        // can still use it.
        if (!grown) return nullptr;
        // The new bitmap is selected before the old one is deleted, since a selected bitmap cannot
        // be.
        SelectObject(dc, grown);
        if (bmp) DeleteObject(bmp);
        bmp = grown;
        width = std::max(w, width), height = std::max(h, height);
    }
    return dc;
}

}  // namespace

void Custom::create(HWND parent) {
    // Without CS_DBLCLKS the window would get two plain clicks and no double-click message.
    registerClass(L"Vantor_Custom", CS_DBLCLKS);
    CreateWindowExW(0, L"Vantor_Custom", L"", WS_CHILD | WS_VISIBLE | (tabStop ? WS_TABSTOP : 0), 0, 0, 0, 0, parent,
                    nullptr, GetModuleHandleW(nullptr), static_cast<Widget*>(this));
    if (!visible_) ShowWindow(hwnd, SW_HIDE);
}

LRESULT Custom::handle(UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT out = 0;
    // The callback sees each message first and can take it over by returning true, painting
    // included.
    if (onMessage && onMessage(msg, wp, lp, out)) return out;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT rc;
        GetClientRect(hwnd, &rc);
        // Without an area or a surface nothing is drawn, but BeginPaint and EndPaint still run:
        // they mark the window as painted, and WM_PAINT would otherwise come again and again.
        if (HDC mem = rc.right > 0 && rc.bottom > 0 ? paintSurface(rc.right, rc.bottom) : nullptr) {
            // The surface's DC serves every painted widget: what one paint selects or sets
            // in it is put back before the next.
            const int saved = SaveDC(mem);
            const int d = dpiOf(hwnd);
            Canvas canvas(mem, d);
            // The callback works in 96-DPI units: a client 300 pixels wide at 144 DPI is reported
            // as 200, and the canvas has been given the DPI.
            if (paint) paint(canvas, nearest(rc.right * 96.0 / d), nearest(rc.bottom * 96.0 / d));
            BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
            RestoreDC(mem, saved);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    // The finished picture covers the whole client area, so erasing first would only make it
    // flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SIZE: InvalidateRect(hwnd, nullptr, FALSE); return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, FALSE); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// ---- Window ----

Window::Window(std::string title, ItemPtr root, int width, int height)
    : title_(std::move(title)), root_(std::move(root)), width_(width), height_(height) {}

void Window::create(HWND owner) {
    registerClass(className.c_str(), CS_HREDRAW | CS_VREDRAW);
    // Which monitor the window lands on is known only once it exists, so it is created at the
    // screen's DPI and resized below for its own.
    const int sys = dpiOf(nullptr);
    CreateWindowExW(WS_EX_CONTROLPARENT, className.c_str(), toUtf16(title_).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                    CW_USEDEFAULT, CW_USEDEFAULT, scale(width_, sys), scale(height_, sys), owner, nullptr,
                    GetModuleHandleW(nullptr), static_cast<Widget*>(this));
    if (!hwnd) return;
    const int d = dpiOf(hwnd);
    RECT r{0, 0, scale(width_, d), scale(height_, d)};
    // The designed size is that of the client area; this adds the caption and frame at the
    // window's DPI.
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT, static_cast<UINT>(d));
    SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The designed size where the screen has room for it; never past the work area.
    placeInWorkArea(hwnd);
    dpi_ = d;
    // Focus rectangles stay hidden until the keyboard is used.
    SendMessageW(hwnd, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
    // The children are made after the window has its size. The WM_SIZE messages so far found no
    // child windows to place, so the layout is run explicitly afterwards.
    root_->create(hwnd);
    relayout();
}

// Only records the DPI and passes it down for fonts and metrics; the caller has to lay out and
// redraw.
void Window::applyDpi(int dpi) {
    dpi_ = dpi;
    root_->dpiChanged(dpi);
}

bool Window::focusCuesShown(HWND anyChild) {
    auto* top = dynamic_cast<Window*>(Widget::of(anyChild ? GetAncestor(anyChild, GA_ROOT) : nullptr));
    // Under a top-level window that is not the layer's own, focus rectangles count as shown.
    return !top || top->focusCues_;
}

void Window::showFocusCues() {
    // The switch goes one way: once the cues are on, further calls return here.
    if (focusCues_ || !hwnd) return;
    focusCues_ = true;
    // The stock controls follow the system's state; ours repaint with the flag.
    SendMessageW(hwnd, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
}

// Goes outwards from the control and scrolls each view that contains it, so nested views are
// handled as well. A control that already lies within its view causes no move.
void Window::revealInScrollViews(HWND child) {
    for (HWND h = GetParent(child); h && (GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD); h = GetParent(h)) {
        auto* view = dynamic_cast<ScrollView*>(Widget::of(h));
        if (!view) continue;
        RECT c, v;
        GetWindowRect(child, &c);
        GetClientRect(h, &v);
        MapWindowPoints(nullptr, h, reinterpret_cast<POINT*>(&c), 2);
        // A little room is left beside the control. At position 200, a control whose top is 30
        // pixels above the view gives 200 - 30 - 12 = 158. One below the view is brought up by its
        // lower edge, but not so far that its top leaves the view, which matters when it is taller
        // than the view.
        const int margin = scale(12, dpiOf(h));
        if (c.top < v.top)
            view->scrollTo(view->position() + c.top - margin);
        else if (c.bottom > v.bottom)
            view->scrollTo(view->position() + std::min(c.bottom - v.bottom + margin, c.top - margin));
    }
}

void Window::relayout() {
    if (!hwnd) return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    root_->place(rc);
}

void Window::addShortcut(UINT modifiers, UINT key, std::function<void()> action) {
    shortcuts_.push_back({modifiers, key, std::move(action)});
}

void Window::setFocusRegions(std::vector<HWND> regions) { regions_ = std::move(regions); }

namespace {

// The first control Tab reaches in a subtree: descendants in Tab order (z-order, depth
// first) that show, are enabled and are tab stops.
HWND firstTabStop(HWND region) {
    HWND found = nullptr;
    EnumChildWindows(
        region,
        [](HWND h, LPARAM out) -> BOOL {
            const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
            if (!(style & WS_TABSTOP) || !IsWindowVisible(h)) return TRUE;
            // A control inside a disabled container cannot take the focus, so the containers are
            // checked as well. The top-level window is left out.
            for (HWND p = h; p && p != GetAncestor(h, GA_ROOT); p = GetParent(p))
                if (!IsWindowVisible(p) || !IsWindowEnabled(p)) return TRUE;
            *reinterpret_cast<HWND*>(out) = h;
            // FALSE ends the enumeration at the first match.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace

bool Window::cycleRegions(bool forward) {
    if (regions_.empty()) return false;
    const HWND f = GetFocus();
    const int n = static_cast<int>(regions_.size());
    // Stays -1 while the focus is in none of the regions.
    int at = -1;
    for (int k = 0; k < n; ++k)
        if (f && (f == regions_[static_cast<std::size_t>(k)] || IsChild(regions_[static_cast<std::size_t>(k)], f))) at = k;
    // From outside every region the first (or, backwards, the last) comes next.
    if (at < 0) at = forward ? n - 1 : 0;
    // Regions without a usable tab stop are passed over. The last step returns to the region it
    // began in, so with a single usable region the focus goes to its first control.
    for (int step = 1; step <= n; ++step) {
        // The remainder of a negative number is negative in C++, so n is added and the remainder
        // taken again: with three regions, going back from 0 gives -1 and then 2.
        const int k = ((at + (forward ? step : -step)) % n + n) % n;
        if (HWND to = firstTabStop(regions_[static_cast<std::size_t>(k)])) {
            showFocusCues();
            SetFocus(to);
            return true;
        }
    }
    return false;
}

bool Window::translateShortcut(const MSG& msg) {
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return false;
    // Keys meant for another window of the thread, such as a dialog, are left alone.
    if (msg.hwnd != hwnd && !IsChild(hwnd, msg.hwnd)) return false;
    UINT mods = 0;
    // The state belongs to the moment of the key message being handled; a negative value means the
    // key is down.
    if (GetKeyState(VK_CONTROL) < 0) mods |= MOD_CONTROL;
    if (GetKeyState(VK_SHIFT) < 0) mods |= MOD_SHIFT;
    if (GetKeyState(VK_MENU) < 0) mods |= MOD_ALT;
    // F6 and Ctrl+Tab move between the window's regions, Shift going back.
    if ((msg.wParam == VK_F6 && !(mods & (MOD_CONTROL | MOD_ALT))) || (msg.wParam == VK_TAB && (mods & MOD_CONTROL) && !(mods & MOD_ALT)))
        if (cycleRegions(!(mods & MOD_SHIFT))) return true;
    // The modifiers must match exactly, so a shortcut for Ctrl alone does not fire when Shift is
    // held too. The first match in the order of adding wins.
    for (const auto& s : shortcuts_)
        if (s.key == msg.wParam && s.modifiers == mods) {
            s.action();
            return true;
        }
    return false;
}

LRESULT Window::handle(UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT out = 0;
    if (reflectToChild(msg, wp, lp, out)) return out;
    switch (msg) {
    case WM_SIZE: relayout(); return 0;
    case WM_GETMINMAXINFO: {
        if (!root_) break;
        const int d = dpiOf(hwnd);
        // The smallest client area the contents allow, turned into a frame size below with the
        // window's actual styles, as the system tracks the outer rectangle.
        const SIZE m = root_->minimum(d);
        RECT r{0, 0, m.cx, m.cy};
        AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                                 static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), static_cast<UINT>(d));
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
        mmi->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
        // On a screen smaller than the minimum the window may still be made to fit it.
        MONITORINFO mi{sizeof mi, {}, {}, 0};
        if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
            mmi->ptMinTrackSize.x = std::min<LONG>(mmi->ptMinTrackSize.x, mi.rcWork.right - mi.rcWork.left);
            mmi->ptMinTrackSize.y = std::min<LONG>(mmi->ptMinTrackSize.y, mi.rcWork.bottom - mi.rcWork.top);
        }
        return 0;
    }
    case WM_DPICHANGED: {
        // Fonts, metrics and sizes for the new DPI, in the rectangle the system suggests.
        applyDpi(HIWORD(wp));
        const auto* r = reinterpret_cast<const RECT*>(lp);
        // The new DPI is applied before this move, so the WM_SIZE it causes already measures with
        // the new fonts.
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
        // Laid out here too, because a move that leaves the client size as it was sends no
        // WM_SIZE, although fonts and metrics have changed.
        relayout();
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        if (onDpiChanged) onDpiChanged();
        return 0;
    }
    case WM_SETTINGCHANGE:
    case WM_THEMECHANGED:
    case WM_SYSCOLORCHANGE:
        // Read again before the redraw, so that themed() answers for the new setting while
        // everything repaints. The message then goes on to the default handling.
        refreshHighContrast();
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
        break;
    case WM_ACTIVATE:
        // Focus goes back to the control that had it when the window was left (a message
        // box, another program), not to the frame.
        if (LOWORD(wp) == WA_INACTIVE) {
            // At this point the focus is still where the user left it. A focus on the window
            // itself is not recorded, so an earlier control stays remembered.
            HWND f = GetFocus();
            if (f && IsChild(hwnd, f)) savedFocus_ = f;
        } else if (!HIWORD(wp)) {
            // A non-zero high word means the window is minimised, when no control should take the
            // focus. The remembered control may have been destroyed, hidden or disabled since, and
            // then the first tab stop takes its place.
            HWND to = savedFocus_ && IsWindow(savedFocus_) && IsChild(hwnd, savedFocus_) && IsWindowVisible(savedFocus_) &&
                              IsWindowEnabled(savedFocus_)
                          ? savedFocus_
                          : GetNextDlgTabItem(hwnd, nullptr, FALSE);
            if (to) {
                SetFocus(to);
                return 0;
            }
        }
        break;
    case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(reinterpret_cast<HDC>(wp), &rc, brush(themed(palette::canvas, colourUse::fill)));
        return 1;
    }
    case WM_CLOSE:
        // A callback that returns false keeps the window open.
        if (onClose && !onClose()) return 0;
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        // Ends runLoop, whose GetMessageW then returns 0.
        if (quitOnDestroy) PostQuitMessage(0);
        return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

namespace {

// Picks out the keys after which focus rectangles should appear. Alt and its combinations arrive
// as WM_SYSKEYDOWN, hence both messages.
bool navigationKey(const MSG& m) {
    if (m.message != WM_KEYDOWN && m.message != WM_SYSKEYDOWN) return false;
    switch (m.wParam) {
    case VK_TAB:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_F6:
    case VK_MENU: return true;
    default: return false;
    }
}

}  // namespace

int runLoop(Window& window) {
    MSG msg;
    HWND lastFocus = GetFocus();
    // GetMessageW returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Focus rectangles appear once the keyboard moves around, as in dialogs.
        if (window.hwnd && navigationKey(msg) && (msg.hwnd == window.hwnd || IsChild(window.hwnd, msg.hwnd)))
            window.showFocusCues();
        // Shortcuts come before the dialog handling, which would otherwise use Ctrl+Tab and
        // similar keys for itself. Only what neither of them takes is translated and dispatched.
        if (!window.translateShortcut(msg) && !(window.hwnd && IsDialogMessageW(window.hwnd, &msg))) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Compared after each message, so a focus moved by Tab, a click or the program is noticed
        // alike, and the control is scrolled into view.
        if (HWND f = GetFocus(); f != lastFocus) {
            lastFocus = f;
            if (f && window.hwnd && IsChild(window.hwnd, f)) Window::revealInScrollViews(f);
        }
    }
    endUI();
    return static_cast<int>(msg.wParam);
}

void initUI() {
    // The folder dialog's newer style needs COM in a single-threaded apartment on the thread that
    // shows it.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    std::lock_guard lock(postMu);
    // A second call finds the window in place and keeps it. The window belongs to the thread that
    // calls first, so that must be the UI thread.
    if (postWindow) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = postProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Vantor_Post";
    RegisterClassExW(&wc);
    // A message-only window: it has no place on the screen and hears no broadcasts.
    postWindow = CreateWindowExW(0, L"Vantor_Post", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
}

void endUI() {
    HWND h;
    {
        std::lock_guard lock(postMu);
        h = postWindow;
        // Once this is null postToUI refuses work, so the queue emptied below cannot fill up
        // again.
        postWindow = nullptr;
    }
    if (!h) return;
    // Drop what is still queued: its widgets may be gone.
    MSG m;
    // The messages are taken out without being dispatched, and each function is deleted unrun.
    // This must happen on the UI thread, whose queue holds them, and before the window is
    // destroyed.
    while (PeekMessageW(&m, h, postMessageId, postMessageId, PM_REMOVE))
        delete reinterpret_cast<std::function<void()>*>(m.lParam);
    DestroyWindow(h);
}

// May be called from any thread; the work runs later on the UI thread. False means it was not
// queued and will not run, so the caller must not wait for it.
bool postToUI(std::function<void()> work) {
    std::lock_guard lock(postMu);
    if (!postWindow) return false;
    // Ownership passes to the message once it is posted; only a failed post is cleaned up here.
    auto* p = new std::function<void()>(std::move(work));
    if (!PostMessageW(postWindow, postMessageId, 0, reinterpret_cast<LPARAM>(p))) {
        delete p;
        return false;
    }
    return true;
}

namespace {

// The dialog expects pairs of strings with an empty one at the end, so a name and "*.json" become
// name, null, *.json, null, null.
std::wstring filterOf(const std::string& name, const std::string& pattern) {
    std::wstring f = toUtf16(name);
    f.push_back(L'\0');
    f += toUtf16(pattern);
    f.push_back(L'\0');
    f.push_back(L'\0');
    return f;
}

// The common file dialog, open or save, starting from `initial` as the file name.
std::optional<std::string> fileDialog(HWND owner, const std::string& title, const std::string& filterName,
                                      const std::string& pattern, const std::string& initial, DWORD flags,
                                      BOOL(WINAPI* show)(LPOPENFILENAMEW)) {
    std::wstring file = toUtf16(initial);
    // The dialog writes the chosen path into the same buffer. Growing it to 1040 units fills it
    // with nulls, which also terminates the initial name.
    file.resize(MAX_PATH * 4, L'\0');
    const std::wstring filter = filterOf(filterName, pattern), t = toUtf16(title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = t.c_str();
    // OFN_NOCHANGEDIR keeps the process's current directory, on which relative paths depend, from
    // following the user's browsing.
    ofn.Flags = flags | OFN_PATHMUSTEXIST | OFN_EXPLORER | OFN_NOCHANGEDIR;
    // A cancelled dialog and a failed one look the same to the caller.
    if (!show(&ofn)) return std::nullopt;
    // Read as a C string, so the nulls behind the path are not taken along.
    return toUtf8(file.c_str());
}

}  // namespace

std::optional<std::string> openFileDialog(HWND owner, const std::string& title, const std::string& filterName,
                                          const std::string& pattern) {
    return fileDialog(owner, title, filterName, pattern, {}, OFN_FILEMUSTEXIST, GetOpenFileNameW);
}

std::optional<std::string> saveFileDialog(HWND owner, const std::string& title, const std::string& filterName,
                                          const std::string& pattern, const std::string& defaultName) {
    return fileDialog(owner, title, filterName, pattern, defaultName, OFN_OVERWRITEPROMPT, GetSaveFileNameW);
}

std::optional<std::string> folderDialog(HWND owner, const std::string& title) {
    const std::wstring t = toUtf16(title);
    BROWSEINFOW bi{};
    bi.hwndOwner = owner;
    bi.lpszTitle = t.c_str();
    // Limits the choice to folders of the file system, since others have no path to return.
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
    if (!pidl) return std::nullopt;
    std::wstring path(MAX_PATH * 4, L'\0');
    const bool ok = SHGetPathFromIDListW(pidl, path.data());
    // The list was allocated by the shell for the caller. It is freed before ok is tested, so both
    // outcomes release it.
    CoTaskMemFree(pidl);
    if (!ok) return std::nullopt;
    return toUtf8(path.c_str());
}

int messageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
    // The converted strings are temporaries that live until the box has been closed.
    return MessageBoxW(owner, toUtf16(text).c_str(), toUtf16(caption).c_str(), flags);
}

}  // namespace vantor::studio::ui
