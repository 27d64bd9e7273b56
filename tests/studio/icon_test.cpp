#include "studio/icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace vantor::studioicon;

namespace {

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    void add(int x, int y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    bool operator==(const Box&) const = default;
};

int alphaSum(const Image& img) {
    int sum = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) sum += img.at(x, y)[3];
    return sum;
}

}  // namespace

TEST(StudioIcon, UnknownNamesAndSizes) {
    const Image unknown = Render("no-such-icon", 24, 10, 20, 30, 255);
    ASSERT_EQ(unknown.width, 24);
    ASSERT_EQ(unknown.height, 24);
    EXPECT_EQ(std::count(unknown.pixels.begin(), unknown.pixels.end(), 0), 24 * 24 * 4);

    for (int size : {0, -1, -40}) {
        EXPECT_TRUE(Render("chat", size, 0, 0, 0, 255).empty()) << size;
        EXPECT_TRUE(Render("chat", size, 0, 0, 0, 255).pixels.empty()) << size;
        EXPECT_TRUE(Tile(size, 1, 2, 3, 4, 5, 6, 7, 8).pixels.empty()) << size;
    }
}

TEST(StudioIcon, EveryNameDrawsInItsColourOnly) {
    ASSERT_EQ(Names().size(), 22u);
    for (std::string_view name : Names()) {
        const Image img = Render(name, 32, 0x18, 0x76, 0x56, 200);
        int covered = 0, full = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const std::uint8_t* p = img.at(x, y);
                if (p[3] == 0) {
                    EXPECT_EQ(p[0] + p[1] + p[2], 0) << name;
                    continue;
                }
                ++covered;
                full += p[3] == 200;
                EXPECT_EQ(p[0], 0x18);
                EXPECT_EQ(p[1], 0x76);
                EXPECT_EQ(p[2], 0x56);
                EXPECT_LE(p[3], 200) << name;
            }
        EXPECT_GT(covered, 40) << name;
        EXPECT_GT(full, 10) << name;  // strokes reach the colour's full alpha
        // The design grid leaves a margin: no icon touches the image's corners.
        for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(img.at(x, y)[3], 0) << name;
    }
}

TEST(StudioIcon, SixteenPixelStrokesKeepTheirFloor) {
    // "rules" has a horizontal line at y = 12 design units, i.e. exactly between pixel rows
    // 7 and 8 at 16 px. Each row's centre is half a pixel away: coverage 0.55 + 0.5 - 0.5.
    const Image img = Render("rules", 16, 0, 0, 0, 255);
    for (int x : {9, 10, 11}) {
        EXPECT_EQ(img.at(x, 6)[3], 0) << x;
        EXPECT_EQ(img.at(x, 7)[3], 140) << x;
        EXPECT_EQ(img.at(x, 8)[3], 140) << x;
        EXPECT_EQ(img.at(x, 9)[3], 0) << x;
    }
    // Without the floor the half-width would be 0.53 px; with it the stroke covers 1.1 px.
    const Image big = Render("rules", 48, 0, 0, 0, 255);
    // At 48 px (2 px per unit) the same line is 3.2 px wide: two full rows and two partial ones.
    int column = 0;
    for (int y = 18; y <= 30; ++y) column += big.at(30, y)[3];
    EXPECT_NEAR(column / 255.0, 3.2, 0.02);
}

TEST(StudioIcon, ArcSegmentCounts) {
    struct Case {
        double a0, a1;
        std::size_t n;
    } cases[] = {{0, 90, 15}, {0, 6, 2}, {10, 13, 2}, {0, 0, 2}, {0, 360, 60}, {-60, 230, 49}, {90, 0, 15}, {0, 7, 2}, {0, 13, 3}};
    for (const Case& c : cases) {
        iconShape s;
        s.arc(12, 12, 5, c.a0, c.a1);
        EXPECT_EQ(s.segments.size(), c.n) << c.a0 << ".." << c.a1;
        // The arc ends exactly at its end angle and turns clockwise on screen for growing angles.
        const double rad = c.a1 * 3.141592653589793 / 180;
        EXPECT_NEAR(s.segments.back().x1, 12 + 5 * std::cos(rad), 1e-9);
        EXPECT_NEAR(s.segments.back().y1, 12 + 5 * std::sin(rad), 1e-9);
    }
    iconShape e;
    e.ellipse(12, 12, 4, 9);
    EXPECT_EQ(e.segments.size(), 60u);
    iconShape r;
    r.rrect(4, 4, 16, 7, 2);
    EXPECT_EQ(r.segments.size(), 4u + 4 * 15);

    iconShape route;
    ASSERT_TRUE(shapeOf("route", route));
    EXPECT_EQ(route.segments.size(), 60u + 1 + 15 + 1 + 60);
    iconShape h;
    h.head(6, 13, 90, 3.4);  // pointing down: the two strokes go up-left and up-right
    ASSERT_EQ(h.segments.size(), 2u);
    EXPECT_LT(h.segments[0].y1, 13);
    EXPECT_LT(h.segments[1].y1, 13);
    EXPECT_NEAR(h.segments[0].x1 - 6, -(h.segments[1].x1 - 6), 1e-9);
}

