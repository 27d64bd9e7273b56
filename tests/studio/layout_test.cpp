#include "studio/layout.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace vantor::studio;

TEST(StudioLayout, DistributeSharesExtraRoomByStretch) {
    struct Case {
        const char* what;
        int length, spacing;
        std::vector<layout::span> items;
        std::vector<int> want;
    } cases[] = {
        {"no stretch keeps the bases", 300, 0, {{20}, {30}}, {20, 30}},
        {"shared by factor", 300, 0, {{0, INT_MAX, 1}, {0, INT_MAX, 2}}, {100, 200}},
        {"spacing is not shared", 320, 10, {{0, INT_MAX, 1}, {0, INT_MAX, 1}, {0, INT_MAX, 1}}, {100, 100, 100}},
        // The room an item at its maximum cannot take goes to the others.
        {"capped item hands on its room", 300, 0, {{20, 50, 1}, {20, INT_MAX, 1}}, {50, 250}},
        {"capped by a large factor", 300, 0, {{0, 30, 5}, {0, INT_MAX, 1}, {0, 60, 1}}, {30, 210, 60}},
        {"all capped leaves the rest unused", 300, 0, {{0, 40, 1}, {0, 60, 1}}, {40, 60}},
        {"too little room never shrinks below the base", 10, 4, {{20, INT_MAX, 1}, {30}}, {20, 30}},
        {"a maximum below the base counts as the base", 100, 0, {{40, 10, 1}, {0, INT_MAX, 1}}, {40, 60}},
        {"rounding remainder is not lost", 100, 0, {{0, INT_MAX, 1}, {0, INT_MAX, 1}, {0, INT_MAX, 1}}, {34, 33, 33}},
        {"empty", 100, 8, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(layout::distribute(c.length, c.spacing, c.items), c.want) << c.what;
}

TEST(StudioLayout, GridColumnsFillTheWidth) {
    const std::vector<int> mins = {80, 120, 40};
    // Two stretching columns of three share what is left after the minimums and gaps.
    const auto w = layout::columns(501, 16, mins, std::vector<int>{1, 1});
    EXPECT_EQ(w[2], 40);
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0) + 2 * 16, 501);
    EXPECT_EQ(w[0] - 80, w[1] - 120 + 1);  // the odd pixel goes to the first
    // No stretch: the minimums.
    EXPECT_EQ(layout::columns(500, 16, mins, {}), mins);
    // Narrower than the minimums: the minimums.
    EXPECT_EQ(layout::columns(100, 16, mins, std::vector<int>{1, 1, 1}), mins);
}

TEST(StudioLayout, Offsets) {
    EXPECT_EQ(layout::offsets(10, 6, std::vector<int>{20, 0, 5}), (std::vector<int>{10, 36, 42}));
}

TEST(StudioLayout, FitColumnsKeepsContentWholeWhereThereIsRoom) {
    struct Case {
        const char* what;
        int width;
        std::vector<int> content, want;
    } cases[] = {
        {"room to spare goes to the last column", 500, {100, 50, 80}, {100, 50, 350}},
        {"exactly the content", 230, {100, 50, 80}, {100, 50, 80}},
        {"the widest gives way first", 300, {60, 50, 400}, {60, 50, 190}},
        {"two wide ones share the cut", 300, {40, 200, 300}, {40, 130, 130}},
        {"rounding remainder to the first capped", 301, {40, 200, 300}, {40, 131, 130}},
        {"far too narrow: equal shares", 90, {100, 200, 300}, {30, 30, 30}},
        {"no room at all", 0, {10, 20}, {0, 0}},
        {"a negative width counts as none", -5, {10}, {0}},
        {"empty", 100, {}, {}},
    };
    for (const Case& c : cases) {
        const auto got = layout::fitColumns(c.width, c.content);
        EXPECT_EQ(got, c.want) << c.what;
        if (!c.content.empty()) {
            EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0), std::max(0, c.width)) << c.what;
        }
    }
}
