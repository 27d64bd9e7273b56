/*
 * Converts between raw bytes or instants and their text forms, and does small ASCII text jobs. The
 * Base64 and hex overloads for text and for byte vectors share one raw routine each, while the
 * UTF-8 functions all walk the input through decodeUTF8. Times pass through day counts: the
 * formatter splits an instant into days and seconds of the day and turns the days into a calendar
 * date, and the parser runs the inverse. Every Time built here goes through fromUnix, which
 * normalises the nanoseconds. Malformed input comes back as an error Result or a zero length, not
 * as an exception.
 */
#include "base/encoding.hpp"

#include <cstdio>
#include <limits>

namespace vantor {

namespace {

constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of a Base64 digit, or -1 for any other byte. '=' also gives -1, so the
// decoder has to handle permitted padding before it calls this.
int b64Val(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string base64Raw(const unsigned char* p, std::size_t n) {
    std::string out;
    // Each started group of three bytes yields four characters, so 4 bytes reserve (4 + 2) / 3 * 4
    // = 8.
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
        out += b64[(v >> 18) & 63];
        out += b64[(v >> 12) & 63];
        out += b64[(v >> 6) & 63];
        out += b64[v & 63];
    }
    // One or two bytes are left over; the missing low bits stay zero, which the strict decoder
    // relies on. "M" (0x4d) gives digits 19 and 16, hence "TQ==".
    if (std::size_t rest = n - i) {
        unsigned v = unsigned{p[i]} << 16;
        if (rest == 2) v |= unsigned{p[i + 1]} << 8;
        out += b64[(v >> 18) & 63];
        out += b64[(v >> 12) & 63];
        out += rest == 2 ? b64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string hexRaw(const unsigned char* p, std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

// Howard Hinnant's civil calendar algorithms; days are counted from 1970-01-01.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the previous year, so a leap day is the
    // last day of its year and shifts no later month.
    y -= m <= 2;
    // Rounds down for negative years too, keeping yoe in 0..399. January of year 0 becomes y = -1,
    // which gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March; (153 * month + 2) / 5 is the number of days before
    // that month. April is month 1, so 155 / 5 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves day zero from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

// Inverse of daysFromCivil, using the same years that start in March. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is 1 January; the final m <= 2 adds the year back,
// giving 1970.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe before dividing by 365; otherwise the last days of a cycle
    // would spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// m must be 1..12 because it indexes the table. February has 29 days in 2000 but 28 in 1900.
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
    return dim[m - 1];
}

// Rounds towards negative infinity, where plain division rounds towards zero. Second -1 divided by
// 86400 must fall on day -1, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string base64Encode(std::string_view data) {
    // The bytes are read as unsigned; as a signed char, a byte from 0x80 up would widen to a
    // negative number and spoil the table index.
    return base64Raw(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}
std::string base64Encode(const Bytes& data) { return base64Raw(data.data(), data.size()); }

Result<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            // Padding counts only in the last two places of the final group. Elsewhere '=' falls
            // through to b64Val and is rejected.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            v[k] = b64Val(c);
            // The pad test catches a digit after padding, as in "TQ=A", which fails at byte 3.
            if (v[k] < 0 || pad) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "illegal base64 data at input byte %zu", i + k);
                return fail(buf);
            }
        }
        unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
        // The bits that padding leaves unused must be zero, or several texts would decode to the
        // same bytes. "TR==" leaves 0x1000 in the low 16 bits and is refused, while "TQ==" passes.
        if ((pad == 1 && (bits & 0xff)) || (pad == 2 && (bits & 0xffff)))
            return fail("illegal base64 data: non-zero trailing bits");
    }
    return out;
}

std::string hexEncode(std::string_view data) {
    return hexRaw(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}
std::string hexEncode(const Bytes& data) { return hexRaw(data.data(), data.size()); }

// The lead byte fixes the length and the allowed range of the second byte; each later byte then
// adds six bits. E2 82 AC builds 0x2, 0x82 and finally 0x20AC.
UTF8Char decodeUTF8(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return {1, c};
    std::size_t n;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, cp = c & 0x0f;
        if (c == 0xe0) lo = 0xa0;  // overlong
        if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, cp = c & 0x07;
        if (c == 0xf0) lo = 0x90;  // overlong
        if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and bytes
        // above F4 end here.
        return {};
    }
    // Must come before the reads below, since a sequence cut off by the end of the text would be
    // read past its end.
    if (i + n > s.size()) return {};
    if (at(i + 1) < lo || at(i + 1) > hi) return {};
    for (std::size_t k = 1; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return {};
        cp = (cp << 6) | (at(i + k) & 0x3f);
    }
    return {n, cp};
}

