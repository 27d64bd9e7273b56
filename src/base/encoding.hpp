// Byte and text encodings shared by the records: Base64, hex, UTF-8 repair, RFC 3339 time.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// A byte string. In JSON it is written as standard Base64 with padding.
using Bytes = std::vector<std::uint8_t>;

// Standard alphabet, always padded.
std::string base64Encode(std::string_view data);
std::string base64Encode(const Bytes& data);
// Strict: padding required, no white space or line breaks, unused trailing bits must be
// zero, so only the exact output of base64Encode is accepted.
Result<Bytes> base64Decode(std::string_view text);

// Lower-case hex.
std::string hexEncode(std::string_view data);
std::string hexEncode(const Bytes& data);

// One well-formed UTF-8 sequence: no overlong form, no surrogate, nothing above U+10FFFF.
struct UTF8Char {
    std::size_t length = 0;  // 0: the byte there starts no well-formed sequence
    char32_t codePoint = 0;
};
// The sequence starting at text[i] (i < text.size()).
UTF8Char decodeUTF8(std::string_view text, std::size_t i);

// Well-formed UTF-8 throughout.
bool validUTF8(std::string_view text);
// Every byte that does not start a well-formed sequence becomes one U+FFFD (as JSON
// encoders do; a run of bad bytes is not merged into a single replacement).
std::string toValidUTF8(std::string_view text);

// ASCII letters in lower case; every other byte unchanged (host names, paths, keywords).
char lowerASCII(char c);
std::string lowerASCII(std::string_view text);
// Equal when ASCII letters are compared without case.
bool equalFoldASCII(std::string_view a, std::string_view b);
// Without leading and trailing ASCII white space (space, \t, \r, \n, \v, \f).
std::string_view trimASCIISpace(std::string_view text);

// A UTC instant with nanosecond precision. system_clock only spans about ±292 years
// around 1970, but records must carry the zero time 0001-01-01T00:00:00Z, so the value is
// kept as seconds since that instant plus nanoseconds. The default value is that zero time.
class Time {
public:
    Time() = default;
    static Time fromSysTime(std::chrono::system_clock::time_point tp);
    static Time now() { return fromSysTime(std::chrono::system_clock::now()); }
    static Time fromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0);

    // Clamped to system_clock's range for times outside it (e.g. the zero time).
    std::chrono::system_clock::time_point toSysTime() const;
    std::int64_t unixSeconds() const { return sec_ - unixOffset; }
    std::int32_t nanosecond() const { return nsec_; }
    bool isZero() const { return sec_ == 0 && nsec_ == 0; }

    friend bool operator==(const Time&, const Time&) = default;
    friend std::strong_ordering operator<=>(const Time&, const Time&) = default;

    // Seconds from 0001-01-01 to 1970-01-01.
    static constexpr std::int64_t unixOffset = 719162LL * 86400;

private:
    std::int64_t sec_ = 0;   // since 0001-01-01T00:00:00Z
    std::int32_t nsec_ = 0;  // 0..999999999
};

// RFC 3339 with fractional seconds, trailing zeros dropped and no fraction when zero:
// "2026-12-15T07:07:13.1234Z", "0001-01-01T00:00:00Z". A non-zero offset (in seconds
// east of UTC, whole minutes) writes the local wall time with "+08:00"-style suffix.
std::string formatRFC3339(Time t, int utcOffsetSeconds = 0);
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; digits beyond nanoseconds are dropped.
Result<Time> parseRFC3339(std::string_view text);

}  // namespace vantor
