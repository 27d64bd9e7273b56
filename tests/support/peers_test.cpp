// The proxy peers fixture (peers.sh) does what the gateway tests rely on: each peer
// carries a tunnel to a loopback echo server, checks exactly its own account, dante
// passes a half-close through, and peers chain. The client handshakes here are minimal
// on purpose; the real ones live in src/gateway.
#include "support/conn_server.hpp"
#include "support/peers.hpp"

#include "base/encoding.hpp"
#include "base/net.hpp"
#include "base/tls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Sets the deadline on both ends: client connections and echo sessions each get one fixed point in
// time, which later reads and writes don't extend.
constexpr auto kBound = 20s;  // only guards against a hang
constexpr std::string_view kFarewell = "bye\n";

// Echoes every byte; once the client half-closes it sends kFarewell and closes.
class EchoServer {
public:
    EchoServer() {
        auto started = server_.start(serve);
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
    }
    int port() const { return server_.port(); }

private:
    static void serve(net::Conn& c) {
        c.setDeadline(Clock::now() + kBound);
        char buf[16384];
        for (;;) {
            auto n = c.read(buf);
            if (!n) {
                // Only a clean end of stream earns the farewell. A passed deadline or a broken
                // connection just closes, so a client that reads kFarewell knows its half-close
                // arrived as one.
                if (n.error().is(ErrorKind::eof)) (void)c.write(kFarewell);
                break;
            }
            if (!c.write(std::span<const char>(buf, *n))) break;
        }
        c.close();
    }

    ConnServer server_;
};

// Gives exactly n bytes or an error, never a shorter string, so callers may index the result
// without checking its size.
Result<std::string> readExactly(net::Conn& c, std::size_t n) {
    std::string s(n, '\0');
    if (auto r = net::readFull(c, s); !r) return fail(r.error());
    return s;
}

// SOCKS5 CONNECT to 127.0.0.1:port, with username/password when an account is given.
Result<void> socksConnect(net::Conn& c, int port, const std::optional<PeerAccount>& account) {
    // A single method is offered, so the peer must take it or refuse. With an account, "no
    // authentication" is not on offer, and a peer that would skip the password check can't pass
    // unnoticed.
    const char method = account ? 0x02 : 0x00;
    if (auto w = c.write(std::string{0x05, 0x01, method}); !w) return fail(w.error());
    auto chosen = readExactly(c, 2);
    if (!chosen) return fail(chosen.error().wrap("method reply: "));
    if ((*chosen)[0] != 0x05 || (*chosen)[1] != method) return fail("peer refused the auth method");
    if (account) {
        // Each length travels in one byte, so user and password may have at most 255 bytes each.
        std::string req{0x01, static_cast<char>(account->user.size())};
        req += account->user;
        req += static_cast<char>(account->password.size());
        req += account->password;
        if (auto w = c.write(req); !w) return fail(w.error());
        auto status = readExactly(c, 2);
        if (!status) return fail(status.error().wrap("auth reply: "));
        // The cast keeps a status above 127 from printing as a negative number where char is
        // signed. Tests compare this text exactly.
        if ((*status)[1] != 0x00) return fail("auth status " + std::to_string(static_cast<unsigned char>((*status)[1])));
    }
    // Version 5, CONNECT, a reserved zero, address type IPv4, the four address bytes, then the
    // port with its high byte first: 8080 is 0x1F90 and goes out as 0x1F, 0x90.
    std::string req{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    if (auto w = c.write(req); !w) return fail(w.error());
    auto head = readExactly(c, 4);
    if (!head) return fail(head.error().wrap("connect reply: "));
    if ((*head)[1] != 0x00) return fail("connect status " + std::to_string(static_cast<unsigned char>((*head)[1])));
    // The reply's length depends on its address type: 16 + 2 bytes or 4 + 2. The rest must be read
    // here, or it would show up as the first bytes of the tunnel.
    const std::size_t rest = (*head)[3] == 0x04 ? 18 : 6;  // bound IPv6 or IPv4 address + port
    if (auto tail = readExactly(c, rest); !tail) return fail(tail.error());
    return {};
}

// HTTP CONNECT to 127.0.0.1:port; the error carries the status line's code.
Result<void> httpConnect(net::Conn& c, int port, const std::optional<PeerAccount>& account) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (account) req += "Proxy-Authorization: Basic " + base64Encode(account->user + ":" + account->password) + "\r\n";
    req += "\r\n";
    if (auto w = c.write(req); !w) return fail(w.error());
    // Byte by byte, so nothing past the head is taken from the tunnel.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        // Bounds a peer that keeps sending but never ends its head.
        if (head.size() > 16384) return fail("response head too long");
        auto ch = readExactly(c, 1);
        if (!ch) return fail(ch.error().wrap("response head: "));
        head += *ch;
    }
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 407 ..." the code is the three
    // characters from offset 9.
    const std::string code = head.substr(9, 3);
    if (!head.starts_with("HTTP/1.") || code != "200") return fail("status " + code);
    return {};
}

