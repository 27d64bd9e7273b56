/*
 * Exercises text wrapping, width estimates, font choice, colour constants and the text slot
 * without opening a window. The wrapping tests feed made-up cumulative extents to studioWrapLines
 * and turn the index ranges it returns back into strings. Since the extents are fixed per
 * character, every break can be worked out by hand and does not depend on installed fonts. The
 * remaining tests compare return values directly, apart from the slot test, which counts
 * callbacks.
 */
#include "studio/text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vantor::studio;

namespace {

// Cumulative extents with fixed widths: CJK 12, space 3, anything else 7.
std::vector<std::int32_t> advances(std::u16string_view t) {
    // Entry i is the right edge after unit i, so a line [a, b) measures adv[b - 1] minus adv[a -
    // 1]. "ab c" gives 7, 14, 17, 24.
    std::vector<std::int32_t> adv;
    std::int32_t x = 0;
    for (char16_t c : t) {
        // Full-width punctuation such as "，" lies above U+2E80 and counts 12, but curly quotes and
        // "…" lie below it and count 7.
        x += c >= 0x2E80 ? 12 : (c == u' ' ? 3 : 7);
        adv.push_back(x);
    }
    return adv;
}

std::vector<studioLine> wrap(std::u16string_view t, std::int64_t w) {
    const auto adv = advances(t);
    return studioWrapLines(t, adv, w);
}

// Ranges are half-open, [a, b), and index the same text that was wrapped; spaces hanging at a
// line's end stay in the result.
std::vector<std::u16string> texts(std::u16string_view t, const std::vector<studioLine>& lines) {
    std::vector<std::u16string> out;
    for (auto [a, b] : lines) out.emplace_back(t.substr(a, b - a));
    return out;
}

}  // namespace

