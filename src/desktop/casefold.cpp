/*
 * Decodes UTF-8 into code points, then either lower-cases them through a fixed table or encodes
 * the non-ASCII labels of a domain in punycode. Both public functions rely on the same strict
 * decoder and give nullopt, not a partial text, when they cannot finish. They are independent of
 * each other: punycodeLabels folds no case, so a caller that wants the lower-case form encoded has
 * to call lowerUnicode first.
 */
#include "desktop/casefold.hpp"

#include <cstdint>
#include <vector>

namespace vantor::desktop {

namespace {

// Decodes UTF-8 strictly (no overlongs, no surrogates); false on any invalid sequence.
bool decode(std::string_view s, std::vector<char32_t>& out) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t n;
        if (b < 0x80) {
            cp = b, n = 1;
        } else if ((b & 0xe0) == 0xc0) {
            cp = b & 0x1f, n = 2;
        } else if ((b & 0xf0) == 0xe0) {
            cp = b & 0x0f, n = 3;
        } else if ((b & 0xf8) == 0xf0) {
            cp = b & 0x07, n = 4;
        } else {
            return false;
        }
        // All n bytes must be present, which keeps the s[i + k] reads below inside the view; a
        // sequence cut off at the end is rejected.
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        // Indexed by sequence length: the smallest code point that needs n bytes. C0 80 decodes to
        // 0 with n = 2, which is below 0x80, so it is rejected as overlong.
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

// Picks the shortest form and expects a valid code point. For example 0x436 gives D0 B6: 0xc0 |
// 0x10, then 0x80 | 0x36.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The lower-case form of c, or 0 when this table does not know c's case mapping.
char32_t lower(char32_t c) {
    // U+0000 maps to itself, which equals the "unknown" marker, so a text holding a NUL also ends
    // in nullopt.
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    // Latin-1 and Latin Extended-A.
    if (in(c, 0x80, 0xbf) || c == 0xd7 || in(c, 0xdf, 0xff)) return c;
    // 0xd7, the multiplication sign, lies inside this range and has no case; it must have returned
    // on the line before.
    if (in(c, 0xc0, 0xde)) return c + 0x20;
    if (c == 0x130) return 'i';
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17f) return c;
    if (c == 0x178) return 0xff;
    // Here an even code is upper case and the next odd one its lower case (0x100 to 0x101); in the
    // ranges of the next line the parity is reversed (0x139 to 0x13a). 0x130 has to return
    // earlier, or this rule would turn it into 0x131.
    if (in(c, 0x100, 0x137) || in(c, 0x14a, 0x177)) return c % 2 == 0 ? c + 1 : c;
    if (in(c, 0x139, 0x148) || in(c, 0x179, 0x17e)) return c % 2 == 1 ? c + 1 : c;
    // Greek.
    if (c == 0x386) return 0x3ac;
    if (in(c, 0x388, 0x38a)) return c + 0x25;
    if (c == 0x38c) return 0x3cc;
    if (in(c, 0x38e, 0x38f)) return c + 0x3f;
    // The gap at 0x3a2 is an unassigned code point; it matches no range and ends as unknown.
    if (in(c, 0x391, 0x3a1) || in(c, 0x3a3, 0x3ab)) return c + 0x20;
    if (c == 0x390 || in(c, 0x3ac, 0x3ce)) return c;
    // Cyrillic.
    if (in(c, 0x400, 0x40f)) return c + 0x50;
    if (in(c, 0x410, 0x42f)) return c + 0x20;
    if (in(c, 0x430, 0x45f)) return c;
    if (in(c, 0x460, 0x481) || in(c, 0x48a, 0x4bf) || in(c, 0x4d0, 0x52f)) return c % 2 == 0 ? c + 1 : c;
    // This letter's lower case sits at the far end of its block, which is why the pairs between
    // them start on odd codes.
    if (c == 0x4c0) return 0x4cf;
    if (in(c, 0x4c1, 0x4ce)) return c % 2 == 1 ? c + 1 : c;
    if (c == 0x4cf) return c;
    // Fullwidth Latin.
    if (in(c, 0xff21, 0xff3a)) return c + 0x20;
    // Scripts without case: Hebrew to Myanmar, Hangul Jamo, CJK punctuation, kana and
    // ideographs, Hangul syllables, compatibility ideographs, fullwidth forms without
    // letters, and the supplementary ideograph planes.
    if (in(c, 0x590, 0x109f) || in(c, 0x1100, 0x11ff) || in(c, 0x3000, 0x9fff) || in(c, 0xac00, 0xd7a3) ||
        in(c, 0xf900, 0xfaff) || in(c, 0xff01, 0xff20) || in(c, 0xff3b, 0xffef) || in(c, 0x20000, 0x3134f))
        return c;
    return 0;
}

// Values 0 to 25 become a to z and 26 to 35 become 0 to 9; d must stay below 36.
char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Sets the bias for the next number from the size of the last one. With delta 745, points 6 and
// first set, 745 / 700 leaves 1, the loop is skipped and the result is 36 * 1 / 39 = 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((36 - 1) * 26) / 2) {
        delta /= 36 - 1;
        k += 36;
    }
    return k + (36 - 1 + 1) * delta / (delta + 38);
}

// RFC 3492 encoding of one label; labels are short, so no overflow is possible.
std::string punycode(const std::vector<char32_t>& label) {
    std::string out;
    for (char32_t c : label)
        if (c < 0x80) out += static_cast<char>(c);
    std::uint32_t h = static_cast<std::uint32_t>(out.size()), b = h;
    // The separator appears only when ASCII characters precede it; a label without them starts
    // directly with the encoded digits.
    if (b > 0) out += '-';
    std::uint32_t n = 128, delta = 0, bias = 72;
    while (h < label.size()) {
        // Finds the smallest code point not yet written. One must exist while h is below the
        // label's length, since h counts the characters already handled.
        char32_t m = 0x10ffff;
        for (char32_t c : label)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : label) {
            if (c < n) ++delta;
            if (c != n) continue;
            // Writes delta as digits with a moving threshold t. For "bücher", delta is (252 - 128)
            // * 6 + 1 = 745: the digits are 10, 21 and 0, so the result is "bcher-kva".
            std::uint32_t q = delta;
            for (std::uint32_t k = 36;; k += 36) {
                std::uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
                if (q < t) break;
                out += digit(t + (q - t) % (36 - t));
                q = (q - t) / (36 - t);
            }
            out += digit(q);
            bias = adapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return out;
}

}  // namespace

std::optional<std::string> lowerUnicode(std::string_view text) {
    std::vector<char32_t> cps;
    if (!decode(text, cps)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (char32_t c : cps) {
        char32_t l = lower(c);
        if (l == 0) return std::nullopt;
        encode(l, out);
    }
    return out;
}

std::optional<std::string> punycodeLabels(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        // Splitting before decoding is sound because the byte for "." never occurs inside a
        // multi-byte UTF-8 sequence. Empty labels pass as ASCII, so a trailing dot is kept.
        auto dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::vector<char32_t> cps;
        if (!decode(label, cps)) return std::nullopt;
        bool ascii = true;
        for (char32_t c : cps) ascii = ascii && c < 0x80;
        if (ascii) {
            out += label;
        } else {
            out += "xn--";
            out += punycode(cps);
        }
        if (dot == std::string_view::npos) break;
        out += '.';
        start = dot + 1;
    }
    return out;
}

}  // namespace vantor::desktop
