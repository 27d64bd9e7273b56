/*
 * Checks how destination strings are parsed and encoded, then runs the client side of the SOCKS5
 * and HTTP CONNECT handshakes against a scripted peer. The codec tests use no socket: a lambda
 * over a string plays the part of the network read. The handshake tests hand the peer a script of
 * exact reads and writes, dial it, run the connect function and compare the error text or the
 * bytes sent. A script and the client take turns, so a read size in a script has to equal what the
 * client sends at that step.
 */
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
    // The table keeps raw pointers, so these strings are named locals that outlive it. 255 bytes
    // is the longest host accepted and 256 the first refused; the ":80" does not count towards the
    // length.
    const std::string longName = std::string(255, 'a') + ":80";
    const std::string tooLong = std::string(256, 'a') + ":80";
    const std::string name255(255, 'a');
    // An IPv6 host needs brackets, which are dropped from the result: "[::1]:65535" gives "::1",
    // while "::1:80" is refused. Ports are plain digits from 1 to 65535, so "+80" and "http" fail
    // with the same message as 0 and 65536.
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
        // An empty err marks an input that must parse. These are ASSERTs because error() and the
        // arrow below are each valid for one outcome only.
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
        // Type byte, address, then port with the high byte first, so 443 ends in 01 bb. The
        // lengths are given explicitly where the literals are built, because a zero byte would
        // otherwise end the string early.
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

        // The type byte is handed to readDestination separately, so reading starts just behind it.
        std::size_t at = 1;
        exactReader read = [&](std::span<char> buf) -> Result<void> {
            // A short read fails without moving at. As at never passes the end of wire, the
            // unsigned subtraction cannot wrap.
            if (wire.size() - at < buf.size()) return fail("unexpected EOF", ErrorKind::eof);
            std::memcpy(buf.data(), wire.data() + at, buf.size());
            at += buf.size();
            return {};
        };
        auto back = readDestination(read, static_cast<std::uint8_t>(wire[0]));
        ASSERT_TRUE(back) << c.in;
        EXPECT_EQ(back->host, c.back);
        EXPECT_EQ(back->port, d->port);
        // The decoder must stop exactly at the end of the port: on a real connection the next
        // bytes belong to whatever follows the address.
        EXPECT_EQ(at, wire.size());
    }
}

TEST(Destination, ReadDestinationErrors) {
    std::string wire;
    std::size_t at = 0;
    // Captures wire and at by reference, so a case changes its input by assigning to them.
    exactReader read = [&](std::span<char> buf) -> Result<void> {
        if (wire.size() - at < buf.size()) return fail("unexpected EOF", ErrorKind::eof);
        std::memcpy(buf.data(), wire.data() + at, buf.size());
        at += buf.size();
        return {};
    };
    // A domain length of zero is refused.
    wire = std::string("\x00", 1);
    EXPECT_EQ(readDestination(read, 0x03).error().message(), "invalid SOCKS5 address");
    // Has to be reset before the next read: with at still 1 and an empty wire, the size minus at
    // would wrap to a huge number and the length check would pass.
    at = 0;
    // Here the length byte itself is missing, which gives the address error and not the reader's
    // own text.
    wire = "";
    EXPECT_EQ(readDestination(read, 0x03).error().message(), "invalid SOCKS5 address");
    at = 0;
    // wire is still empty, so this message shows that the type is refused for itself and not
    // because a read failed.
    EXPECT_EQ(readDestination(read, 0x02).error().message(), "unsupported SOCKS5 address type");
    at = 0;
    wire = "\x01\x02";  // short IPv4: the read error itself
    EXPECT_EQ(readDestination(read, 0x01).error().message(), "unexpected EOF");
}

// ---- client handshakes against scripted peers ----

#include "peer.hpp"

using vantor::test::dial;
using vantor::test::readN;
using vantor::test::ScriptedPeer;

