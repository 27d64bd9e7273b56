#include "gateway/chain.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vantor::gateway;

namespace {

Endpoint hop(std::string type, std::string host = "203.0.113.5", int port = 1080) {
    Endpoint e;
    e.Type = std::move(type);
    e.Host = std::move(host);
    e.Port = port;
    return e;
}

std::string check(const Endpoint& e) {
    auto r = validateEndpoint(e);
    return r ? "" : r.error().message();
}

std::string labels(std::size_t total) {
    // Labels of 63 bytes joined by dots, trimmed to the requested length.
    std::string s;
    while (s.size() < total) {
        if (!s.empty()) s += '.';
        s += std::string(63, 'a');
    }
    s.resize(total);
    if (s.back() == '.') s.back() = 'b';
    return s;
}

}  // namespace

TEST(Chain, EndpointRulesInOrder) {
    struct Case {
        const char* what;
        Endpoint e;
        const char* want;
    };
    auto with = [](Endpoint e, auto edit) {
        edit(e);
        return e;
    };
    const std::string snMsg = "TLS server name is invalid or supplied for a non-HTTPS proxy";
    Case cases[] = {
        {"socks5 plain", hop("socks5"), ""},
        {"type is exact", hop("SOCKS5"), "unsupported proxy type"},
        {"host name", hop("http", "proxy.example"), "proxy server must be an IP address, not a domain name"},
        {"bracketed", hop("http", "[::1]"), "proxy server must be an IP address, not a domain name"},
        {"leading zero", hop("http", "01.2.3.4"), "proxy server must be an IP address, not a domain name"},
        {"zone", hop("http", "fe80::1%eth0"), "proxy server must be an IP address, not a domain name"},
        {"unspecified v4", hop("http", "0.0.0.0"), "proxy server must be a unicast IP address"},
        {"unspecified v6", hop("http", "::"), "proxy server must be a unicast IP address"},
        {"multicast", hop("http", "239.1.1.1"), "proxy server must be a unicast IP address"},
        {"broadcast passes", hop("http", "255.255.255.255"), ""},
        {"loopback passes", hop("http", "127.0.0.1"), ""},
        {"v6 loopback passes", hop("http", "::1"), ""},
        {"port 0", hop("http", "1.2.3.4", 0), "port must be between 1 and 65535"},
        {"port 65536", hop("http", "1.2.3.4", 65536), "port must be between 1 and 65535"},
        {"long password first", with(hop("http"), [](Endpoint& e) { e.Password = std::string(300, 'p'); }),
         "invalid proxy credentials"},
        {"newline in user", with(hop("http"), [](Endpoint& e) { e.Username = "a\nb"; }), "invalid proxy credentials"},
        {"NUL in password", with(hop("http"), [](Endpoint& e) { e.Username = "u"; e.Password = std::string("a\0b", 3); }),
         "invalid proxy credentials"},
        {"password needs user", with(hop("http"), [](Endpoint& e) { e.Password = "p"; }),
         "a proxy password requires a username"},
        {"socks5 user without password", with(hop("socks5"), [](Endpoint& e) { e.Username = "u"; }),
         "SOCKS5 authentication requires a non-empty password"},
        {"http user without password", with(hop("http"), [](Endpoint& e) { e.Username = "u"; }), ""},
        {"http user colon", with(hop("https"), [](Endpoint& e) { e.Username = "a:b"; e.Password = "p"; }),
         "HTTP proxy username must not contain a colon"},
        {"server name on http", with(hop("http"), [](Endpoint& e) { e.ServerName = "proxy.example"; }), snMsg.c_str()},
        {"server name ok", with(hop("https"), [](Endpoint& e) { e.ServerName = "proxy.example"; }), ""},
        {"253 bytes", with(hop("https"), [&](Endpoint& e) { e.ServerName = labels(253); }), ""},
        {"254 bytes", with(hop("https"), [&](Endpoint& e) { e.ServerName = labels(254); }), snMsg.c_str()},
        {"slash", with(hop("https"), [](Endpoint& e) { e.ServerName = "a/b"; }), snMsg.c_str()},
        {"64-byte label", with(hop("https"), [](Endpoint& e) { e.ServerName = std::string(64, 'a') + ".b"; }),
         "TLS server name is invalid"},
        {"leading hyphen", with(hop("https"), [](Endpoint& e) { e.ServerName = "-a.b"; }), "TLS server name is invalid"},
        {"trailing hyphen", with(hop("https"), [](Endpoint& e) { e.ServerName = "a-.b"; }), "TLS server name is invalid"},
        {"double dot", with(hop("https"), [](Endpoint& e) { e.ServerName = "a..b"; }), "TLS server name is invalid"},
        {"trailing dot", with(hop("https"), [](Endpoint& e) { e.ServerName = "a.b."; }), "TLS server name is invalid"},
        {"underscore", with(hop("https"), [](Endpoint& e) { e.ServerName = "a_b.c"; }),
         "TLS server name must be an ASCII hostname"},
        {"non-ASCII", with(hop("https"), [](Endpoint& e) { e.ServerName = "b\xc3\xbc" "cher.de"; }),
         "TLS server name must be an ASCII hostname"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.e), c.want) << c.what;
}

TEST(Chain, ValidateChecksTheExitFirst) {
    Config c;
    c.Exit = hop("socks5", "1.2.3.4", 0);
    c.Relay = hop("http", "example.org");
    EXPECT_EQ(Validate(c).error().message(), "exit: port must be between 1 and 65535");

    c.Exit.Port = 1080;
    c.Relay = hop("http", "1.2.3.4", 0);
    EXPECT_EQ(Validate(c).error().message(), "relay: port must be between 1 and 65535");

    c.Relay.reset();
    EXPECT_TRUE(Validate(c));
}

TEST(Chain, SelfLoopIsRefusedOnlyOnTheListenerPort) {
    const int P = 18789;
    const std::string loop = "an upstream proxy cannot point to this local listener";
    for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"}) {
        Config c;
        c.Exit = hop("socks5", host, P);
        auto r = validateForListener(c, P);
        ASSERT_FALSE(r) << host;
        EXPECT_EQ(r.error().message(), loop) << host;
    }
    Config c;
    c.Exit = hop("socks5", "127.0.0.1", P + 1);
    EXPECT_TRUE(validateForListener(c, P));
    c.Relay = hop("http", "127.0.0.1", P);
    EXPECT_EQ(validateForListener(c, P).error().message(), loop);
}

TEST(Chain, AddressBracketsIPv6) {
    EXPECT_EQ(hop("http", "::1", 443).address(), "[::1]:443");
    EXPECT_EQ(hop("http", "127.0.0.1", 443).address(), "127.0.0.1:443");
}
