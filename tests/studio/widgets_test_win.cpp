// The studio widgets in real windows (Wine on a private display at 144 DPI).
#include "console_driver_win.hpp"
#include "studio/drawings_win.hpp"
#include "studio/widgets_win.hpp"

#include <gtest/gtest.h>

#include <oleacc.h>

#include <thread>

using namespace vantor;
using namespace vantor::studio;

// Lets EXPECT_EQ compare rectangles. It stands at global scope because RECT does: the gtest
// templates find it by argument-dependent lookup, which would not see it inside the unnamed
// namespace below.
static bool operator==(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

namespace {

// Rows run from the top down, so pixel (x, y) is px[y * w + x]. The defaulted comparison covers
// the size as well as every pixel.
struct Pixels {
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;  // 0x00RRGGBB
    bool operator==(const Pixels&) const = default;
};

// Runs a paint callback into a bitmap of w x h device pixels.
Pixels render(int w, int h, int dpi, const std::function<void(Canvas&)>& paint) {
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    // A negative height makes the bitmap top-down, so row 0 is the top one. At 32 bits a pixel the
    // rows have no padding and can be read as one run of w * h words.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    Canvas c(mem, dpi);
    paint(c);
    // GDI batches drawing calls; without the flush the bits could be read before the last ones
    // have landed.
    GdiFlush();
    Pixels p{w, h, {}};
    const auto* b = static_cast<const std::uint32_t*>(bits);
    // The top byte is masked off because GDI drawing does not keep it meaningful. The pixels are
    // copied here since the memory behind bits goes away with the bitmap.
    for (int i = 0; i < w * h; ++i) p.px.push_back(b[i] & 0xFFFFFF);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return p;
}

// An item whose minimum size the test sets.
struct Sized : ui::Item {
    SIZE min{100, 100};
    SIZE max{INT_MAX, INT_MAX};
    void create(HWND) override {}
    // The DPI argument is ignored: sizes set by a test are device pixels and are not scaled.
    SIZE minimum(int) override { return min; }
    SIZE maximum(int) override { return max; }
    // Each placement is kept, so a test can read the latest with back() or prove that none
    // happened.
    void place(const RECT& r) override { placed.push_back(r); }
    std::vector<RECT> placed;
};

class StudioWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Awareness has to be set before the first window or DPI query of the process; an unaware
        // process is told 96 whatever the display uses.
        SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        ui::initUI();
    }
    // Drains the messages waiting now and returns, where a GetMessage loop would block on an empty
    // queue.
    void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    int dpi = ui::dpiOf(nullptr);
};

// Later tests state device pixels for 144 DPI, such as 132 for a button 88 wide, so a different
// display makes those numbers wrong.
TEST_F(StudioWidgets, RunsAtTheRequestedDpi) { EXPECT_EQ(dpi, 144); }

