#include "gateway/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vantor;
using namespace vantor::gateway;

TEST(Destination, Parse) {
    struct Case {
        const char* in;
        const char* host;  // empty when an error is expected
        int port;
        const char* err;
    };
    const std::string longName = std::string(255, 'a') + ":80";
    const std::string tooLong = std::string(256, 'a') + ":80";
    const std::string name255(255, 'a');
    Case cases[] = {
        {"example.com:443", "example.com", 443, ""},
        {"Example.COM:443", "Example.COM", 443, ""},  // kept exactly as given
        {"under_score.example:80", "under_score.example", 80, ""},
        {"1.2.3.4:1", "1.2.3.4", 1, ""},
        {"[::1]:65535", "::1", 65535, ""},
        {"::1:80", "", 0, "destination must include a host and port"},
        {":80", "", 0, "destination must include a host and port"},
        {"example.com", "", 0, "destination must include a host and port"},
        {"example.com:0", "", 0, "invalid destination port"},
        {"example.com:65536", "", 0, "invalid destination port"},
        {"example.com:+80", "", 0, "invalid destination port"},
        {"example.com:http", "", 0, "invalid destination port"},
        {longName.c_str(), name255.c_str(), 80, ""},
        {tooLong.c_str(), "", 0, "destination domain name is too long"},
        {"a b:80", "", 0, "invalid destination domain name"},
        {"a@b:80", "", 0, "invalid destination domain name"},
        {"caf\xc3\xa9:80", "", 0, "invalid destination domain name"},
    };
    for (const auto& c : cases) {
        auto d = parseDestination(c.in);
        if (*c.err) {
            ASSERT_FALSE(d) << c.in;
            EXPECT_EQ(d.error().message(), c.err) << c.in;
        } else {
            ASSERT_TRUE(d) << c.in << ": " << d.error().message();
            EXPECT_EQ(d->host, c.host);
            EXPECT_EQ(d->port, c.port);
        }
    }
}

TEST(Destination, SocksAddressCodecRoundTrips) {
    struct Case {
        const char* in;
        std::string wire;
        const char* back;  // what readDestination yields
    };
    Case cases[] = {
        {"1.2.3.4:80", std::string("\x01\x01\x02\x03\x04\x00\x50", 7), "1.2.3.4"},
        {"[::ffff:1.2.3.4]:80", std::string("\x01\x01\x02\x03\x04\x00\x50", 7), "1.2.3.4"},
        {"[2001:db8::1]:443",
         std::string("\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xbb", 19), "2001:db8::1"},
        {"claude.ai:443", std::string("\x03\x09" "claude.ai\x01\xbb", 13), "claude.ai"},
    };
    for (const auto& c : cases) {
        auto d = parseDestination(c.in);
        ASSERT_TRUE(d) << c.in;
        std::string wire = d->bytes();
        EXPECT_EQ(wire, c.wire) << c.in;

        std::size_t at = 1;
        exactReader read = [&](std::span<char> buf) -> Result<void> {
            if (wire.size() - at < buf.size()) return fail("unexpected EOF", ErrorKind::eof);
            std::memcpy(buf.data(), wire.data() + at, buf.size());
            at += buf.size();
            return {};
        };
        auto back = readDestination(read, static_cast<std::uint8_t>(wire[0]));
        ASSERT_TRUE(back) << c.in;
        EXPECT_EQ(back->host, c.back);
        EXPECT_EQ(back->port, d->port);
        EXPECT_EQ(at, wire.size());
    }
}

TEST(Destination, ReadDestinationErrors) {
    std::string wire;
    std::size_t at = 0;
    exactReader read = [&](std::span<char> buf) -> Result<void> {
        if (wire.size() - at < buf.size()) return fail("unexpected EOF", ErrorKind::eof);
        std::memcpy(buf.data(), wire.data() + at, buf.size());
        at += buf.size();
        return {};
    };
    wire = std::string("\x00", 1);
    EXPECT_EQ(readDestination(read, 0x03).error().message(), "invalid SOCKS5 address");
    at = 0;
    wire = "";
    EXPECT_EQ(readDestination(read, 0x03).error().message(), "invalid SOCKS5 address");
    at = 0;
    EXPECT_EQ(readDestination(read, 0x02).error().message(), "unsupported SOCKS5 address type");
    at = 0;
    wire = "\x01\x02";  // short IPv4: the read error itself
    EXPECT_EQ(readDestination(read, 0x01).error().message(), "unexpected EOF");
}
