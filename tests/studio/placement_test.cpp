#include "studio/placement.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace vantor::studio::placement;
namespace fs = std::filesystem;

namespace {

// A 1920x1080 screen with a 48-pixel taskbar at the bottom, at a DPI.
monitor laptop(int dpi, int left = 0) { return {{left, 0, left + 1920, 1080}, {left, 0, left + 1920, 1032}, dpi}; }
monitor side(int dpi) { return {{1920, 0, 4480, 1440}, {1920, 0, 4480, 1400}, dpi}; }

store with(const std::vector<monitor>& layout, saved s) {
    store st;
    st.remember(layoutKey(layout), s);
    return st;
}

}  // namespace

TEST(StudioPlacement, OpeningStaysWithinTheWorkArea) {
    struct Case {
        const char* what;
        rect proposed;
        rect want;
    } cases[] = {
        {"the designed size fits where the system put it", {26, 26, 1346, 886}, {26, 26, 1346, 886}},
        // 1320x860 designed at 144 DPI: 1980x1290 is larger than the screen.
        {"too big takes the work area", {26, 26, 2006, 1316}, {0, 0, 1920, 1032}},
        {"too wide only", {100, 10, 2100, 610}, {0, 10, 1920, 610}},
        {"pushed back from the right and the taskbar", {1000, 700, 2320, 1560}, {600, 172, 1920, 1032}},
    };
    for (const Case& c : cases) EXPECT_EQ(opening(c.proposed, laptop(144)), c.want) << c.what;
}

TEST(StudioPlacement, LayoutKeyNamesRectanglesAndDpis) {
    EXPECT_EQ(layoutKey({laptop(144)}), "0,0,1920,1080@144");
    EXPECT_EQ(layoutKey({laptop(144), side(96)}), layoutKey({side(96), laptop(144)})) << "enumeration order";
    EXPECT_NE(layoutKey({laptop(144)}), layoutKey({laptop(120)})) << "another scaling is another layout";
    EXPECT_NE(layoutKey({laptop(144)}), layoutKey({laptop(144), side(96)}));
}

TEST(StudioPlacement, RestoreKeepsClampsAndScales) {
    const std::vector<monitor> both{laptop(144), side(96)}, alone{laptop(144)}, alone120{laptop(120)};
    struct Case {
        const char* what;
        std::vector<monitor> savedOn, now;
        saved s;
        choice want;
    } cases[] = {
        {"same layout, on screen: as it was", both, both, {{2000, 100, 3300, 960}, 96, false}, {{2000, 100, 3300, 960}, false}},
        {"maximised comes back maximised", alone, alone, {{40, 30, 1400, 900}, 144, true}, {{40, 30, 1400, 900}, true}},
        {"same layout, partly off the bottom: moved in", alone, alone, {{100, 600, 1500, 1500}, 144, false},
         {{100, 132, 1500, 1032}, false}},
        {"same layout, wholly off screen: onto the nearest monitor", alone, alone, {{-3000, 200, -1600, 900}, 144, false},
         {{0, 200, 1400, 900}, false}},
        // The side monitor is gone: the window was there at 96 DPI, it lands on the laptop at 144.
        {"saved on a monitor that is gone", both, alone, {{2200, 100, 3100, 700}, 96, false}, {{570, 100, 1920, 1000}, false}},
        {"another DPI of the same screen", alone, alone120, {{60, 40, 1560, 1000}, 144, false}, {{60, 40, 1310, 840}, false}},
        {"another layout, too big for what is left", both, alone, {{1920, 0, 4480, 1400}, 96, true},
         {{0, 0, 1920, 1032}, true}},
    };
    for (const Case& c : cases) {
        const auto got = restore(with(c.savedOn, c.s), c.now);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->frame, c.want.frame) << c.what;
        EXPECT_EQ(got->maximised, c.want.maximised) << c.what;
    }
    EXPECT_FALSE(restore({}, alone)) << "nothing remembered";
    EXPECT_FALSE(restore(with(alone, {{0, 0, 800, 600}, 96, false}), {})) << "no monitor";
}

TEST(StudioPlacement, TheNewestOtherLayoutIsUsedAndOnlyAFewAreKept) {
    store st;
    for (int i = 0; i < 12; ++i) st.remember("layout-" + std::to_string(i), {{i, 0, i + 800, 600}, 96, false});
    ASSERT_EQ(st.layouts.size(), store::maxLayouts);
    EXPECT_FALSE(st.layouts.contains("layout-3")) << "the oldest went";
    EXPECT_TRUE(st.layouts.contains("layout-11"));
    const auto got = restore(st, {laptop(96)});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame.left, 11) << "the newest one";
    // Saving a layout again makes it the newest.
    st.remember("layout-4", {{4, 0, 804, 600}, 96, false});
    EXPECT_EQ(restore(st, {laptop(96)})->frame.left, 4);
}

TEST(StudioPlacement, FileRoundTripsAndBadContentReadsAsNothing) {
    const fs::path dir = fs::temp_directory_path() / ("vantor-placement-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir);
    const fs::path file = dir / "sub" / "window.json";
    EXPECT_TRUE(load(file).layouts.empty()) << "missing file";
    store st = with({laptop(144)}, {{10, 20, 1300, 900}, 144, true});
    ASSERT_TRUE(save(file, st));
    const store back = load(file);
    ASSERT_EQ(back.layouts.size(), 1u);
    const saved& s = back.layouts.begin()->second;
    EXPECT_EQ(s.frame, (rect{10, 20, 1300, 900}));
    EXPECT_EQ(s.dpi, 144);
    EXPECT_TRUE(s.maximised);

    struct Case {
        const char* what;
        std::string text;
        std::size_t kept;
    } cases[] = {
        {"not JSON", "{\"layouts\":", 0},
        {"wrong types", R"({"layouts":{"k":{"left":"x"}}})", 0},
        {"empty rectangle", R"({"layouts":{"k":{"left":5,"top":5,"right":5,"bottom":9,"dpi":96}}})", 0},
        {"absurd coordinate", R"({"layouts":{"k":{"left":0,"top":0,"right":99999999,"bottom":9,"dpi":96}}})", 0},
        {"odd DPI", R"({"layouts":{"k":{"left":0,"top":0,"right":9,"bottom":9,"dpi":0}}})", 0},
        {"a bad entry beside a good one",
         R"({"layouts":{"a":{"left":0,"top":0,"right":800,"bottom":600,"dpi":96},"b":{"left":1,"top":1,"right":1,"bottom":1,"dpi":96}}})",
         1},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text).layouts.size(), c.kept) << c.what;
    // Larger than any placement file: not read at all.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(maxFileBytes + 1, ' ');
    EXPECT_TRUE(load(file).layouts.empty());
    fs::remove_all(dir);
}
