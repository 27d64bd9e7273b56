// The console's font faces, text width estimate and line breaker: the portable
// half of its text layout.
#pragma once

#include "studio/palette.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::studio {

enum class studioFace : int { text = 0, display = 1, numeric = 2 };
inline constexpr studioFace faceText = studioFace::text;
inline constexpr studioFace faceDisplay = studioFace::display;
inline constexpr studioFace faceNumeric = studioFace::numeric;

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
