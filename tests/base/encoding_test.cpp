// Byte and text encodings: Base64, hex, UTF-8, ASCII case, RFC 3339 time.
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

using vantor::Bytes;
using vantor::Time;

// decodeUTF8 reports a malformed sequence through a length of 0, so the code point is compared
// only when the length is not 0.
TEST(Encoding, DecodeUTF8) {
    struct Case {
        std::string text;
        std::size_t length;  // 0: not a well-formed sequence
        char32_t codePoint;
    };
    // The valid cases sit on the edges where the encoded length changes, such as 0x7F and 0x80 or
    // 0x7FF and 0x800, and on both sides of the surrogate range, 0xD7FF and 0xE000.
    const Case cases[] = {
        {"A", 1, U'A'},
        {std::string("\0", 1), 1, 0},
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"中", 3, 0x4E2D},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"😀", 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xE4\xB8\xAD\x80", 3, 0x4E2D},  // only the first character
        // Malformed: stray continuation, overlong forms, surrogates, beyond U+10FFFF, cut short.
        {"\x80", 0, 0},
        {"\xBF", 0, 0},
        {"\xC0\x80", 0, 0},
        {"\xC1\xBF", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},
        {"\xED\xBF\xBF", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xFF", 0, 0},
        {"\xE4\xB8", 0, 0},
        {"\xE4" "A\xAD", 0, 0},
        {"\xF0\x9F\x98", 0, 0},
    };
    for (const Case& c : cases) {
        // The bytes are traced in hex because malformed text would not print readably.
        SCOPED_TRACE(vantor::hexEncode(c.text));
        const auto got = vantor::decodeUTF8(c.text, 0);
        EXPECT_EQ(got.length, c.length);
        if (c.length != 0) {
            EXPECT_EQ(got.codePoint, c.codePoint);
        }
        // validUTF8 judges the whole text, not just its first character. The case with a stray
        // 0x80 after "中" decodes with length 3 but has four bytes, so it must be invalid.
        EXPECT_EQ(vantor::validUTF8(c.text), c.length == c.text.size() && c.length != 0);
    }
    // Decoding from an offset reads that character and stops at the end of the text.
    const std::string mixed = "a中😀";
    // "a" is at offset 0, "中" fills 1 to 3 and the emoji 4 to 7. Cutting the view to 7 bytes
    // removes the emoji's last byte, so decoding at 4 has to fail without reading past the view.
    EXPECT_EQ(vantor::decodeUTF8(mixed, 1).codePoint, 0x4E2Du);
    EXPECT_EQ(vantor::decodeUTF8(mixed, 4).length, 4u);
    EXPECT_EQ(vantor::decodeUTF8(std::string_view(mixed).substr(0, 7), 4).length, 0u);
}

TEST(Encoding, Base64) {
    struct Case {
        std::string raw, b64;
    };
    // These cover no padding, one "=" and two. The last case reaches "/": ff fe 00 splits into the
    // six-bit values 63, 63, 56 and 0, which are "//4A".
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(vantor::base64Encode(c.raw), c.b64);
        auto back = vantor::base64Decode(c.b64);
        ASSERT_TRUE(back.has_value()) << c.b64;
        EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
    }
    // Decoding is strict, so each byte string has one accepted spelling. "Zh==" is refused because
    // "h" is 33, binary 100001, and its four unused low bits are not zero; ignoring them would
    // give "f", the same as "Zg==". Line breaks, spaces, missing padding and the URL alphabet's
    // "-" are refused too.
    for (const char* bad : {"Zg", "Zg=", "Zg==Zg==", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "Zm9-", "====", "Zg=a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vantor::base64Decode(bad).has_value());
    }
}