TEST_F(StudioWidgets, SmoothWheelAddsUpFineDeltas) {
    auto content = ui::vbox();
    auto tall = std::make_shared<Sized>();
    // Far taller than the window, so from position 3000 there is room to scroll both ways without
    // reaching an end.
    tall->min = {200, 6000};
    content->add(tall);
    auto page = ui::container(content, palette::canvas);
    auto scroll = std::make_shared<ui::ScrollView>(page);
    ui::Window w("wheel", scroll, 400, 300);
    // Keeps DestroyWindow from ending the UI, which the following tests in this process still
    // need.
    w.quitOnDestroy = false;
    w.create(nullptr);
    ASSERT_TRUE(scroll->hwnd);
    studioSmoothWheel(scroll->hwnd);
    studioSmoothWheel(scroll->hwnd);  // once only
    scroll->scrollTo(3000);
    // 30 pixels at 144 DPI. A full wheel notch of 120 moves three of these, 90 pixels.
    const int step = ui::scale(20, dpi);  // one base notch
    struct Case {
        short delta;
        // Deltas add up until they reach 120 and the remainder is carried: 200 moves three and
        // leaves 80, so the next 40 completes another notch. Likewise -119 moves nothing and the
        // following -1 moves three down.
        int moved;  // base notches, up positive
    } cases[] = {{40, 0}, {40, 0}, {40, 3}, {-120, -3}, {-60, 0}, {-60, -3}, {200, 3}, {40, 3},
                 {-40, 0}, {100, 0}, {60, 3}, {-360, -9}, {-119, 0}, {-1, -3}};
    int pos = scroll->position();
    for (const Case& c : cases) {
        // The delta is the signed high word of wParam; the cast to WORD keeps its bits for
        // negative values.
        SendMessageW(scroll->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(c.delta)), 0);
        // Turning the wheel up moves the view towards the top, so a positive move lowers the
        // position.
        pos -= c.moved * step;
        EXPECT_EQ(scroll->position(), pos) << "delta " << c.delta;
    }
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, WrapTextHeightsAndTheirCache) {
    auto wrap = makeStudioWrap({"部署时核对实际公网 IP 和国家，匹配后才放行接入的连接。软件安装、系统授权和账号登录需要你自己完成。", palette::muted});
    auto box = ui::vbox();
    box->add(wrap);
    ui::Window w("wrap", box, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    ASSERT_TRUE(wrap->hwnd);
    char cls[64] = {};
    GetClassNameA(wrap->hwnd, cls, sizeof cls);
    EXPECT_STREQ(cls, "Vantor_Studio_WrapText");

    // So wide that the text cannot wrap, which makes this the height of a single line and the unit
    // for the checks below.
    const int one = wrap->HeightForWidth(1 << 30);
    EXPECT_GT(one, 0);
    EXPECT_EQ(wrap->minimum(dpi).cy, one);
    // The text claims almost no width for itself; its real height depends on the width it is given
    // and comes from HeightForWidth.
    EXPECT_EQ(wrap->minimum(dpi).cx, 1);
    int previous = one;
    for (int width = 2000; width >= 40; width -= 40) {
        const int h = wrap->HeightForWidth(width);
        EXPECT_EQ(h % one, 0) << width;
        EXPECT_GE(h, previous) << width;  // narrower never needs fewer lines
        previous = h;
    }
    EXPECT_GT(previous, 3 * one);
    // Asks for 900 different widths, more than the cache may hold, so older entries have to be
    // dropped. The results themselves do not matter here.
    for (int width = 100; width < 1000; ++width) wrap->HeightForWidth(width);
    EXPECT_LE(wrap->cachedHeights(), 513u);
    // Rules out passing the limit above by caching nothing.
    EXPECT_GT(wrap->cachedHeights(), 0u);
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, MinimumTrackSizeIsCachedUntilTheDpiChanges) {
    auto root = std::make_shared<Sized>();
    ui::Window w("minmax", root, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    studioCacheMinMax(w.hwnd);
    // Asks for the limits the way the system does while a window is being sized.
    auto minTrack = [&] {
        MINMAXINFO mmi{};
        SendMessageW(w.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        return mmi.ptMinTrackSize;
    };
    const POINT first = minTrack();
    // Growing the content alone must not change the answer; the cached size stays until a DPI
    // message arrives.
    root->min = {300, 250};
    EXPECT_EQ(minTrack().x, first.x);  // cached
    RECT r;
    GetWindowRect(w.hwnd, &r);
    // Same DPI and current rectangle, so the message changes nothing about the window except that
    // the cached size is dropped.
    SendMessageW(w.hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
    const POINT after = minTrack();
    // The window frame is part of both sizes and cancels out: 300 - 100 is 200, and 250 - 100 is
    // 150.
    EXPECT_EQ(after.x - first.x, 200);
    EXPECT_EQ(after.y - first.y, 150);
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, BackdropComesFromTheNearestColouredContainer) {
    auto label = makeStudioText({.Text = "标签"});
    auto plainBox = ui::vbox();
    plainBox->add(label);
    auto plain = ui::container(plainBox);  // no background of its own
    auto colouredBox = ui::vbox();
    colouredBox->add(plain);
    auto coloured = ui::container(colouredBox, palette::amberTint);
    // Sits in the window's root box with no container around it, so no colour is found on the way
    // up.
    auto loose = makeStudioText({.Text = "窗口上"});
    auto root = ui::vbox();
    root->add(coloured).add(loose);
    ui::Window w("backdrop", root, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    // The search passes the uncoloured container and takes the colour of the one around it.
    EXPECT_EQ(studioBackdrop(*label), palette::amberTint);
    EXPECT_EQ(studioBackdrop(*plain), palette::amberTint);
    EXPECT_EQ(studioBackdrop(*loose), palette::white);  // the top-level window ends the search
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, ButtonsClickOnPressAndReleaseInsideAndOncePerKeyPress) {
    int clicks = 0;
    auto button = makeStudioButton({.Text = "一键部署", .Kind = studioButtonKind::primary, .Icon = "play", .OnClicked = [&] { ++clicks; }});
    auto holderBox = ui::vbox();
    holderBox->add(button);
    // A container of its own, so that a parent can be disabled below while the button's window
    // stays enabled.
    auto holder = ui::container(holderBox);
    ui::Window w("buttons", holder, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    ASSERT_TRUE(button->hwnd);
    ShowWindow(w.hwnd, SW_SHOW);
    pump();
    RECT rc;
    GetClientRect(button->hwnd, &rc);
    const LPARAM inside = MAKELPARAM(rc.right / 2, rc.bottom / 2), outside = MAKELPARAM(rc.right + 5, 2);
    // wParam lists the mouse buttons still held, so the left button's flag is set on the press and
    // gone on the release.
    auto mouse = [&](UINT msg, LPARAM at) { SendMessageW(button->hwnd, msg, msg == WM_LBUTTONUP ? 0 : MK_LBUTTON, at); };
    const LPARAM repeat = 1 | (1L << 30), first = 1;  // the previous-state bit marks a key repeat
    auto key = [&](UINT msg, WPARAM vk, LPARAM lp) { SendMessageW(button->hwnd, msg, vk, lp); };

    // The end of a double-click that closed a dialog lands here: a release alone does nothing.
    mouse(WM_LBUTTONUP, inside);
    EXPECT_EQ(clicks, 0);
    mouse(WM_LBUTTONDOWN, inside);
    // Capture brings the release to the button even when the pointer has left it, which is how a
    // press dragged outside can be cancelled.
    EXPECT_EQ(GetCapture(), button->hwnd);
    EXPECT_EQ(GetFocus(), button->hwnd);
    EXPECT_EQ(clicks, 0);
    mouse(WM_LBUTTONUP, inside);
    EXPECT_EQ(clicks, 1);
    EXPECT_NE(GetCapture(), button->hwnd);
    mouse(WM_LBUTTONDOWN, inside);  // pressed, dragged off and released outside
    mouse(WM_LBUTTONUP, outside);
    EXPECT_EQ(clicks, 1);

    key(WM_KEYDOWN, VK_RETURN, first);
    EXPECT_EQ(clicks, 2);
    // Without the check of the previous-state bit each of these five repeats would click again.
    for (int i = 0; i < 5; ++i) key(WM_KEYDOWN, VK_RETURN, repeat);  // held down
    key(WM_KEYUP, VK_RETURN, first);
    EXPECT_EQ(clicks, 2);
    key(WM_KEYDOWN, VK_SPACE, first);
    key(WM_KEYDOWN, VK_SPACE, repeat);
    EXPECT_EQ(clicks, 2);  // Space acts on release
    key(WM_KEYUP, VK_SPACE, first);
    EXPECT_EQ(clicks, 3);
    key(WM_KEYUP, VK_SPACE, first);  // a release without a press
    key(WM_KEYDOWN, 'A', first);
    EXPECT_EQ(clicks, 3);

    // Sent messages bypass the system's own blocking of input to disabled windows, so the button
    // has to notice the disabled parent itself.
    EnableWindow(holder->hwnd, FALSE);
    mouse(WM_LBUTTONDOWN, inside);
    mouse(WM_LBUTTONUP, inside);
    key(WM_KEYDOWN, VK_RETURN, first);
    EXPECT_EQ(clicks, 3);
    EnableWindow(holder->hwnd, TRUE);
    // Now the button itself is disabled. Space is tried as a full press and release because it
    // would click on the release.
    button->SetEnabled(false);
    key(WM_KEYDOWN, VK_SPACE, first);
    key(WM_KEYUP, VK_SPACE, first);
    EXPECT_EQ(clicks, 3);
    // The painted caption is also the window text, so code that reads window titles finds it.
    wchar_t text[64] = {};
    GetWindowTextW(button->hwnd, text, 64);
    EXPECT_EQ(toUtf8(text), "一键部署");
    DestroyWindow(w.hwnd);
}

namespace {

// Holds one reference to a window's client accessibility object for the life of the wrapper. If
// the object could not be obtained, acc stays null and the getters return an empty string or -1.
struct Accessible {
    IAccessible* acc = nullptr;
    explicit Accessible(HWND h) {
        AccessibleObjectFromWindow(h, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible, reinterpret_cast<void**>(&acc));
    }
    ~Accessible() {
        if (acc) acc->Release();
    }
    static VARIANT self() {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        // CHILDID_SELF asks about the object itself and not one of its children.
        v.lVal = CHILDID_SELF;
        return v;
    }
    // The getter is passed as a member pointer, so name and default action share one place that
    // converts and frees the string. The caller owns the returned BSTR, and SysFreeString accepts
    // null.
    std::string text(HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, BSTR*)) const {
        BSTR b = nullptr;
        std::string out;
        if (acc && SUCCEEDED((acc->*get)(self(), &b)) && b) out = toUtf8(b);
        SysFreeString(b);
        return out;
    }
    std::string name() const { return text(&IAccessible::get_accName); }
    std::string action() const { return text(&IAccessible::get_accDefaultAction); }
    long number(HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, VARIANT*)) const {
        VARIANT v;
        VariantInit(&v);
        // -1 has every bit set, so after a failed state query each flag test reads as true. An
        // EXPECT_FALSE on a flag therefore also requires that the query succeeded.
        return acc && SUCCEEDED((acc->*get)(self(), &v)) && v.vt == VT_I4 ? v.lVal : -1;
    }
    long role() const { return number(&IAccessible::get_accRole); }
    long state() const { return number(&IAccessible::get_accState); }
};

}  // namespace

TEST_F(StudioWidgets, PaintedControlsAndStockControlsHaveAccessibleObjects) {
    int clicks = 0;
    auto nav = makeStudioButton({.Text = "运行监测", .Kind = studioButtonKind::nav, .Icon = "pulse", .OnClicked = [&] { ++clicks; }});
    auto label = makeStudioText({.Text = "分流已应用"});
    auto edit = std::make_shared<ui::LineEdit>("203.0.113.8");
    auto check = std::make_shared<ui::CheckBox>("启用中继");
    auto combo = std::make_shared<ui::ComboBox>(std::vector<std::string>{"SOCKS5", "HTTP"}, false);
    auto inner = ui::vbox();
    inner->add(nav).add(label);
    auto holder = ui::container(inner);
    auto country = std::make_shared<ui::LineEdit>("US");
    auto mode = std::make_shared<ui::ComboBox>(std::vector<std::string>{"透明模式"}, false);
    auto root = ui::vbox();
    root->add(holder).add(edit).add(check).add(combo).add(studioInput("国家代码", country)).add(studioComboInput("部署模式", mode));
    ui::Window w("access", root, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    ShowWindow(w.hwnd, SW_SHOW);
    pump();
    ui::setAccessibleName(edit->hwnd, "预期公网 IP");
    // Differs from the box's own caption, so the check below shows that the assigned name wins
    // over the window text.
    ui::setAccessibleName(check->hwnd, "启用中继（先经已有代理）");
    combo->setAccessibleName("协议");

    {
        Accessible a(nav->hwnd);
        ASSERT_TRUE(a.acc);
        EXPECT_EQ(a.name(), "运行监测");
        EXPECT_EQ(a.role(), ROLE_SYSTEM_PUSHBUTTON);
        EXPECT_EQ(a.action(), "按下");
        EXPECT_FALSE(a.state() & STATE_SYSTEM_SELECTED);
        EXPECT_FALSE(a.state() & STATE_SYSTEM_UNAVAILABLE);
        EXPECT_TRUE(a.state() & STATE_SYSTEM_FOCUSABLE);
        nav->SetSelected(true);
        // Read through the object obtained before the change, so the state has to be looked up on
        // each query and not stored at creation.
        EXPECT_TRUE(a.state() & STATE_SYSTEM_SELECTED);
        EnableWindow(holder->hwnd, FALSE);  // the container, not the button
        EXPECT_TRUE(a.state() & STATE_SYSTEM_UNAVAILABLE);
        // The call may either fail or succeed without effect. The comma expression empties the
        // queue first, so a click that was merely posted would still be counted.
        EXPECT_FALSE(SUCCEEDED(a.acc->accDoDefaultAction(Accessible::self())) && (pump(), clicks > 0));
        EnableWindow(holder->hwnd, TRUE);
        EXPECT_EQ(a.acc->accDoDefaultAction(Accessible::self()), S_OK);
        // The click may arrive through the message queue, so it is drained before counting.
        pump();
        EXPECT_EQ(clicks, 1);
    }
    {
        Accessible a(label->hwnd);
        EXPECT_EQ(a.name(), "分流已应用");
        EXPECT_EQ(a.role(), ROLE_SYSTEM_STATICTEXT);
        label->SetText("出口已验证");
        // Asks with a fresh object after the change; the new text has to be visible to a client
        // that connects later.
        EXPECT_EQ(Accessible(label->hwnd).name(), "出口已验证");
    }
    // Stock controls keep their role and content; the name is the label's.
    EXPECT_EQ(Accessible(edit->hwnd).name(), "预期公网 IP");
    EXPECT_EQ(Accessible(edit->hwnd).role(), ROLE_SYSTEM_TEXT);
    EXPECT_EQ(edit->text(), "203.0.113.8");
    EXPECT_EQ(Accessible(check->hwnd).name(), "启用中继（先经已有代理）");
    EXPECT_EQ(Accessible(check->hwnd).role(), ROLE_SYSTEM_CHECKBUTTON);
    EXPECT_FALSE(Accessible(check->hwnd).state() & STATE_SYSTEM_CHECKED);
    // The state follows the control's real check mark, not a value noted when the name was
    // assigned.
    check->setChecked(true);
    EXPECT_TRUE(Accessible(check->hwnd).state() & STATE_SYSTEM_CHECKED);
    EXPECT_EQ(Accessible(combo->hwnd).role(), ROLE_SYSTEM_COMBOBOX);
    EXPECT_EQ(Accessible(combo->hwnd).name(), "协议");
    EXPECT_EQ(Accessible(country->hwnd).name(), "国家代码");  // labelled fields take their label
    EXPECT_EQ(Accessible(mode->hwnd).name(), "部署模式");
    // An object a client still holds outlives the window without calling into the widget.
    Accessible held(nav->hwnd);
    DestroyWindow(w.hwnd);
    nav.reset();
    // The button was selected when its window went, so a clear bit shows the object no longer
    // reads the widget. The query must still succeed, as -1 would set the bit.
    EXPECT_FALSE(held.state() & STATE_SYSTEM_SELECTED);
    EXPECT_NE(held.acc->accDoDefaultAction(Accessible::self()), S_OK);
    // Would deliver a click posted by the refused action; the count has to stay at 1.
    pump();
    EXPECT_EQ(clicks, 1);
}

TEST_F(StudioWidgets, SizesFromTheEstimate) {
    struct Case {
        const char* what;
        ui::WidgetPtr widget;
        // Sizes are independent of DPI and are set without creating a window. Equal minimum and
        // maximum widths fix a widget's width, INT_MAX lets it stretch, and the height is fixed in
        // each case. A given width of 120 replaces the 88 that the same caption gets by default.
        int minW, maxW, h;
    } cases[] = {
        {"primary with icon", makeStudioButton({.Text = "一键部署", .Kind = studioButtonKind::primary, .Icon = "play"}), 114, 114, 34},
        {"default without icon has a floor", makeStudioButton({.Text = "取消"}), 88, 88, 34},
        {"soft with icon", makeStudioButton({.Text = "前往连接配置", .Kind = studioButtonKind::soft, .Icon = "arrow"}), 135, 135, 34},
        {"nav fills the sidebar", makeStudioButton({.Text = "运行监测", .Kind = studioButtonKind::nav, .Icon = "pulse"}), 110, INT_MAX, 38},
        {"given width", makeStudioButton({.Text = "取消", .Width = 120}), 120, 120, 34},
        {"bold label", makeStudioText({.Text = "分流已应用", .Points = 15, .Bold = true}), 117, 117, 36},
        {"stretching label", makeStudioText({.Text = "IP", .Points = 9, .Stretch = true}), 24, INT_MAX, 24},
        {"tag", studioTag("已放行", palette::green, palette::greenTint), 54, 54, 22},
        {"badge", studioBadge(3), 26, 26, 26},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.widget->minW, c.minW) << c.what;
        EXPECT_EQ(c.widget->maxW, c.maxW) << c.what;
        EXPECT_EQ(c.widget->minH, c.h) << c.what;
        EXPECT_EQ(c.widget->maxH, c.h) << c.what;
    }
}

TEST_F(StudioWidgets, UnknownButtonKindsPaintLikeTheDefault) {
    // A value outside the enum, which must fall through to the default look.
    auto other = makeStudioButton({.Text = "导出报告", .Kind = studioButtonKind{99}, .Icon = "download"});
    auto plain = makeStudioButton({.Text = "导出报告", .Icon = "download"});
    auto soft = makeStudioButton({.Text = "导出报告", .Kind = studioButtonKind::soft, .Icon = "download"});
    auto row = ui::hbox(8);
    row->add(other).add(plain).add(soft);
    ui::Window w("kinds", row, 500, 200);
    w.quitOnDestroy = false;
    w.create(nullptr);
    // Takes the keyboard focus away from all three buttons, so a focus frame cannot make the
    // pictures differ.
    SetFocus(nullptr);
    auto shot = [&](studioButton& b) {
        // Each button is painted at the same 120 by 34, whatever its own width, so the bitmaps can
        // be compared directly: 180 by 51 pixels at 144 DPI.
        return render(ui::scale(120, dpi), ui::scale(34, dpi), dpi, [&](Canvas& c) { b.paint(c, 120, 34); });
    };
    EXPECT_EQ(shot(*other), shot(*plain));
    // Shows that the comparison can tell kinds apart; otherwise two blank pictures would pass the
    // check above.
    EXPECT_NE(shot(*soft), shot(*plain));
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, IconsAreCentredInTheirRectangle) {
    // 16 DIP at 144 DPI is 24 pixels; centred in (10, 10, 20, 20) it starts at pixel 18.
    const Pixels p = render(64, 64, 144, [](Canvas& c) {
        // A plain white ground, so a pixel that is no longer white must have been touched by the
        // icon.
        studioFill(c, palette::white, 0, 0, 64, 64, 0);
        studioIcon(c, "stop", 16, palette::night, 10, 10, 20, 20);
    });
    const studioicon::Image ref = studioicon::Render("stop", 24, 0, 0, 0, 255);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // The range checks come first and keep the lookup within the 24 by 24 reference image.
            // Partly covered edge pixels count as part of the glyph.
            const bool inGlyph = x >= 18 && y >= 18 && x < 42 && y < 42 && ref.at(x - 18, y - 18)[3] > 0;
            EXPECT_EQ(p.px[static_cast<std::size_t>(y * 64 + x)] != 0xFFFFFF, inGlyph) << x << "," << y;
        }
}

TEST_F(StudioWidgets, RoundedFillsKeepTheirCornersClear) {
    // A 40 x 20 DIP box with radius 20 (corners curve by 10) at 144 DPI: 60 x 30 pixels.
    const Pixels p = render(80, 40, 144, [](Canvas& c) {
        studioFill(c, palette::white, 0, 0, 80, 40, 0);
        studioFill(c, palette::mint, 0, 0, 40, 20, 20);
    });
    auto at = [&](int x, int y) { return p.px[static_cast<std::size_t>(y * 80 + x)]; };
    // Written as 0xRRGGBB to match what render returns, not in COLORREF order.
    const std::uint32_t mint = 0x5EDCAA, white = 0xFFFFFF;
    EXPECT_EQ(at(30, 15), mint);
    EXPECT_EQ(at(30, 0), mint);  // straight edges are solid
    EXPECT_EQ(at(1, 15), mint);
    EXPECT_EQ(at(0, 0), white);  // outside the curve
    EXPECT_EQ(at(59, 29), white);
    EXPECT_EQ(at(60, 15), white);  // right edge exclusive
    // The corner radius is 15 pixels around (15, 15). The centre of this pixel is about 14.85
    // away, so the curve runs through it.
    const std::uint32_t edge = at(4, 4);  // on the curve: blended
    EXPECT_NE(edge, mint);
    EXPECT_NE(edge, white);
}

TEST_F(StudioWidgets, RootLayoutPlacesSidebarBodyAndBar) {
    auto side = std::make_shared<Sized>(), body = std::make_shared<Sized>(), bar = std::make_shared<Sized>();
    studioRootLayout three({side, body, bar});
    // place takes no DPI, so the layout has to be told before it is placed.
    three.dpiChanged(144);
    three.place({0, 0, 1800, 1000});
    // The sidebar is 232 DIP wide, 348 pixels at 144 DPI and 290 at 120. The bar is 40 DIP high,
    // 60 pixels here, and starts beside the sidebar, not under it.
    EXPECT_EQ(side->placed.back(), (RECT{0, 0, 348, 1000}));
    EXPECT_EQ(body->placed.back(), (RECT{348, 0, 1800, 940}));
    EXPECT_EQ(bar->placed.back(), (RECT{348, 940, 1800, 1000}));
    // 1000 by 640 DIP at 144 DPI, well above the 100 pixels each item asks for.
    EXPECT_EQ(three.minimum(144).cx, 1500);
    EXPECT_EQ(three.minimum(144).cy, 960);
    // Without a bar the body gets the full height. The same items are used again, so back() reads
    // the newest rectangle.
    studioRootLayout two({side, body});
    two.dpiChanged(120);
    two.place({0, 0, 1300, 800});
    EXPECT_EQ(side->placed.back(), (RECT{0, 0, 290, 800}));
    EXPECT_EQ(body->placed.back(), (RECT{290, 0, 1300, 800}));
    auto lone = std::make_shared<Sized>();
    studioRootLayout one({lone});
    one.place({0, 0, 100, 100});
    // One item is not enough for this layout, and place leaves it alone instead of reaching for a
    // missing body.
    EXPECT_TRUE(lone->placed.empty());
}

TEST_F(StudioWidgets, FlatControlsLoseTheirEdges) {
    auto edit = std::make_shared<ui::LineEdit>("x");
    auto box = ui::vbox();
    box->add(edit);
    ui::Window w("edges", box, 300, 100);
    w.quitOnDestroy = false;
    w.create(nullptr);
    // Adds both kinds of edge by hand, so the removal has something to clear whatever styles the
    // control was created with.
    SetWindowLongPtrW(edit->hwnd, GWL_EXSTYLE, GetWindowLongPtrW(edit->hwnd, GWL_EXSTYLE) | WS_EX_CLIENTEDGE);
    SetWindowLongPtrW(edit->hwnd, GWL_STYLE, GetWindowLongPtrW(edit->hwnd, GWL_STYLE) | WS_BORDER);
    studioRemoveEdge(edit->hwnd);
    EXPECT_EQ(GetWindowLongPtrW(edit->hwnd, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);
    EXPECT_EQ(GetWindowLongPtrW(edit->hwnd, GWL_STYLE) & WS_BORDER, 0);
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, PostedWorkRunsOnTheUiThread) {
    const DWORD ui = GetCurrentThreadId();
    DWORD ranOn = 0;
    // The returned true means the work was accepted, not that it has run.
    std::thread t([&] { EXPECT_TRUE(ui::postToUI([&] { ranOn = GetCurrentThreadId(); })); });
    // Joined before pumping, so the work is already queued. Had it run on the worker, ranOn would
    // hold that thread's id and the last check would fail.
    t.join();
    // Waits for about a second at the longest, so lost work fails the test instead of hanging it.
    for (int i = 0; i < 100 && !ranOn; ++i) {
        pump();
        Sleep(10);
    }
    EXPECT_EQ(ranOn, ui);
}

TEST_F(StudioWidgets, VerticalBoxHandsOnRoomAnItemAtItsMaximumCannotTake) {
    auto capped = std::make_shared<Sized>(), open = std::make_shared<Sized>();
    capped->min = open->min = {100, 20};
    capped->max = {INT_MAX, 50};
    auto column = ui::vbox(10);
    column->add(capped, 1).add(open, 1);
    // At 96 DPI the spacing of 10 is 10 pixels.
    column->dpiChanged(96);
    // 310 less the spacing leaves 300, or 150 each. The capped item stops at 50 and the other
    // takes the remaining 250, from 60 to 310.
    column->place({0, 0, 100, 310});
    EXPECT_EQ(capped->placed.back(), (RECT{0, 0, 100, 50}));
    EXPECT_EQ(open->placed.back(), (RECT{0, 60, 100, 310}));  // all the rest, not half of it
    auto row = ui::hbox(10);
    auto narrow = std::make_shared<Sized>(), wide = std::make_shared<Sized>();
    narrow->max = {120, INT_MAX};
    row->add(narrow, 1).add(wide, 1);
    row->dpiChanged(96);
    // The same across: 500 to share, the narrow item stops at 120, and the wide one runs from 130
    // to 510.
    row->place({0, 0, 510, 100});
    EXPECT_EQ(narrow->placed.back().right, 120);
    EXPECT_EQ(wide->placed.back(), (RECT{130, 0, 510, 100}));
}

TEST_F(StudioWidgets, TheLoopWalksControlsWithTabShowsFocusCuesAndActsOnEnter) {
    std::vector<int> clicks(3, 0);
    std::vector<std::shared_ptr<studioButton>> buttons;
    auto column = ui::vbox(8);
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value, because the loop variable is gone by the time a button
        // is clicked.
        buttons.push_back(makeStudioButton({.Text = "按钮 " + std::to_string(i), .OnClicked = [&clicks, i] { ++clicks[i]; }}));
    }
    auto edit = std::make_shared<ui::LineEdit>("x");
    auto inner = ui::vbox(8);
    inner->add(buttons[1]).add(edit);
    column->add(buttons[0]).add(ui::container(inner)).add(buttons[2]);  // a nested container keeps reading order
    ui::Window w("keys", column, 400, 300);
    // quitOnDestroy keeps its default here, so destroying the window is what ends runLoop below.
    w.create(nullptr);
    ShowWindow(w.hwnd, SW_SHOW);
    SetForegroundWindow(w.hwnd);
    pump();
    SetFocus(buttons[0]->hwnd);
    EXPECT_FALSE(studioFocusCues(buttons[0]->hwnd));  // hidden until the keyboard is used
    std::vector<HWND> order;
    // Walks the tab order until it returns to the first button. The limit of 8 stops the walk if
    // the order should form a cycle that leaves that button out.
    for (HWND h = buttons[0]->hwnd, next; (next = GetNextDlgTabItem(w.hwnd, h, FALSE)) && next != buttons[0]->hwnd && order.size() < 8; h = next)
        order.push_back(next);
    EXPECT_EQ(order, (std::vector<HWND>{buttons[1]->hwnd, edit->hwnd, buttons[2]->hwnd}));

    // Posted, not sent: the message loop handles Tab as it takes messages from the queue, and a
    // sent message would go straight to the button.
    PostMessageW(buttons[0]->hwnd, WM_KEYDOWN, VK_TAB, 1);
    PostMessageW(buttons[0]->hwnd, WM_KEYUP, VK_TAB, 1 | (1u << 30) | (1u << 31));
    bool sentEnter = false, cuesAfterTab = false;
    // Enter and Space go to whatever has the focus after the Tab; then the loop ends.
    ui::postToUI([&] {
        // Queued behind the Tab, so by now the focus has moved from the first button to the
        // second.
        HWND f = GetFocus();
        cuesAfterTab = studioFocusCues(f);
        PostMessageW(f, WM_KEYDOWN, VK_RETURN, 1);
        PostMessageW(f, WM_KEYUP, VK_RETURN, 1 | (1u << 30) | (1u << 31));
        PostMessageW(f, WM_KEYDOWN, VK_SPACE, 1);
        // A real Space press also produces a character message; it must not add a click of its
        // own.
        PostMessageW(f, WM_CHAR, L' ', 1);
        PostMessageW(f, WM_KEYUP, VK_SPACE, 1 | (1u << 30) | (1u << 31));
        sentEnter = true;
        // Posted from inside the callback, so it lands behind the key messages and the window
        // survives until they are handled.
        ui::postToUI([&] { DestroyWindow(w.hwnd); });
    });
    ui::runLoop(w);
    EXPECT_TRUE(sentEnter);
    EXPECT_TRUE(cuesAfterTab);
    EXPECT_EQ(clicks, (std::vector<int>{0, 2, 0}));  // Enter, then Space
    EXPECT_FALSE(ui::postToUI([] {}));  // the loop has ended: the UI is gone
    // Starts the UI again for the tests that follow in this process.
    ui::initUI();
}

TEST_F(StudioWidgets, PostedWorkIsDroppedOnceTheUiIsGone) {
    bool ran = false;
    std::thread([&] { EXPECT_TRUE(ui::postToUI([&] { ran = true; })); }).join();
    // The work is already queued but not yet run. Ending the UI has to drop it, so the pump below
    // finds nothing to call.
    ui::endUI();
    pump();
    EXPECT_FALSE(ran);
    bool refused = true;
    // The join makes the worker's result visible here before it is checked.
    std::thread([&] { refused = !ui::postToUI([&] { ran = true; }); }).join();
    EXPECT_TRUE(refused);
    pump();
    EXPECT_FALSE(ran);
    // Starting again must accept and run new work, and it also restores the UI for later tests.
    ui::initUI();
    std::thread([&] { EXPECT_TRUE(ui::postToUI([&] { ran = true; })); }).join();
    pump();
    EXPECT_TRUE(ran);
}

TEST_F(StudioWidgets, FocusComesBackOnActivationAndIsScrolledIntoView) {
    auto content = ui::vbox(8);
    auto top = makeStudioButton({.Text = "上"});
    auto tall = std::make_shared<Sized>();
    // Pushes the bottom button far below the visible part of a window 300 high.
    tall->min = {200, 3000};
    auto bottom = makeStudioButton({.Text = "下"});
    content->add(top).add(tall).add(bottom);
    auto scroll = std::make_shared<ui::ScrollView>(ui::container(content, palette::canvas));
    ui::Window w("focus", scroll, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    ShowWindow(w.hwnd, SW_SHOW);
    pump();
    SetFocus(bottom->hwnd);
    ui::Window::revealInScrollViews(bottom->hwnd);
    // Both rectangles are in screen coordinates, so they can be compared without converting.
    RECT b, v;
    GetWindowRect(bottom->hwnd, &b);
    GetWindowRect(scroll->hwnd, &v);
    EXPECT_GT(scroll->position(), 0);
    EXPECT_GE(b.top, v.top);
    EXPECT_LE(b.bottom, v.bottom);

    // Losing activation is the moment to remember the focused control. The messages are sent by
    // hand, so the test does not depend on the desktop really switching windows.
    SendMessageW(w.hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
    SetFocus(w.hwnd);  // a message box or another program took it
    SendMessageW(w.hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(GetFocus(), bottom->hwnd);
    // Revealing also has to scroll back up, all the way for the first item.
    ui::Window::revealInScrollViews(top->hwnd);
    EXPECT_EQ(scroll->position(), 0);
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, WindowIconHasStraightAlphaAndAMask) {
    HICON icon = makeStudioIcon();
    ASSERT_TRUE(icon);
    ICONINFO ii{};
    // GetIconInfo hands out copies of both bitmaps, which the caller has to delete; destroying the
    // icon does not free them.
    ASSERT_TRUE(GetIconInfo(icon, &ii));
    HDC dc = GetDC(nullptr);
    auto bits = [&](HBITMAP bmp, int bpp) {
        BITMAPINFO bi{};
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 64, -64, 1, static_cast<WORD>(bpp), BI_RGB, 0, 0, 0, 0, 0};
        std::vector<std::uint32_t> px(64 * 64);
        if (bpp == 1) {
            // At one bit a pixel a row of 64 takes 8 bytes, already a multiple of the four bytes
            // that DIB rows are padded to.
            std::vector<std::uint8_t> raw(64 * 8 + 64 * 8);
            // For a 1-bit image GetDIBits also writes a colour table of two entries. BITMAPINFO
            // has room for one, so the header gets a larger struct.
            struct {
                BITMAPINFOHEADER h;
                RGBQUAD c[2];
            } mono{bi.bmiHeader, {}};
            GetDIBits(dc, bmp, 0, 64, raw.data(), reinterpret_cast<BITMAPINFO*>(&mono), DIB_RGB_COLORS);
            // The highest bit of each byte is the leftmost pixel: x = 0 shifts by 7, x = 7 by 0.
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) px[static_cast<std::size_t>(y * 64 + x)] = (raw[static_cast<std::size_t>(y * 8 + x / 8)] >> (7 - x % 8)) & 1;
        } else {
            GetDIBits(dc, bmp, 0, 64, px.data(), &bi, DIB_RGB_COLORS);
        }
        return px;
    };
    const auto mask = bits(ii.hbmMask, 1), colour = bits(ii.hbmColor, 32);
    ReleaseDC(nullptr, dc);
    const studioicon::Image tile = studioicon::Tile(64, 0x5E, 0xDC, 0xAA, 255, 0x0C, 0x18, 0x1C, 255);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const std::uint8_t* t = tile.at(x, y);
            const std::uint32_t c = colour[static_cast<std::size_t>(y * 64 + x)];
            // A mask bit of 1 leaves the screen showing through, so it is set exactly where the
            // tile has no coverage at all.
            EXPECT_EQ(mask[static_cast<std::size_t>(y * 64 + x)], t[3] ? 0u : 1u) << x << "," << y;
            if (t[3]) {
                // Straight alpha: the channels are the tile's own, not scaled by coverage.
                EXPECT_EQ(c >> 24, t[3]) << x << "," << y;
                // The icon's word is 0xAARRGGBB, while the tile stores red, green, blue and alpha
                // as separate bytes in that order.
                EXPECT_EQ((c >> 16) & 0xFF, t[0]) << x << "," << y;
                EXPECT_EQ(c & 0xFF, t[2]) << x << "," << y;
            }
        }
    // Needed for the loop above to prove anything: at full coverage, straight and premultiplied
    // colours are the same.
    EXPECT_LT(tile.at(1, 32)[3], 255);  // an edge pixel, partly covered
    DeleteObject(ii.hbmMask);
    DeleteObject(ii.hbmColor);
    DestroyIcon(icon);
}

TEST_F(StudioWidgets, DpiChangeLaysTheWindowOutAgainWithFontsForTheNewDpi) {
    auto button = makeStudioButton({.Text = "取消"});  // 88 wide at any DPI
    auto edit = std::make_shared<ui::LineEdit>("x");
    auto wrap = makeStudioWrap({"部署时核对实际公网 IP 和国家。", palette::muted});
    auto column = ui::vbox(8);
    column->add(button).add(edit).add(wrap);
    ui::Window w("dpi", column, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    ShowWindow(w.hwnd, SW_SHOW);
    pump();
    auto width = [](HWND h) {
        RECT r;
        GetWindowRect(h, &r);
        return r.right - r.left;
    };
    // Asks the control itself for its font, so the test sees what the edit box really uses. A
    // negative lfHeight gives the character height without internal leading.
    auto fontHeight = [&] {
        LOGFONTW lf{};
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(edit->hwnd, WM_GETFONT, 0, 0)), sizeof lf, &lf);
        return lf.lfHeight;
    };
    EXPECT_EQ(width(button->hwnd), 132);
    // 10 points are 20 pixels at 144 DPI and, rounded, 13 at 96.
    EXPECT_EQ(fontHeight(), -MulDiv(10, 144, 72));
    const int lineAt144 = wrap->HeightForWidth(1 << 30);
    RECT suggested{10, 10, 10 + 500, 10 + 400};
    // Sent by hand, so the system does not move the window; it has to adopt the suggested 500 by
    // 400 itself.
    SendMessageW(w.hwnd, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(w.layoutDpi(), 96);
    RECT now;
    GetWindowRect(w.hwnd, &now);
    EXPECT_EQ(now.right - now.left, 500);
    EXPECT_EQ(now.bottom - now.top, 400);
    EXPECT_EQ(width(button->hwnd), 88);
    EXPECT_EQ(fontHeight(), -MulDiv(10, 96, 72));
    // Also shows that line heights cached for 144 DPI are not reused after the change.
    EXPECT_LT(wrap->HeightForWidth(1 << 30), lineAt144);
    DestroyWindow(w.hwnd);
}

// Live GDI objects of this process, counted as the console driver counts them (Wine's
// GetGuiResources answers 0; its handle table is read instead).
int gdiObjects() { return static_cast<int>(studiotest::guiObjects().gdi); }

TEST_F(StudioWidgets, RepaintsAndRelayoutsCreateNoLastingObjects) {
    // Without usable counts the comparisons below would mean nothing, so the test is skipped
    // before it creates a window.
    if (gdiObjects() <= 0) GTEST_SKIP() << "no object counts on this system";
    auto content = ui::vbox(8);
    for (int i = 0; i < 6; ++i) {
        content->add(makeStudioButton({.Text = "按钮", .Kind = studioButtonKind::primary, .Icon = "play"}));
        content->add(makeStudioWrap({"部署时核对实际公网 IP 和国家。", palette::muted}));
        content->add(studioTag("已放行", palette::green, palette::greenTint));
        content->add(studioInput("预期公网 IP", std::make_shared<ui::LineEdit>("203.0.113.8")));
    }
    ui::Window w("objects", ui::container(content, palette::canvas), 600, 900);
    w.quitOnDestroy = false;
    w.create(nullptr);
    ShowWindow(w.hwnd, SW_SHOW);
    // One round lays out again, repaints every child at once and handles what that queued.
    // RDW_UPDATENOW makes the painting happen inside the call.
    auto round = [&] {
        w.relayout();
        RedrawWindow(w.hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        pump();
    };
    // Warm-up: objects that are created once and kept are already part of the baseline taken next.
    for (int i = 0; i < 10; ++i) round();
    const int gdi = gdiObjects();
    const DWORD user = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    HBRUSH probe = CreateSolidBrush(RGB(1, 2, 3));  // the count sees one more object
    EXPECT_EQ(gdiObjects(), gdi + 1);
    DeleteObject(probe);
    for (int i = 0; i < 40; ++i) round();
    // One object lost per round would add 40, so the allowance of two absorbs noise without hiding
    // a leak.
    EXPECT_LE(gdiObjects(), gdi + 2);
    EXPECT_LE(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), user + 2);
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, HighContrastPaintsInSystemColours) {
    HIGHCONTRASTW before{sizeof before, 0, nullptr};
    // Saved so that the system-wide setting can be put back at the end.
    SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof before, &before, 0);
    HIGHCONTRASTW on{sizeof on, HCF_HIGHCONTRASTON, nullptr};
    // The last argument is 0, so the change is neither stored in the profile nor announced. The
    // test therefore sends the window the change messages itself.
    if (!SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof on, &on, 0)) GTEST_SKIP() << "high contrast cannot be switched here";
    auto button = makeStudioButton({.Text = "一键部署", .Kind = studioButtonKind::primary});
    auto column = ui::vbox();
    column->add(button);
    ui::Window w("contrast", column, 300, 100);
    w.quitOnDestroy = false;
    w.create(nullptr);
    // Paints the button afresh and reads a pixel 10 DIP from its left edge at half height, which
    // lies in the fill.
    auto fillAt = [&] {
        return render(ui::scale(120, dpi), ui::scale(34, dpi), dpi, [&](Canvas& c) { button->paint(c, 120, 34); })
            .px[static_cast<std::size_t>(ui::scale(17, dpi) * ui::scale(120, dpi) + ui::scale(10, dpi))];
    };
    // COLORREF keeps red in the lowest byte and the rendered pixels keep blue there, so the
    // channels are swapped before comparing.
    auto rgbOf = [](COLORREF c) { return static_cast<std::uint32_t>((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c)); };
    SendMessageW(w.hwnd, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
    EXPECT_TRUE(ui::highContrast());
    EXPECT_EQ(fillAt(), rgbOf(GetSysColor(COLOR_HIGHLIGHT)));
    EXPECT_EQ(ui::themed(palette::canvas, colourUse::fill), GetSysColor(COLOR_WINDOW));
    // The checks since the switch are all non-fatal, so the user's setting is restored even when
    // one of them fails.
    SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof before, &before, 0);
    SendMessageW(w.hwnd, WM_THEMECHANGED, 0, 0);
    EXPECT_FALSE(ui::highContrast());
    // The same button is mint again without being rebuilt, so its colours are chosen when it
    // paints.
    EXPECT_EQ(fillAt(), 0x5EDCAAu);
    DestroyWindow(w.hwnd);
}

}  // namespace
