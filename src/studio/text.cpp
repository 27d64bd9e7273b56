/*
 * Holds the text logic that needs no window or device context: decoding UTF-8, picking font
 * families, estimating widths and breaking lines. The decoder feeds both the wide-character test,
 * which decides whether the numeric face can be used, and the width estimate. The line breaker is
 * separate and works on UTF-16 units with extents the caller has measured.
 */
#include "studio/text.hpp"

namespace vantor::studio {

namespace {

// Decodes one code point and advances; malformed bytes count as one code point each.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    // The caller must keep i below s.size(), as this byte is read unchecked.
    const auto b = static_cast<unsigned char>(s[i]);
    int len = 1;
    char32_t cp = b;
    if (b >= 0xF0 && b < 0xF8) {
        len = 4;
        cp = b & 0x07;
    } else if (b >= 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xC0) {
        len = 2;
        cp = b & 0x1F;
    }
    // A stray continuation byte or a sequence cut off by the end of the text yields its first byte
    // and moves on by one, so callers' loops always end.
    if (len == 1 || i + len > s.size()) {
        ++i;
        return b;
    }
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

constexpr std::u16string_view closingSet = u"，。、；：！？）」』”’》…·,.;:!?)]}%";
constexpr std::u16string_view openingSet = u"（「『“‘《([{";
// The counts change if the literals are read in another encoding, which stops the build instead of
// spoiling the line breaks.
static_assert(closingSet.size() == 25 && openingSet.size() == 9);

// Needs i + 1 < t.size(). Closing marks may not start a line and opening marks may not end one;
// these two rules outrank the break allowed beside wide characters.
bool breakAfter(std::u16string_view t, std::size_t i) {
    const char16_t a = t[i], b = t[i + 1];
    if (closingSet.find(b) != std::u16string_view::npos) return false;
    if (openingSet.find(a) != std::u16string_view::npos) return false;
    return a == u' ' || a >= 0x2E80 || b >= 0x2E80;
}

}  // namespace

std::set<std::string> studioFontFamilies(const std::vector<std::string>& valueNames) {
    std::set<std::string> out;
    for (std::string_view name : valueNames) {
        const std::size_t cut = name.find(" (");
        if (cut != std::string_view::npos && cut > 0) name = name.substr(0, cut);
        while (true) {
            // Without a separator amp is npos, so substr takes the whole rest and the loop ends
            // after this piece.
            const std::size_t amp = name.find(" & ");
            const std::string_view piece = trim(name.substr(0, amp));
            if (!piece.empty()) out.emplace(piece);
            if (amp == std::string_view::npos) break;
            name.remove_prefix(amp + 3);
        }
    }
    return out;
}

studioFaces chooseStudioFaces(const std::set<std::string>& installed) {
    studioFaces f;
    if (installed.contains("Segoe UI Variable")) {
        f.text = "Segoe UI Variable Text";
        f.display = "Segoe UI Variable Display";
    }
    if (installed.contains("Bahnschrift")) f.numeric = "Bahnschrift";
    if (installed.contains("Cascadia Mono")) f.mono = "Cascadia Mono";
    return f;
}

const std::string& studioFaceFamily(const studioFaces& faces, studioFace face, std::string_view utf8) {
    if (face == faceDisplay) return faces.display;
    // One wide character sends the whole text to the text face, so a string is not split between
    // families.
    if (face == faceNumeric && !faces.numeric.empty() && !hasWideCodePoint(utf8)) return faces.numeric;
    return faces.text;
}

bool hasWideCodePoint(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();)
        if (nextCodePoint(utf8, i) >= 0x2E80) return true;
    return false;
}

// At 10 points "Ab 中" gives 9 + 7.4 + 3.6 + 13.6 = 33.6.
double studioEstimate(std::string_view utf8, double points) {
    double sum = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = nextCodePoint(utf8, i);
        if (cp >= 0x2E80)
            sum += 1.36 * points;
        else if (cp == U' ')
            sum += 0.36 * points;
        else if (cp >= U'A' && cp <= U'Z')
            sum += 0.9 * points;
        else
            sum += 0.74 * points;
    }
    return sum;
}

// With extents {10, 20, 30, 40}, width 25 and four ideographs, the third would reach 30, so the
// lines are [0, 2) and [2, 4). Empty input still gives one empty line.
std::vector<studioLine> studioWrapLines(std::u16string_view t, std::span<const std::int32_t> adv, std::int64_t w) {
    const std::size_t n = std::min(t.size(), adv.size());
    std::vector<studioLine> lines;
    if (n == 0) {
        lines.emplace_back(0, 0);
        return lines;
    }
    std::size_t start = 0;
    while (start < n) {
        std::size_t candidate = 0;  // 0: none (a candidate is always > start)
        std::size_t i = start;
        for (;; ++i) {
            if (i == n) {
                lines.emplace_back(start, n);
                return lines;
            }
            const std::int64_t used = std::int64_t(adv[i]) - (start == 0 ? 0 : adv[start - 1]);
            if (t[i] != u' ' && w < used) break;  // spaces may hang past the edge
            if (i + 1 < n && breakAfter(t, i)) candidate = i + 1;
        }
        // Without a break opportunity the line is cut before the unit that overflowed, but takes
        // at least one unit, or a very narrow width would loop forever.
        const std::size_t end = candidate ? candidate : (i > start ? i : start + 1);
        lines.emplace_back(start, end);
        start = end;
        while (start < n && t[start] == u' ') ++start;
    }
    return lines;
}

}  // namespace vantor::studio