bool validUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = decodeUTF8(text, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string toValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = decodeUTF8(text, i).length;
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by a single byte so that a valid sequence right after a bad byte is still
            // found. A cut-off E2 82 therefore yields two replacements.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

Time Time::fromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    // Carries whole seconds out of the nanoseconds so that nsec_ ends up in 0..999999999, which
    // the member-wise comparison needs to order times correctly. fromUnix(0, -1) becomes second -1
    // with 999999999 nanoseconds.
    seconds += floorDiv(nanoseconds, 1'000'000'000);
    nanoseconds -= floorDiv(nanoseconds, 1'000'000'000) * 1'000'000'000;
    Time t;
    t.sec_ = seconds + unixOffset;
    t.nsec_ = static_cast<std::int32_t>(nanoseconds);
    return t;
}

Time Time::fromSysTime(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto d = tp.time_since_epoch();
    // floor keeps the remainder non-negative before 1970: half a second before the epoch is second
    // -1 plus 500000000 ns.
    auto s = floor<seconds>(d);
    auto ns = duration_cast<nanoseconds>(d - s);
    return fromUnix(s.count(), ns.count());
}

std::chrono::system_clock::time_point Time::toSysTime() const {
    using namespace std::chrono;
    using D = system_clock::duration;
    // Whole seconds that fit in the clock's duration, with a second of margin for the fraction.
    const std::int64_t maxSec = duration_cast<seconds>(D::max()).count() - 1;
    const std::int64_t minSec = duration_cast<seconds>(D::min()).count() + 1;
    std::int64_t s = unixSeconds();
    // The limits are tested before the conversion below, because multiplying a far-off second
    // count into clock ticks would overflow.
    if (s > maxSec) return system_clock::time_point(D::max());
    if (s < minSec) return system_clock::time_point(D::min());
    return system_clock::time_point(duration_cast<D>(seconds(s)) + duration_cast<D>(nanoseconds(nsec_)));
}

std::string formatRFC3339(Time t, int utcOffsetSeconds) {
    std::int64_t local = t.unixSeconds() + utcOffsetSeconds;
    // Floor division keeps sod in 0..86399 for times before 1970 as well.
    std::int64_t days = floorDiv(local, 86400);
    std::int64_t sod = local - days * 86400;
    Civil c = civilFromDays(days);
    char buf[80];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.y), c.m, c.d,
                          static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    // The test for zero also guarantees a non-zero digit, so the trimming loop stops before it
    // reaches the dot. 123400000 becomes ".1234".
    if (t.nanosecond() != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(t.nanosecond()));
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    if (utcOffsetSeconds == 0) {
        out += 'Z';
    } else {
        int off = utcOffsetSeconds / 60;
        char sign = off < 0 ? '-' : '+';
        // The sign is already stored, so the offset is made positive; otherwise both / and % would
        // give negative parts. -19800 seconds is -330 minutes, written "-05:30".
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
        out += buf;
    }
    return out;
}

Result<Time> parseRFC3339(std::string_view s) {
    auto bad = [] { return fail("cannot parse time: not an RFC 3339 date and time"); };
    std::size_t pos = 0;
    // Reads exactly the given number of digits; pos and out change only on success.
    auto num = [&](std::size_t digits, int& out) {
        if (pos + digits > s.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            char c = s[pos + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        pos += digits;
        return true;
    };
    auto lit = [&](char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    int y, mo, d, h, mi, sec;
    if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T') || !num(2, h) || !lit(':') ||
        !num(2, mi) || !lit(':') || !num(2, sec))
        return bad();
    // The month is checked before daysInMonth uses it as an index, so the order of these tests
    // matters. Second 60, a leap second, is refused.
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
        mi > 59 || sec > 59)
        return fail("cannot parse time: a field is out of range");
    std::int64_t nanos = 0;
    if (lit('.')) {
        std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits
            // scale reaches 0 and further digits add nothing.
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return bad();
    }
    int offset = 0;
    if (lit('Z')) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        bool neg = s[pos++] == '-';
        int oh, om;
        if (!num(2, oh) || !lit(':') || !num(2, om)) return bad();
        if (oh > 23 || om > 59) return fail("cannot parse time: time zone offset out of range");
        offset = (oh * 60 + om) * 60 * (neg ? -1 : 1);
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The text holds local time, so the offset is subtracted: 08:00 at +08:00 is 00:00 UTC.
    std::int64_t unix = days * 86400 + h * 3600 + mi * 60 + sec - offset;
    return Time::fromUnix(unix, nanos);
}

// Unlike std::tolower it ignores the locale, so bytes of multi-byte UTF-8 characters stay intact.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    // Equal lengths are also what makes indexing b with a's positions valid below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

// Returns a view into the caller's text, which must outlive it; text of white space alone gives an
// empty view.
std::string_view trimASCIISpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace vantor