TEST(StudioIcon, Distances) {
    EXPECT_DOUBLE_EQ(segDistance({3, 4}, {0, 0, 0, 0}), 5);
    EXPECT_DOUBLE_EQ(segDistance({5, 3}, {0, 0, 10, 0}), 3);
    EXPECT_DOUBLE_EQ(segDistance({-3, 4}, {0, 0, 10, 0}), 5);
    EXPECT_DOUBLE_EQ(segDistance({14, 3}, {0, 0, 10, 0}), 5);
    EXPECT_DOUBLE_EQ((iconFill{true, 12, 12, 2, 0, 0}.distance({12, 17})), 3);
    EXPECT_DOUBLE_EQ((iconFill{true, 12, 12, 2, 0, 0}.distance({12, 12})), -2);
    const iconFill box{false, 9, 9, 6, 6, 1.2};
    EXPECT_DOUBLE_EQ(box.distance({12, 12}), -3);
    EXPECT_NEAR(box.distance({12, 16}), 1, 1e-12);
    // Beyond a rounded corner the distance is to the corner's arc.
    EXPECT_NEAR(box.distance({16, 16}), std::hypot(16 - 13.8, 16 - 13.8) - 1.2, 1e-12);
    EXPECT_EQ(clamp01(-0.5), 0);
    EXPECT_EQ(clamp01(0.25), 0.25);
    EXPECT_EQ(clamp01(7), 1);

    // A fill: the centre of "stop"'s box is fully covered, its edge half.
    const Image stop = Render("stop", 24, 0, 0, 0, 255);
    EXPECT_EQ(stop.at(11, 11)[3], 255);
    EXPECT_EQ(stop.at(12, 12)[3], 255);
}

TEST(StudioIcon, AlphaRoundsHalvesAwayFromZero) {
    // Coverage 0.55 at alpha 255 is 140.25 -> 140; at alpha 10 it is 5.5 -> 6.
    const Image img = Render("rules", 16, 0, 0, 0, 10);
    EXPECT_EQ(img.at(10, 7)[3], 6);
    EXPECT_EQ(img.at(10, 8)[3], 6);
}

TEST(StudioIcon, TileGeometry) {
    const Image tile = Tile(64, 0x5E, 0xDC, 0xAA, 0, 0x0C, 0x18, 0x1C, 255);
    ASSERT_EQ(tile.width, 64);
    const Image glyph = Render("route", 46, 0x0C, 0x18, 0x1C, 255);
    Box glyphBox, tileBox;
    for (int y = 0; y < 46; ++y)
        for (int x = 0; x < 46; ++x)
            if (glyph.at(x, y)[3] > 0) glyphBox.add(x + 9, y + 9);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const std::uint8_t* p = tile.at(x, y);
            if (p[3] > 0 && !(p[0] == 0x5E && p[1] == 0xDC && p[2] == 0xAA)) tileBox.add(x, y);
        }
    EXPECT_EQ(tileBox, glyphBox);
    // A fully covered glyph pixel takes the glyph colour; the blend truncates.
    int glyphPixels = 0;
    for (int y = 0; y < 46; ++y)
        for (int x = 0; x < 46; ++x) {
            const int a = glyph.at(x, y)[3];
            const std::uint8_t* p = tile.at(x + 9, y + 9);
            if (a == 255) {
                ++glyphPixels;
                EXPECT_EQ(p[0], 0x0C);
                EXPECT_EQ(p[2], 0x1C);
            } else if (a == 128) {
                EXPECT_EQ(p[1], static_cast<int>(0x18 * (128 / 255.0) + 0xDC * (1 - 128 / 255.0)));
            }
        }
    EXPECT_GT(glyphPixels, 50);

    // Corners outside the rounded square stay transparent; its edges are partly covered.
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {3, 3}, {60, 60}, {32, 0}, {0, 32}}) {
        EXPECT_EQ(tile.at(x, y)[3], 0) << x << "," << y;
        EXPECT_EQ(tile.at(x, y)[0], 0) << x << "," << y;
    }
    for (auto [x, y] : {std::pair{32, 1}, {1, 32}, {32, 62}, {62, 32}}) {
        EXPECT_GT(tile.at(x, y)[3], 0) << x << "," << y;
        EXPECT_LT(tile.at(x, y)[3], 255) << x << "," << y;
    }
    EXPECT_EQ(tile.at(32, 2)[3], 255);
    EXPECT_EQ(tile.at(32, 32)[3], 255);

    // Other sizes: the glyph is round(0.72 s), centred with an integer offset.
    for (auto [s, g] : {std::pair{16, 12}, {38, 27}, {57, 41}, {100, 72}}) {
        const Image t = Tile(s, 0x5E, 0xDC, 0xAA, 0, 0x0C, 0x18, 0x1C, 255);
        const Image gl = Render("route", g, 0, 0, 0, 255);
        Box a, b;
        const int o = (s - g) / 2;
        for (int y = 0; y < g; ++y)
            for (int x = 0; x < g; ++x)
                if (gl.at(x, y)[3] > 0) a.add(x + o, y + o);
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x)
                if (t.at(x, y)[3] > 0 && t.at(x, y)[0] != 0x5E) b.add(x, y);
        EXPECT_EQ(a, b) << s;
    }
}

TEST(StudioIcon, SquareAlphaIsUnused) {
    EXPECT_EQ(Tile(40, 1, 2, 3, 0, 9, 9, 9, 255).pixels, Tile(40, 1, 2, 3, 255, 9, 9, 9, 255).pixels);
    EXPECT_GT(alphaSum(Tile(40, 1, 2, 3, 0, 9, 9, 9, 255)), 255 * 40 * 30);
}
