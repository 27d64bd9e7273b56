#include "gateway/protocol.hpp"

#include "base/ip.hpp"

#include <charconv>

namespace vantor::gateway {

namespace {

bool validDomainByte(unsigned char c) {
    if (c < 33 || c > 126) return false;
    return std::string_view("/:\\@[]?#").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

Result<destination> parseDestination(std::string_view text) {
    auto split = ip::splitHostPort(text);
    if (!split || split->first.empty()) return fail("destination must include a host and port");
    const std::string& port = split->second;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
        return fail("invalid destination port");
    }
    destination d{split->first, static_cast<std::uint16_t>(value)};
    if (ip::Addr::parse(d.host)) return d;
    if (d.host.size() >= 256) return fail("destination domain name is too long");
    for (unsigned char c : d.host) {
        if (!validDomainByte(c)) return fail("invalid destination domain name");
    }
    return d;
}

std::string destination::text() const { return ip::joinHostPort(host, port); }

std::string destination::bytes() const {
    std::string out;
    auto addr = ip::Addr::parse(host);
    if (addr && (addr->is4() || addr->is4in6())) {
        out += '\x01';
        for (auto b : addr->bytes4()) out += static_cast<char>(b);
    } else if (addr) {
        out += '\x04';
        for (auto b : addr->bytes16()) out += static_cast<char>(b);
    } else {
        // parseDestination keeps names below 256 bytes, so the length fits one byte.
        out += '\x03';
        out += static_cast<char>(host.size());
        out += host;
    }
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
    return out;
}

Result<destination> readDestination(const exactReader& read, std::uint8_t addressType) {
    destination d;
    switch (addressType) {
    case 0x01: {
        char b[4];
        if (auto r = read(b); !r) return fail(r.error());
        std::array<std::uint8_t, 4> a{};
        for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(b[i]);
        d.host = ip::Addr::v4(a).toString();
        break;
    }
    case 0x04: {
        char b[16];
        if (auto r = read(b); !r) return fail(r.error());
        std::array<std::uint8_t, 16> a{};
        for (int i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(b[i]);
        d.host = ip::Addr::v6(a).canonical();
        break;
    }
    case 0x03: {
        char len = 0;
        if (auto r = read(std::span<char>(&len, 1)); !r || len == 0) return fail("invalid SOCKS5 address");
        d.host.resize(static_cast<unsigned char>(len));
        if (auto r = read(d.host); !r) return fail(r.error());
        break;
    }
    default:
        return fail("unsupported SOCKS5 address type");
    }
    char p[2];
    if (auto r = read(p); !r) return fail(r.error());
    d.port = static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
    return d;
}

}  // namespace vantor::gateway