TEST(StudioWrap, Cases) {
    using L = std::vector<std::u16string>;
    // Widths sit on the edge of each rule. "中文" fills 24 exactly, but "，" may not start a line, so
    // 文 moves down with it. "def!" measures 28 and fits at 28; at 24 the word alone overflows, so
    // the break falls before "!". At width 0 each line still takes one unit, which keeps the wrap
    // advancing.
    struct Case {
        const char* what;
        std::u16string_view text;
        std::int64_t width;
        L lines;
    } cases[] = {
        {"empty", u"", 100, {u""}},
        {"fits", u"部署完成", 48, {u"部署完成"}},
        {"CJK breaks anywhere", u"部署完成", 24, {u"部署", u"完成"}},
        {"no line starts with a closing comma", u"中文，", 24, {u"中", u"文，"}},
        {"no line ends with an opening parenthesis", u"中（文", 24, {u"中", u"（文"}},
        {"closing then opening", u"好。（好", 36, {u"好。", u"（好"}},
        {"latin breaks at spaces", u"ab cd ef", 34, {u"ab cd ", u"ef"}},
        {"a long word breaks at the last unit that fits", u"abcdefghij", 30, {u"abcd", u"efgh", u"ij"}},
        {"one unit wider than the line", u"中", 5, {u"中"}},
        {"each wide unit its own line", u"中文", 5, {u"中", u"文"}},
        {"trailing spaces hang, the next line starts after them", u"ab   cd", 14, {u"ab   ", u"cd"}},
        {"leading spaces of a continued line are dropped", u"中 文", 5, {u"中", u"文"}},
        {"latin next to CJK may break", u"Claude中文", 42, {u"Claude", u"中文"}},
        {"ascii closing punctuation stays", u"abc def!", 28, {u"abc ", u"def!"}},
        {"a word overflowing at its punctuation still breaks", u"abc def!", 24, {u"abc ", u"def", u"!"}},
        {"zero width", u"ab", 0, {u"a", u"b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(texts(c.text, wrap(c.text, c.width)), c.lines) << c.what;
}

TEST(StudioWrap, LongSentenceStaysWithinWidth) {
    const std::u16string t = u"部署时核对实际公网 IP 和国家，匹配后才放行接入的连接。软件安装、系统授权和账号登录需要你自己完成（程序不会静默安装）。";
    const auto adv = advances(t);
    for (std::int64_t w : {30, 60, 97, 150, 400}) {
        const auto lines = studioWrapLines(t, adv, w);
        std::u16string joined;
        std::size_t prevEnd = 0;
        for (auto [a, b] : lines) {
            // Fatal checks, because the code below indexes t[a] and t[b - 1] and relies on the
            // lines being non-empty and in order.
            ASSERT_LT(a, b);
            ASSERT_GE(a, prevEnd);
            for (std::size_t k = prevEnd; k < a; ++k) EXPECT_EQ(t[k], u' ');  // only spaces are skipped
            prevEnd = b;
            std::int32_t used = 0;
            for (std::size_t k = a; k < b; ++k) {
                // Ends at the last unit that is not a space, so hanging spaces do not count
                // against the width.
                if (t[k] != u' ') used = adv[k] - (a == 0 ? 0 : adv[a - 1]);
            }
            // A line of one unit is exempt, since a unit wider than the line still has to go
            // somewhere.
            if (b - a > 1) {
                EXPECT_LE(used, w) << w;
            }
            // At two characters a line "装）" cannot take its "。" too: the last resort breaks before it.
            if (w >= 60) {
                EXPECT_EQ(std::u16string_view(u"，。、；：！？）」』”’》…·,.;:!?)]}%").find(t[a]), std::u16string_view::npos) << w;
                EXPECT_EQ(std::u16string_view(u"（「『“‘《([{").find(t[b - 1]), std::u16string_view::npos) << w;
            }
            joined += t.substr(a, b - a);
        }
        // No tail of the text may be lost after the last line.
        EXPECT_EQ(prevEnd, t.size());
        EXPECT_GT(lines.size(), w < 400 ? 1u : 0u);
    }
}

TEST(StudioText, EstimateWeights) {
    struct Case {
        const char* text;
        // The expected widths are a weight times the point size: 1.36 for wide characters, 0.9 for
        // capitals, 0.74 for small letters and digits, 0.36 for a space. At 9 points "A" is 8.1;
        // the malformed bytes at 10 points are three times 7.4.
        double points, width;
    } cases[] = {
        {"中", 9, 12.24}, {" ", 9, 3.24}, {"A", 9, 8.1}, {"a", 9, 6.66}, {"1", 9, 6.66}, {"，", 9, 12.24},
        {"中", 8, 10.88}, {" ", 8, 2.88}, {"Z", 8, 7.2}, {"z", 8, 5.92},
        {"", 9, 0}, {"Claude 网络", 9, 8.1 + 5 * 6.66 + 3.24 + 2 * 12.24},
        {"\xe2\xba\x80", 10, 13.6},  // U+2E80 is the first wide code point
        {"\xe2\xba\x7f", 10, 3 * 7.4},  // malformed: one code point per byte
    };
    for (const Case& c : cases) EXPECT_NEAR(studioEstimate(c.text, c.points), c.width, 1e-9) << c.text;
    EXPECT_TRUE(hasWideCodePoint("IP 地址"));
    // The middle dot is outside ASCII but still not wide.
    EXPECT_FALSE(hasWideCodePoint("127.0.0.1:18789 · US"));
}

TEST(StudioText, FontChoice) {
    // A bracketed suffix is cut and the rest split at " & ", so six names yield nine families. "
    // (odd)" would be left empty by the cut and keeps its brackets.
    const auto families = studioFontFamilies({"Segoe UI (TrueType)", "Cambria & Cambria Math (TrueType)",
                                             "Segoe UI Variable (TrueType)", " (odd)", "Courier 10,12,15",
                                             "Yu Gothic & Yu Gothic UI & Yu Gothic UI Semibold (TrueType)"});
    const std::set<std::string> want = {"Segoe UI", "Cambria", "Cambria Math", "Segoe UI Variable", "(odd)",
                                        "Courier 10,12,15", "Yu Gothic", "Yu Gothic UI", "Yu Gothic UI Semibold"};
    EXPECT_EQ(families, want);

    const studioFaces plain = chooseStudioFaces({"Segoe UI", "Arial"});
    EXPECT_EQ(plain.text, "Segoe UI");
    EXPECT_EQ(plain.display, "Segoe UI");
    // An empty numeric face means none was found; studioFaceFamily then answers with the text
    // face. Consolas is returned although the list does not offer it.
    EXPECT_EQ(plain.numeric, "");
    EXPECT_EQ(plain.mono, "Consolas");
    EXPECT_EQ(studioFaceFamily(plain, faceNumeric, "18789"), "Segoe UI");

    const studioFaces rich = chooseStudioFaces({"Segoe UI Variable", "Bahnschrift", "Cascadia Mono"});
    EXPECT_EQ(rich.text, "Segoe UI Variable Text");
    EXPECT_EQ(rich.display, "Segoe UI Variable Display");
    EXPECT_EQ(rich.numeric, "Bahnschrift");
    EXPECT_EQ(rich.mono, "Cascadia Mono");
    EXPECT_EQ(studioFaceFamily(rich, faceNumeric, "18789"), "Bahnschrift");
    // Wide characters in the string send even the numeric face back to the text face, as does a
    // face value outside the enum below.
    EXPECT_EQ(studioFaceFamily(rich, faceNumeric, "预期 1.2.3.4"), "Segoe UI Variable Text");
    EXPECT_EQ(studioFaceFamily(rich, faceDisplay, "x"), "Segoe UI Variable Display");
    EXPECT_EQ(studioFaceFamily(rich, studioFace{7}, "x"), "Segoe UI Variable Text");
}

TEST(StudioText, Palette) {
    // Read as 0x00BBGGRR: red 0x12, green 0x20, blue 0x26.
    EXPECT_EQ(palette::ink, 0x262012u);  // COLORREF byte order
    EXPECT_EQ(redOf(palette::mint), 0x5Eu);
    EXPECT_EQ(greenOf(palette::mint), 0xDCu);
    EXPECT_EQ(blueOf(palette::mint), 0xAAu);
}

TEST(StudioText, TextSlotCallsOnChangeOnly) {
    int calls = 0;
    studioTextSlot slot;
    // The callback fires when the stored text really changes, so setting the initial empty text or
    // repeating a value stays silent, while clearing it counts.
    slot.changed = [&] { ++calls; };
    slot.Set("");
    EXPECT_EQ(calls, 0);
    slot.Set("正在部署");
    slot.Set("正在部署");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slot.text, "正在部署");
    slot.Set("");
    EXPECT_EQ(calls, 2);
    studioTextSlot quiet;  // no callback
    quiet.Set("x");
    EXPECT_EQ(quiet.text, "x");
}