namespace {

// The tests dial the peer themselves, so host and port here do not choose where the connection
// goes. The credentials do matter: with a user name the client offers method 2, without one method
// 0.
Endpoint socksHop(std::string user = "", std::string pass = "") {
    Endpoint e;
    e.Type = "socks5";
    e.Host = "127.0.0.1";
    e.Port = 1;
    e.Username = std::move(user);
    e.Password = std::move(pass);
    return e;
}

// Returns the handshake's error text, or an empty string on success. dst is dereferenced without a
// check and so must be parseable. The connection is declared after the peer and is therefore
// destroyed before it.
std::string socksError(const std::function<void(net::Conn&)>& script, const Endpoint& hop,
                       const std::string& dst = "claude.ai:443") {
    ScriptedPeer peer(script);
    auto c = dial(peer.address());
    auto r = socksConnect(*c, *parseDestination(dst), hop);
    return r ? "" : r.error().message();
}

// Version 5, code 0, a reserved byte, address type 1, then four address and two port bytes, all
// zero.
const std::string okReply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

}  // namespace

TEST(SocksConnect, AuthenticatesAndSendsADomainAsType3) {
    std::string seen;
    auto err = socksError(
        [&](net::Conn& c) {
            // Version, method count and the single method offered.
            seen += readN(c, 3);
            (void)c.write(std::string("\x05\x02", 2));
            // Version, name length, "user", password length, "secret": 13 bytes.
            seen += readN(c, 1 + 1 + 4 + 1 + 6);
            (void)c.write(std::string("\x01\x00", 2));
            // Four fixed bytes, the name length, the 9 bytes of "claude.ai" and the port: 16 in
            // total.
            seen += readN(c, 4 + 1 + 9 + 2);
            (void)c.write(okReply);
        },
        socksHop("user", "secret"));
    EXPECT_EQ(err, "");
    // The name travels as text, so it is not resolved on the client side. The explicit size of 32
    // is needed because the request contains a zero byte.
    EXPECT_EQ(seen, std::string("\x05\x01\x02" "\x01\x04user\x06secret" "\x05\x01\x00\x03\x09" "claude.ai\x01\xbb", 3 + 13 + 16));
}

