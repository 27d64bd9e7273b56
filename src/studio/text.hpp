// The console's palette, font faces, text width estimate and line breaker: the portable
// half of its text layout.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::studio {

// Colours are kept as Win32 COLORREF values (0x00BBGGRR).
using Colour = std::uint32_t;

constexpr Colour rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }
// From the usual 0xRRGGBB notation.
constexpr Colour hex(unsigned v) { return rgb((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }
constexpr unsigned redOf(Colour c) { return c & 0xFF; }
constexpr unsigned greenOf(Colour c) { return (c >> 8) & 0xFF; }
constexpr unsigned blueOf(Colour c) { return (c >> 16) & 0xFF; }

namespace palette {
inline constexpr Colour ink = hex(0x122026);
inline constexpr Colour muted = hex(0x5C6C6E);
inline constexpr Colour faint = hex(0x889695);
inline constexpr Colour canvas = hex(0xF2F5F3);
inline constexpr Colour white = hex(0xFFFFFF);
inline constexpr Colour field = hex(0xF8FAF9);
inline constexpr Colour line = hex(0xDDE5E1);
inline constexpr Colour divider = hex(0xEBF0ED);
inline constexpr Colour night = hex(0x0C181C);
inline constexpr Colour nightRaised = hex(0x132529);
inline constexpr Colour nightLine = hex(0x243A3E);
inline constexpr Colour nightText = hex(0xA0B6B6);
inline constexpr Colour mint = hex(0x5EDCAA);
inline constexpr Colour greenTint = hex(0xE2F7EE);
inline constexpr Colour green = hex(0x187656);
inline constexpr Colour redOnDark = hex(0xEF8A7A);
inline constexpr Colour red = hex(0xBA4638);
inline constexpr Colour redTint = hex(0xFDEFEB);
inline constexpr Colour amberOnDark = hex(0xF0BA5C);
inline constexpr Colour amber = hex(0x96620E);
inline constexpr Colour amberTint = hex(0xFCF4E2);
}  // namespace palette

// 0 text face, 1 display face, 2 numeric face.
using studioFace = int;
inline constexpr studioFace faceText = 0;
inline constexpr studioFace faceDisplay = 1;
inline constexpr studioFace faceNumeric = 2;

struct studioFaces {
    std::string text = "Segoe UI";
    std::string display = "Segoe UI";
    std::string numeric;  // empty: none installed, the text face stands in
    std::string mono = "Consolas";
};

// A text the window shows in several places; setting a different text stores it and
// calls `changed`, setting the same text does nothing.
struct studioTextSlot {
    std::string text;
    std::function<void()> changed;

    void Set(const std::string& t) {
        if (t == text) return;
        text = t;
        if (changed) changed();
    }
};

// Family names from the value names of the installed-fonts registry key, e.g.
// "Cambria & Cambria Math (TrueType)" gives "Cambria" and "Cambria Math".
std::set<std::string> studioFontFamilies(const std::vector<std::string>& valueNames);
studioFaces chooseStudioFaces(const std::set<std::string>& installed);
// The family to draw a text in for a face.
const std::string& studioFaceFamily(const studioFaces& faces, studioFace face, std::string_view utf8);

// True when the text has a code point at or above U+2E80 (CJK and beyond).
bool hasWideCodePoint(std::string_view utf8);

// Width of a text in device-independent pixels at a point size, estimated before any
// font is measured. Callers truncate.
double studioEstimate(std::string_view utf8, double points);

// Line ranges [start, end) over UTF-16 code units for a width, given the cumulative
// x-extent of every code unit.
using studioLine = std::pair<std::size_t, std::size_t>;
std::vector<studioLine> studioWrapLines(std::u16string_view text, std::span<const std::int32_t> advance,
                                        std::int64_t width);

}  // namespace vantor::studio