TEST(Encoding, HexAndUTF8) {
    // The explicit length is needed because the text begins with a NUL, which would otherwise end
    // it at once.
    EXPECT_EQ(vantor::hexEncode(std::string("\x00\x9f\xff", 3)), "009fff");
    EXPECT_EQ(vantor::hexEncode(Bytes{0xab, 0x01}), "ab01");
    EXPECT_TRUE(vantor::validUTF8("中文 ascii 😀"));
    for (const char* bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"})
        EXPECT_FALSE(vantor::validUTF8(bad)) << vantor::hexEncode(std::string(bad));
    // Each bad byte gets its own U+FFFD: the cut-off E4 B8 becomes two of them and FF one, while
    // the valid characters around them stay.
    EXPECT_EQ(vantor::toValidUTF8("a\xE4\xB8z\xff中"), "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD中");
}

TEST(Encoding, RFC3339FormatAndParse) {
    struct Case {
        std::int64_t unix;
        std::int64_t nanos;
        const char* text;
    };
    // Nanoseconds count forward from the second, also before 1970: -1 with 500000000 is half a
    // second before the epoch, 23:59:59.5. Trailing zeros of the fraction are dropped, so
    // 123400000 prints as .1234, and a zero fraction prints no point.
    const Case cases[] = {
        {-62135596800, 0, "0001-01-01T00:00:00Z"},
        {0, 0, "1970-01-01T00:00:00Z"},
        {1797318433, 123400000, "2026-12-15T07:07:13.1234Z"},
        {1797318433, 0, "2026-12-15T07:07:13Z"},
        {1797318433, 1, "2026-12-15T07:07:13.000000001Z"},
        {951782400, 999999999, "2000-02-29T00:00:00.999999999Z"},
        {-1, 500000000, "1969-12-31T23:59:59.5Z"},
        {253402300799, 0, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Time t = Time::fromUnix(c.unix, c.nanos);
        EXPECT_EQ(vantor::formatRFC3339(t), c.text);
        auto back = vantor::parseRFC3339(c.text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, t);
    }
    EXPECT_TRUE(Time().isZero());
    EXPECT_EQ(vantor::formatRFC3339(Time()), "0001-01-01T00:00:00Z");
    // The zero Time is the start of year 1, not the Unix epoch, so a timestamp of 0 is not
    // mistaken for an unset time.
    EXPECT_EQ(Time::fromUnix(-62135596800), Time());

    // Offsets are applied; extra fraction digits are dropped.
    EXPECT_EQ(*vantor::parseRFC3339("2026-12-15T15:07:13.1234+08:00"), Time::fromUnix(1797318433, 123400000));
    // A negative offset is added to reach UTC: 02:37:13 plus 4:30 is 07:07:13.
    EXPECT_EQ(*vantor::parseRFC3339("2026-12-15T02:37:13-04:30"), Time::fromUnix(1797318433));
    EXPECT_EQ(*vantor::parseRFC3339("1970-01-01T00:00:00.1234567891Z"), Time::fromUnix(0, 123456789));
    // The optional second argument is the offset in seconds; 8 * 3600 moves 07:07 to 15:07 and
    // replaces the "Z" with +08:00.
    EXPECT_EQ(vantor::formatRFC3339(Time::fromUnix(1797318433, 500000000), 8 * 3600), "2026-12-15T15:07:13.5+08:00");

    // Out-of-range values are refused and not carried over: 2026 has no 29 February, and hour 24
    // and second 60 are errors. The zone is required, with a colon in a numeric offset and a
    // capital Z.
    for (const char* bad : {"", "2026-12-15", "2026-12-15T07:07:13", "2026-12-15 07:07:13Z", "2026-13-01T00:00:00Z",
                            "2026-02-29T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T07:60:00Z",
                            "2026-12-15T07:07:60Z", "2026-12-15T07:07:13.Z", "2026-12-15T07:07:13+0800",
                            "2026-12-15T07:07:13+24:00", "2026-12-15T07:07:13Zx", "26-12-15T07:07:13Z",
                            "2026-12-15T07:07:13z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vantor::parseRFC3339(bad).has_value());
    }
}

TEST(Encoding, TimeAndSystemClock) {
    using namespace std::chrono;
    // Cast to the clock's own tick, which differs between platforms. Five microseconds is a value
    // that common ticks hold exactly, so the round trip can be compared for equality.
    auto tp = system_clock::time_point(duration_cast<system_clock::duration>(seconds(1797318433) + microseconds(5)));
    Time t = Time::fromSysTime(tp);
    EXPECT_EQ(vantor::formatRFC3339(t), "2026-12-15T07:07:13.000005Z");
    EXPECT_EQ(t.toSysTime(), tp);
    // The zero time lies outside system_clock's range and is clamped, not wrapped.
    EXPECT_EQ(Time().toSysTime(), system_clock::time_point::min());
    // Taken before Time::now(), and compared with "at least" because both readings can fall on the
    // same tick.
    auto before = system_clock::now();
    EXPECT_GE(Time::now(), Time::fromSysTime(before));
}

TEST(Encoding, ASCIICase) {
    // "@" and "[" are the direct neighbours of A to Z in ASCII, so an off-by-one in the range test
    // would change them.
    EXPECT_EQ(vantor::lowerASCII("Claude.EXE @[Z]"), "claude.exe @[z]");
    // Bytes of other characters pass unchanged (no locale folding of "É" or "Ｚ").
    EXPECT_EQ(vantor::lowerASCII("É中Ｚ"), "É中Ｚ");
    EXPECT_TRUE(vantor::equalFoldASCII("Verge-Mihomo", "vERGE-mIHOMO"));
    // In UTF-8 these are C3 89 and C3 A9, which differ only by 0x20. A fold that ignored that bit
    // in arbitrary bytes would wrongly call them equal.
    EXPECT_FALSE(vantor::equalFoldASCII("É", "é"));
    EXPECT_FALSE(vantor::equalFoldASCII("abc", "abcd"));
    EXPECT_FALSE(vantor::equalFoldASCII("@", "`"));  // 0x40 and 0x60 differ only in the case bit
    EXPECT_TRUE(vantor::equalFoldASCII("", ""));

    // Only the ends are trimmed; the space between the letters stays.
    EXPECT_EQ(vantor::trimASCIISpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(vantor::trimASCIISpace("\xE3\x80\x80x\xC2\xA0"), "\xE3\x80\x80x\xC2\xA0");  // other spaces stay
    // Text made up only of spaces becomes empty, the case where trimming from both ends meets.
    EXPECT_EQ(vantor::trimASCIISpace(" \t "), "");
}