enum class Kind { socks5, http, https };

// withAccount tells open whether to send the peer's own account. enter doesn't look at it and
// sends whatever account it is handed.
struct Hop {
    const char* peer;
    Kind kind;
    bool withAccount;
};

class PeersTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so tests may use peers_ and echo_
    // unchecked.
    void SetUp() override {
        peers_ = requirePeers();
        ASSERT_NE(peers_, nullptr);
        ASSERT_NE(echo_.port(), 0);
    }

    // An unknown name marks the test as failed but doesn't stop it; the caller goes on with an
    // empty Peer, port 0 and no account.
    Peer peer(const std::string& name) {
        auto p = peers_->get(name);
        EXPECT_TRUE(p) << (p ? "" : p.error().message());
        return p ? *p : Peer{};
    }

    // Runs hop's handshake on c, asking for 127.0.0.1:port; returns the tunnel (for
    // "https" the TLS session inside c).
    Result<net::ConnPtr> enter(net::ConnPtr c, const Hop& hop, int port, const std::optional<PeerAccount>& account) {
        if (hop.kind == Kind::socks5) {
            if (auto r = socksConnect(*c, port, account); !r) return fail(r.error());
            return c;
        }
        if (hop.kind == Kind::https) {
            tls::Options o;
            o.serverName = kProxyServerName;
            o.rootsPem = peers_->caPem;
            auto t = tls::client(Scope::withTimeout(Scope::background(), kBound), std::move(c), o);
            if (!t) return fail(t.error().wrap("TLS: "));
            c = std::move(*t);
            // c now points to the TLS session, a different object from the one that got its
            // deadline before.
            c->setDeadline(Clock::now() + kBound);
        }
        // Reached for both http and https; for the latter the CONNECT request and its credentials
        // travel inside TLS.
        if (auto r = httpConnect(*c, port, account); !r) return fail(r.error());
        return c;
    }

    // Dials the first hop and walks the chain to the echo server.
    Result<net::ConnPtr> open(const std::vector<Hop>& chain) {
        auto c = net::dialTCP(Scope::withTimeout(Scope::background(), kBound), peer(chain.front().peer).address());
        if (!c) return fail(c.error().wrap("dial: "));
        net::ConnPtr conn = std::move(*c);
        conn->setDeadline(Clock::now() + kBound);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const Peer here = peer(chain[i].peer);
            // Each hop is asked for the port of the one after it, the last for the echo server.
            // With dante and tinyproxy-auth, dante is asked for tinyproxy-auth's port, then
            // tinyproxy-auth, spoken to through that tunnel, for echo_.port().
            const int next = i + 1 < chain.size() ? peer(chain[i + 1].peer).port : echo_.port();
            auto t = enter(std::move(conn), chain[i], next, chain[i].withAccount ? here.account : std::nullopt);
            if (!t) return fail(t.error().wrap(std::string(chain[i].peer) + ": "));
            conn = std::move(*t);
        }
        return conn;
    }

    const Peers* peers_ = nullptr;
    EchoServer echo_;
};

void expectEcho(net::Conn& c, std::string_view label) {
    std::string payload;
    // Numbered lines make a lost, repeated or swapped piece visible. The payload is written whole
    // before anything is read back, so a much larger one could fill the buffers along the way and
    // stall until the deadline.
    for (int i = 0; payload.size() < 64 * 1024; ++i) payload += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(c.write(payload)) << label;
    auto back = readExactly(c, payload.size());
    ASSERT_TRUE(back) << label << ": " << back.error().message();
    EXPECT_EQ(*back, payload) << label;
}

TEST_F(PeersTest, EveryPeerTunnelsToALoopbackEchoServer) {
    const std::vector<Hop> hops = {
        {"dante", Kind::socks5, false},         {"microsocks", Kind::socks5, false},
        {"microsocks-auth", Kind::socks5, true}, {"tinyproxy", Kind::http, false},
        {"tinyproxy-auth", Kind::http, true},    {"stunnel", Kind::https, true},
    };
    for (const auto& hop : hops) {
        auto c = open({hop});
        ASSERT_TRUE(c) << c.error().message();
        expectEcho(**c, hop.peer);
        (*c)->close();
    }
}