TEST(SocksConnect, Failures) {
    struct Case {
        const char* what;
        std::function<void(net::Conn&)> script;
        Endpoint hop;
        const char* want;
    };
    // A script plays the handshake correctly up to the one answer that is wrong. The hop belongs
    // to the case because it decides the method offered: answering 2 is an error only when the hop
    // has no credentials.
    Case cases[] = {
        {"method 0xFF", [](net::Conn& c) { readN(c, 3); (void)c.write(std::string("\x05\xff", 2)); }, socksHop(),
         "SOCKS5 authentication method rejected"},
        {"other method than offered", [](net::Conn& c) { readN(c, 3); (void)c.write(std::string("\x05\x02", 2)); },
         socksHop(), "SOCKS5 authentication method rejected"},
        {"closed at greeting", [](net::Conn& c) { readN(c, 3); }, socksHop(), "cannot read SOCKS5 greeting"},
        {"auth status 1",
         [](net::Conn& c) {
             readN(c, 3);
             (void)c.write(std::string("\x05\x02", 2));
             // Version, length, "u", length, "pw": 6 bytes.
             readN(c, 6);
             (void)c.write(std::string("\x01\x01", 2));
         },
         socksHop("u", "pw"), "SOCKS5 authentication failed"},
        {"reply code 5",
         [](net::Conn& c) {
             readN(c, 3);
             (void)c.write(std::string("\x05\x00", 2));
             readN(c, 4 + 1 + 9 + 2);
             (void)c.write(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
         },
         socksHop(), "SOCKS5 connection rejected (code 5)"},
        {"bad version in reply",
         [](net::Conn& c) {
             readN(c, 3);
             (void)c.write(std::string("\x05\x00", 2));
             readN(c, 16);
             (void)c.write(std::string("\x04\x00\x00\x01\0\0\0\0\0\0", 10));
         },
         socksHop(), "invalid SOCKS5 connection response"},
        {"bound address type 2",
         [](net::Conn& c) {
             // The reply code is success here, yet the address type must still be known, since it
             // decides how many bytes come before the tunnel's own data.
             readN(c, 3);
             (void)c.write(std::string("\x05\x00", 2));
             readN(c, 16);
             (void)c.write(std::string("\x05\x00\x00\x02\0\0\0\0\0\0", 10));
         },
         socksHop(), "invalid SOCKS5 bound address"},
    };
    for (auto& c : cases) EXPECT_EQ(socksError(c.script, c.hop), c.want) << c.what;
}

namespace {

Endpoint httpHop(std::string user = "", std::string pass = "") {
    Endpoint e = socksHop(std::move(user), std::move(pass));
    e.Type = "http";
    return e;
}

// Returns an empty string if no complete head arrives. The buffer is local, so bytes read beyond
// the head are lost with it; that works here because the client waits for the reply before sending
// more.
std::string readHead(net::Conn& c) {
    net::BufReader r(c);
    auto h = readHTTPHeader(r, 65536);
    return h ? *h : "";
}

}  // namespace

TEST(HttpConnect, SendsTheExactRequestAndKeepsEarlyBytes) {
    std::string head;
    // The head and the first tunnel bytes go out in one write, so the client may well read both at
    // once. httpConnect then has to hand the surplus on through the stream it returns.
    ScriptedPeer peer([&](net::Conn& c) {
        head = readHead(c);
        (void)c.write("HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nearly bytes");
    });
    // The password contains a colon itself, which Basic credentials allow because the first colon
    // is the separator. The target's brackets are kept in both the request line and Host.
    auto stream = httpConnect(dial(peer.address()), "[2001:db8::1]:443", httpHop("user", "p:w"));
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(head,
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpwOnc=\r\n\r\n");
    EXPECT_EQ(readN(**stream, 11), "early bytes");
}

TEST(HttpConnect, Failures) {
    // A header of 33000 bytes exceeds what httpConnect accepts for a reply head, so it counts as
    // unreadable despite its 200 status.
    const std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(33000, 'a') + "\r\n\r\n";
    struct Case {
        std::string reply;
        const char* want;
    };
    // Only a 2xx status is accepted; 300, 407 and the non-numeric "2x0" are rejections, while a
    // wrong version or a missing status is an invalid response. The last row shows what is
    // tolerated: several spaces or a tab between fields, and bare line feeds.
    Case cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP relay connection was rejected"},
        {"HTTP/1.0 300 Multiple\r\n\r\n", "HTTP relay connection was rejected"},
        {"HTTP/2.0 200 OK\r\n\r\n", "invalid HTTP relay response"},
        {"HTTP/1.1\r\n\r\n", "invalid HTTP relay response"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP relay connection was rejected"},
        {huge, "cannot read HTTP relay response header"},
        {"HTTP/1.1 200 OK\r\n", "cannot read HTTP relay response header"},  // closed mid-head
        {"HTTP/1.0   204\tNo Content\n\n", ""},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](net::Conn& conn) {
            readHead(conn);
            (void)conn.write(c.reply);
            (void)conn.closeWrite();
            // The write side is already closed, so a truncated head ends in EOF at the client.
            // This read keeps the peer's end open until the client lets go, so the reply is not
            // cut short by an early close.
            readN(conn, 1);
        });
        auto r = httpConnect(dial(peer.address()), "1.2.3.4:80", httpHop());
        EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.reply.substr(0, 40);
    }
}

TEST(ReadHTTPHeader, LimitIsInclusive) {
    for (std::size_t limit : {std::size_t(100), std::size_t(99)}) {
        // The request line takes 16 bytes, "X: " 3 and the two closing line ends 4, which leaves
        // 77 letters to reach exactly 100. A limit of 100 must pass and 99 must fail.
        std::string head = "GET / HTTP/1.1\r\nX: " + std::string(100 - 16 - 3 - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), 100u);
        ScriptedPeer peer([&](net::Conn& c) {
            (void)c.write(head + "body");
            readN(c, 1);
        });
        auto c = dial(peer.address());
        net::BufReader r(*c, 16);  // lines longer than the buffer arrive in pieces
        auto got = readHTTPHeader(r, limit);
        if (limit == 100) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, head);
            // How much of the body has been buffered depends on timing, so the expected text is
            // trimmed to what is there: with "bo" pending, only "bo" is compared.
            EXPECT_EQ(r.pending().substr(0, 4), std::string_view("body").substr(0, r.pending().size()));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "HTTP header is too large");
        }
    }
}
