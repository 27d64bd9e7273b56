// IP address literals: strict parsing, canonical text, classification, host:port texts.
#pragma once

#include "base/error.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::ip {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses stay IPv6 until unmapped.
class Addr {
public:
    Addr() = default;  // the invalid address
    static Addr v4(std::array<std::uint8_t, 4> bytes);
    static Addr v6(std::array<std::uint8_t, 16> bytes);

    // IPv4 as four decimal parts 0-255 without leading zeros; IPv6 text forms with an
    // optional embedded IPv4 tail. No zone, brackets or surrounding spaces.
    static Result<Addr> parse(std::string_view text);

    bool valid() const { return family_ != 0; }
    bool is4() const { return family_ == 4; }
    bool is6() const { return family_ == 6; }
    bool is4in6() const;
    // The IPv4 address of an IPv4-mapped IPv6 address; other addresses unchanged.
    Addr unmap() const;

    const std::array<std::uint8_t, 16>& bytes16() const { return bytes_; }  // IPv4 as ::ffff:a.b.c.d
    std::array<std::uint8_t, 4> bytes4() const;  // for is4() or is4in6()

    // Dotted IPv4; RFC 5952 for IPv6, with IPv4-mapped written "::ffff:1.2.3.4".
    std::string toString() const;
    // Dotted IPv4 for IPv4 and IPv4-mapped addresses; RFC 5952 for other IPv6.
    std::string canonical() const { return unmap().toString(); }

    // Classification; IPv4-mapped addresses are judged as their IPv4 address.
    bool isUnspecified() const;
    bool isLoopback() const;
    bool isMulticast() const;
    bool isLinkLocalUnicast() const;
    bool isPrivate() const;
    bool isBroadcast() const;  // 255.255.255.255

    friend bool operator==(const Addr&, const Addr&) = default;
    friend std::strong_ordering operator<=>(const Addr&, const Addr&) = default;

private:
    int family_ = 0;
    std::array<std::uint8_t, 16> bytes_{};
};

// "host:port" split as in URLs: "[::1]:80" -> "::1","80"; the host may be a name.
// Fails on a missing port, unbalanced brackets or a colon in an unbracketed host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Joins with brackets when the host contains a colon: "[::1]:443", "127.0.0.1:443".
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);

// A port written in decimal: digits only (no sign, space or service name), at most 65535;
// 0 ("any free port") only when allowZero. The error names the text.
Result<std::uint16_t> parsePort(std::string_view text, bool allowZero = true);

// An IP literal and a decimal port 0-65535: "127.0.0.1:18789", "[::1]:80".
struct AddrPort {
    Addr addr;
    std::uint16_t port = 0;
    std::string toString() const;  // joinHostPort(addr.toString(), port)
    friend bool operator==(const AddrPort&, const AddrPort&) = default;
};
Result<AddrPort> parseAddrPort(std::string_view text);

}  // namespace vantor::ip