TEST_F(PeersTest, EachPeerChecksItsOwnAccount) {
    const auto socksAccount = peer("microsocks-auth").account;
    const auto httpAccount = peer("tinyproxy-auth").account;
    ASSERT_TRUE(socksAccount && httpAccount);
    // With equal passwords, the cases below that send one peer's account to another would prove
    // nothing.
    EXPECT_NE(socksAccount->password, httpAccount->password);
    EXPECT_EQ(peer("stunnel").account->user, httpAccount->user);
    const PeerAccount wrongSocks{socksAccount->user, socksAccount->password + "x"};
    const PeerAccount wrongHttp{httpAccount->user, httpAccount->password + "x"};

    // account is what gets sent in place of the peer's own, and error is the complete expected
    // message, peer name included.
    struct Case {
        Hop hop;
        std::optional<PeerAccount> account;
        const char* error;
    };
    const Case cases[] = {
        {{"microsocks-auth", Kind::socks5, true}, std::nullopt, "microsocks-auth: peer refused the auth method"},
        {{"microsocks-auth", Kind::socks5, true}, wrongSocks, "microsocks-auth: auth status 2"},
        {{"microsocks-auth", Kind::socks5, true}, httpAccount, "microsocks-auth: auth status 2"},
        {{"tinyproxy-auth", Kind::http, true}, std::nullopt, "tinyproxy-auth: status 407"},
        {{"tinyproxy-auth", Kind::http, true}, wrongHttp, "tinyproxy-auth: status 401"},
        {{"tinyproxy-auth", Kind::http, true}, socksAccount, "tinyproxy-auth: status 401"},
        {{"stunnel", Kind::https, true}, wrongHttp, "stunnel: status 401"},
    };
    for (const auto& tc : cases) {
        auto c = net::dialTCP(Scope::withTimeout(Scope::background(), kBound), peer(tc.hop.peer).address());
        ASSERT_TRUE(c) << c.error().message();
        (*c)->setDeadline(Clock::now() + kBound);
        // Calls enter directly, since open can only send the peer's own account or none. The
        // prefix open would have added is therefore put on by hand below.
        auto t = enter(std::move(*c), tc.hop, echo_.port(), tc.account);
        ASSERT_FALSE(t) << tc.error;
        EXPECT_EQ(t.error().wrap(std::string(tc.hop.peer) + ": ").message(), tc.error);
    }
}

TEST_F(PeersTest, DantePassesHalfCloseThrough) {
    auto c = open({{"dante", Kind::socks5, false}});
    ASSERT_TRUE(c) << c.error().message();
    net::Conn& conn = **c;
    ASSERT_TRUE(conn.write(std::string_view("ping\n")));
    // A full round trip first shows that the tunnel works, so a later failure points to the
    // half-close.
    auto echoed = readExactly(conn, 5);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, "ping\n");

    // The echo server answers our end of stream; we must still read that answer, then
    // the end of its stream.
    ASSERT_TRUE(conn.closeWrite());
    auto farewell = readExactly(conn, kFarewell.size());
    ASSERT_TRUE(farewell) << farewell.error().message();
    EXPECT_EQ(*farewell, kFarewell);
    char buf[16];
    // The server closes after its farewell, and that must arrive as a clean end of stream, not as
    // a reset or a timeout.
    auto end = conn.read(buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(ErrorKind::eof)) << end.error().message();
    conn.close();
}

// The pairs mix protocols in both positions. In the second, the TLS handshake runs inside a SOCKS5
// tunnel; in the third, a SOCKS5 handshake follows an HTTP one, which works only if httpConnect
// stops exactly at the end of the head.
TEST_F(PeersTest, PeersChainAsRelayAndExit) {
    const std::vector<std::vector<Hop>> chains = {
        {{"dante", Kind::socks5, false}, {"tinyproxy-auth", Kind::http, true}},
        {{"microsocks-auth", Kind::socks5, true}, {"stunnel", Kind::https, true}},
        {{"tinyproxy", Kind::http, false}, {"dante", Kind::socks5, false}},
    };
    for (const auto& chain : chains) {
        auto c = open(chain);
        ASSERT_TRUE(c) << c.error().message();
        expectEcho(**c, std::string(chain.front().peer) + " -> " + chain.back().peer);
        (*c)->close();
    }
}

}  // namespace
}  // namespace vantor::testing
