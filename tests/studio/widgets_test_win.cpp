// The studio widgets in real windows (Wine on a private display at 144 DPI).
#include "studio/drawings_win.hpp"
#include "studio/widgets_win.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace vantor;
using namespace vantor::studio;

static bool operator==(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

namespace {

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
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    Canvas c(mem, dpi);
    paint(c);
    GdiFlush();
    Pixels p{w, h, {}};
    const auto* b = static_cast<const std::uint32_t*>(bits);
    for (int i = 0; i < w * h; ++i) p.px.push_back(b[i] & 0xFFFFFF);
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return p;
}

// An item whose minimum size the test sets.
struct Sized : ui::Item {
    SIZE min{100, 100};
    void create(HWND) override {}
    SIZE minimum(int) override { return min; }
    void place(const RECT& r) override { placed.push_back(r); }
    std::vector<RECT> placed;
};

class StudioWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        ui::initUI();
    }
    void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    int dpi = ui::dpiOf(nullptr);
};

TEST_F(StudioWidgets, RunsAtTheRequestedDpi) { EXPECT_EQ(dpi, 144); }

TEST_F(StudioWidgets, SmoothWheelAddsUpFineDeltas) {
    auto content = ui::vbox();
    auto tall = std::make_shared<Sized>();
    tall->min = {200, 6000};
    content->add(tall);
    auto page = ui::container(content, palette::canvas);
    auto scroll = std::make_shared<ui::ScrollView>(page);
    ui::Window w("wheel", scroll, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    ASSERT_TRUE(scroll->hwnd);
    studioSmoothWheel(scroll->hwnd);
    studioSmoothWheel(scroll->hwnd);  // once only
    scroll->scrollTo(3000);
    const int step = ui::scale(20, dpi);  // one base notch
    struct Case {
        short delta;
        int moved;  // base notches, up positive
    } cases[] = {{40, 0}, {40, 0}, {40, 3}, {-120, -3}, {-60, 0}, {-60, -3}, {200, 3}, {40, 3},
                 {-40, 0}, {100, 0}, {60, 3}, {-360, -9}, {-119, 0}, {-1, -3}};
    int pos = scroll->position();
    for (const Case& c : cases) {
        SendMessageW(scroll->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(c.delta)), 0);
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

    const int one = wrap->HeightForWidth(1 << 30);
    EXPECT_GT(one, 0);
    EXPECT_EQ(wrap->minimum(dpi).cy, one);
    EXPECT_EQ(wrap->minimum(dpi).cx, 1);
    int previous = one;
    for (int width = 2000; width >= 40; width -= 40) {
        const int h = wrap->HeightForWidth(width);
        EXPECT_EQ(h % one, 0) << width;
        EXPECT_GE(h, previous) << width;  // narrower never needs fewer lines
        previous = h;
    }
    EXPECT_GT(previous, 3 * one);
    for (int width = 100; width < 1000; ++width) wrap->HeightForWidth(width);
    EXPECT_LE(wrap->cachedHeights(), 513u);
    EXPECT_GT(wrap->cachedHeights(), 0u);
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, MinimumTrackSizeIsCachedUntilTheDpiChanges) {
    auto root = std::make_shared<Sized>();
    ui::Window w("minmax", root, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    studioCacheMinMax(w.hwnd);
    auto minTrack = [&] {
        MINMAXINFO mmi{};
        SendMessageW(w.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        return mmi.ptMinTrackSize;
    };
    const POINT first = minTrack();
    root->min = {300, 250};
    EXPECT_EQ(minTrack().x, first.x);  // cached
    RECT r;
    GetWindowRect(w.hwnd, &r);
    SendMessageW(w.hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
    const POINT after = minTrack();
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
    auto loose = makeStudioText({.Text = "窗口上"});
    auto root = ui::vbox();
    root->add(coloured).add(loose);
    ui::Window w("backdrop", root, 400, 300);
    w.quitOnDestroy = false;
    w.create(nullptr);
    EXPECT_EQ(studioBackdrop(*label), palette::amberTint);
    EXPECT_EQ(studioBackdrop(*plain), palette::amberTint);
    EXPECT_EQ(studioBackdrop(*loose), palette::white);  // the top-level window ends the search
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, ButtonsClickOnlyWhileTheyAndTheirParentsAreEnabled) {
    int clicks = 0;
    auto button = makeStudioButton({.Text = "一键部署", .Kind = studioButtonKind::primary, .Icon = "play", .OnClicked = [&] { ++clicks; }});
    auto holderBox = ui::vbox();
    holderBox->add(button);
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
    SendMessageW(button->hwnd, WM_LBUTTONUP, 0, inside);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(GetFocus(), button->hwnd);
    SendMessageW(button->hwnd, WM_LBUTTONUP, 0, outside);
    EXPECT_EQ(clicks, 1);
    SendMessageW(button->hwnd, WM_KEYDOWN, VK_SPACE, 0);
    SendMessageW(button->hwnd, WM_KEYDOWN, VK_RETURN, 0);
    SendMessageW(button->hwnd, WM_KEYDOWN, 'A', 0);
    EXPECT_EQ(clicks, 3);
    EnableWindow(holder->hwnd, FALSE);
    SendMessageW(button->hwnd, WM_LBUTTONUP, 0, inside);
    SendMessageW(button->hwnd, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(clicks, 3);
    EnableWindow(holder->hwnd, TRUE);
    button->SetEnabled(false);
    SendMessageW(button->hwnd, WM_KEYDOWN, VK_SPACE, 0);
    EXPECT_EQ(clicks, 3);
    wchar_t text[64] = {};
    GetWindowTextW(button->hwnd, text, 64);
    EXPECT_EQ(toUtf8(text), "一键部署");  // the accessible name
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, SizesFromTheEstimate) {
    struct Case {
        const char* what;
        ui::WidgetPtr widget;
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
    auto other = makeStudioButton({.Text = "导出报告", .Kind = studioButtonKind{99}, .Icon = "download"});
    auto plain = makeStudioButton({.Text = "导出报告", .Icon = "download"});
    auto soft = makeStudioButton({.Text = "导出报告", .Kind = studioButtonKind::soft, .Icon = "download"});
    auto row = ui::hbox(8);
    row->add(other).add(plain).add(soft);
    ui::Window w("kinds", row, 500, 200);
    w.quitOnDestroy = false;
    w.create(nullptr);
    SetFocus(nullptr);
    auto shot = [&](studioButton& b) {
        return render(ui::scale(120, dpi), ui::scale(34, dpi), dpi, [&](Canvas& c) { b.paint(c, 120, 34); });
    };
    EXPECT_EQ(shot(*other), shot(*plain));
    EXPECT_NE(shot(*soft), shot(*plain));
    DestroyWindow(w.hwnd);
}

TEST_F(StudioWidgets, IconsAreCentredInTheirRectangle) {
    // 16 DIP at 144 DPI is 24 pixels; centred in (10, 10, 20, 20) it starts at pixel 18.
    const Pixels p = render(64, 64, 144, [](Canvas& c) {
        studioFill(c, palette::white, 0, 0, 64, 64, 0);
        studioIcon(c, "stop", 16, palette::night, 10, 10, 20, 20);
    });
    const studioicon::Image ref = studioicon::Render("stop", 24, 0, 0, 0, 255);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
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
    const std::uint32_t mint = 0x5EDCAA, white = 0xFFFFFF;
    EXPECT_EQ(at(30, 15), mint);
    EXPECT_EQ(at(30, 0), mint);  // straight edges are solid
    EXPECT_EQ(at(1, 15), mint);
    EXPECT_EQ(at(0, 0), white);  // outside the curve
    EXPECT_EQ(at(59, 29), white);
    EXPECT_EQ(at(60, 15), white);  // right edge exclusive
    const std::uint32_t edge = at(4, 4);  // on the curve: blended
    EXPECT_NE(edge, mint);
    EXPECT_NE(edge, white);
}

TEST_F(StudioWidgets, RootLayoutPlacesSidebarBodyAndBar) {
    auto side = std::make_shared<Sized>(), body = std::make_shared<Sized>(), bar = std::make_shared<Sized>();
    studioRootLayout three({side, body, bar});
    three.dpiChanged(144);
    three.place({0, 0, 1800, 1000});
    EXPECT_EQ(side->placed.back(), (RECT{0, 0, 348, 1000}));
    EXPECT_EQ(body->placed.back(), (RECT{348, 0, 1800, 940}));
    EXPECT_EQ(bar->placed.back(), (RECT{348, 940, 1800, 1000}));
    EXPECT_EQ(three.minimum(144).cx, 1500);
    EXPECT_EQ(three.minimum(144).cy, 960);
    studioRootLayout two({side, body});
    two.dpiChanged(120);
    two.place({0, 0, 1300, 800});
    EXPECT_EQ(side->placed.back(), (RECT{0, 0, 290, 800}));
    EXPECT_EQ(body->placed.back(), (RECT{290, 0, 1300, 800}));
    auto lone = std::make_shared<Sized>();
    studioRootLayout one({lone});
    one.place({0, 0, 100, 100});
    EXPECT_TRUE(lone->placed.empty());
}

TEST_F(StudioWidgets, FlatControlsLoseTheirEdges) {
    auto edit = std::make_shared<ui::LineEdit>("x");
    auto box = ui::vbox();
    box->add(edit);
    ui::Window w("edges", box, 300, 100);
    w.quitOnDestroy = false;
    w.create(nullptr);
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
    std::thread t([&] { EXPECT_TRUE(ui::postToUI([&] { ranOn = GetCurrentThreadId(); })); });
    t.join();
    for (int i = 0; i < 100 && !ranOn; ++i) {
        pump();
        Sleep(10);
    }
    EXPECT_EQ(ranOn, ui);
}

TEST(StudioActivity, FeedbackAndTones) {
    studioView v;
    EXPECT_EQ(activityTone(v), 1);
    v.feedback = "未完成：出口不匹配";
    EXPECT_TRUE(feedbackFailed(v.feedback));
    EXPECT_EQ(activityTone(v), 4);  // red even when the state is good
    v.state.Tone = 1;
    EXPECT_EQ(activityTone(v), 4);
    v.busy = true;
    EXPECT_EQ(activityTone(v), 2);  // amber while busy
    EXPECT_TRUE(feedbackFailed("未完成"));
    EXPECT_FALSE(feedbackFailed(" 未完成：前面有空格"));
    EXPECT_FALSE(feedbackFailed("已完成：好"));
    EXPECT_EQ(overviewColumn(765), 260);
    EXPECT_EQ(overviewColumn(766), 260);
    EXPECT_EQ(overviewColumn(800), 272);
    EXPECT_EQ(overviewColumn(971), 330);
    EXPECT_EQ(overviewColumn(2000), 330);
}

}  // namespace
