#include "gateway/gateway.hpp"

#include "peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>

namespace vantor::gateway {

// Reaches the dial on behalf of an accepted client without a real client.
struct gatewayTestAccess {
    struct client final : clientRecord {
        void reset() override {}
    };
    static void addClient(Gateway& g, clientRecord& c) {
        std::lock_guard lock(g.mu_);
        g.clients_.insert(&c);
    }
    static Result<net::ConnPtr> dialFor(Gateway& g, clientRecord& client, const std::string& target) {
        return g.dialChain(Scope::background(), "tcp", target, false, &client);
    }
    // Runs on the loop between a dial's connection to the first hop and its registration.
    static void onDialConnected(Gateway& g, std::function<void()> fn) { g.dialConnected_ = std::move(fn); }
    // Clients the gateway has taken on and not yet let go.
    static std::size_t clients(Gateway& g) {
        std::lock_guard lock(g.mu_);
        return g.clients_.size();
    }
};

namespace {

using namespace std::chrono_literals;
using vantor::test::dial;
using vantor::test::HeldExit;
using vantor::test::readN;

// Port 0 lets the system choose a free port, so the real address must be read back through Addr().
// The error text is evaluated only when the expectation fails, so error() is not called on a
// success.
std::shared_ptr<Gateway> newGateway(Limits limits = {}) {
    auto g = Gateway::New("127.0.0.1:0", limits);
    EXPECT_TRUE(g) << g.error().message();
    return *g;
}

// Leaves Relay unset, which makes the exit the sole hop of the chain.
Config chainTo(const Endpoint& exit) {
    Config c;
    c.Exit = exit;
    return c;
}

// Success maps to an empty string, so a single EXPECT_EQ can check either outcome and prints the
// unexpected message when it differs.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
    return r ? "" : r.error().message();
}

// An exit that refuses every connection: a port that was just free.
Endpoint deadExit() {
    auto l = net::listenTCP("127.0.0.1:0");
    return vantor::test::socksAt((*l)->port());
}

}  // namespace

TEST(Gateway, NewChecksTheAddress) {
    struct Case {
        const char* in;
        const char* want;
    };
    Case cases[] = {
        {"localhost:0", "listener must use 127.0.0.1"},
        {"0.0.0.0:0", "listener must use 127.0.0.1"},
        {"[::1]:0", "listener must use 127.0.0.1"},
        {"127.0.0.2:0", "listener must use 127.0.0.1"},
        {"127.0.0.1", "listener must use 127.0.0.1"},
        {"127.0.0.1:70000", "invalid listener port"},
        {"127.0.0.1:-1", "invalid listener port"},
        {"127.0.0.1:x", "invalid listener port"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(Gateway::New(c.in)), c.want) << c.in;

    auto g = Gateway::New(":0");
    ASSERT_TRUE(g);
    EXPECT_TRUE((*g)->Addr().starts_with("127.0.0.1:"));
    EXPECT_NE((*g)->Addr(), "127.0.0.1:0");
    // The first gateway still holds the port here, so the second bind must fail. Only the prefix
    // is compared because the rest of the message comes from the system.
    auto taken = Gateway::New((*g)->Addr());
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().message().starts_with("start local listener: ")) << taken.error().message();
}

TEST(Gateway, StateChanges) {
    auto g = newGateway();
    // The Status values in these tests are given in the order Enabled, ClientsAllowed, Active,
    // Completed, Failed. A fresh gateway equals the default value.
    EXPECT_EQ(g->Status(), (Status{}));
    // Opening access needs a configured chain, while locking without one succeeds and changes
    // nothing.
    EXPECT_EQ(errorOf(g->SetClientAccess(true)), "proxy is disabled");
    EXPECT_EQ(errorOf(g->SetClientAccess(false)), "");

    HeldExit exit;
    // ConfigureLocked enables the chain but keeps clients out until SetClientAccess(true).
    // Configure, used in later tests, opens both at once.
    ASSERT_EQ(errorOf(g->ConfigureLocked(chainTo(exit.endpoint()))), "");
    EXPECT_EQ(g->Status(), (Status{true, false, 0, 0, 0}));
    ASSERT_EQ(errorOf(g->SetClientAccess(true)), "");
    EXPECT_EQ(g->Status(), (Status{true, true, 0, 0, 0}));

    // A self-loop is refused before anything stops.
    const int port = std::stoi(g->Addr().substr(g->Addr().rfind(':') + 1));
    Endpoint self = exit.endpoint();
    // Only the port differs from the endpoint accepted above, so the loop back to this gateway is
    // the one reason left for a refusal.
    self.Port = port;
    EXPECT_EQ(errorOf(g->Configure(chainTo(self))), "an upstream proxy cannot point to this local listener");
    EXPECT_EQ(g->Status(), (Status{true, true, 0, 0, 0}));
    // The locked form stops first and stays stopped.
    EXPECT_EQ(errorOf(g->ConfigureLocked(chainTo(self))), "an upstream proxy cannot point to this local listener");
    EXPECT_EQ(g->Status(), (Status{false, false, 0, 0, 0}));

    // Close may be called twice without an error. Afterwards even a lock is refused, unlike on the
    // merely disabled gateway at the start of this test.
    EXPECT_EQ(errorOf(g->Close()), "");
    EXPECT_EQ(errorOf(g->Close()), "");
    EXPECT_EQ(errorOf(g->SetClientAccess(false)), "proxy is closed");
    EXPECT_EQ(errorOf(g->Configure(chainTo(exit.endpoint()))), "proxy is closed");
}

TEST(Gateway, LockedGatewayClosesClientsWithoutReply) {
    auto g = newGateway();
    HeldExit exit;
    ASSERT_TRUE(g->ConfigureLocked(chainTo(exit.endpoint())));
    for (const char* hello : {"\x05\x01\x00", "GET http://a/ HTTP/1.1\r\n\r\n"}) {
        auto c = dial(g->Addr());
        (void)c->write(std::string_view(hello));
        char b[1];
        // Either an orderly end or a reset satisfies this. A byte read would mean that the gateway
        // had answered while locked.
        auto n = c->read(b);
        EXPECT_FALSE(n) << "got a reply while locked";
    }
}

TEST(Gateway, SocksServerReplies) {
    auto g = newGateway();
    ASSERT_TRUE(g->Configure(chainTo(deadExit())));
    struct Case {
        const char* what;
        std::string send;
        std::string want;
    };
    const std::string ok2("\x05\x00", 2);
    // Builds the 10-byte SOCKS5 reply: version, code, reserved byte, address type 1, then four
    // address and two port bytes, all zero. The length 8 is given because the literal holds zero
    // bytes that would otherwise end it.
    auto reply = [](char code) { return std::string("\x05") + code + std::string("\x00\x01\0\0\0\0\0\0", 8); };
    // Greeting and request go out in one write. A length of 13 is 3 greeting bytes, 4 request
    // header bytes, 4 address bytes and 2 port bytes; the empty name takes 10, as a single zero
    // length byte replaces the address.
    Case cases[] = {
        {"only user/password offered", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
        {"UDP ASSOCIATE", std::string("\x05\x01\x00" "\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 13), ok2 + reply('\x07')},
        {"address type 2", std::string("\x05\x01\x00" "\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50", 13), ok2 + reply('\x08')},
        {"empty name", std::string("\x05\x01\x00" "\x05\x01\x00\x03\x00\x00\x50", 10), ok2 + reply('\x08')},
        {"bad reserved byte", std::string("\x05\x01\x00" "\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50", 13), ok2 + reply('\x01')},
        {"chain dial fails", std::string("\x05\x01\x00" "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13), ok2 + reply('\x01')},
    };
    for (const auto& c : cases) {
        auto conn = dial(g->Addr());
        ASSERT_TRUE(conn->write(c.send));
        // Reads exactly the expected length, then tries one more byte, so that both a wrong reply
        // and extra bytes after a right one are caught.
        EXPECT_EQ(readN(*conn, c.want.size()), c.want) << c.what;
        char b[1];
        EXPECT_FALSE(conn->read(b)) << c.what << ": connection should end";
    }
    // Five of the six cases are refused before any dial starts. Only the last one reaches the dead
    // exit and counts as failed.
    EXPECT_EQ(g->Status().Failed, 1u);
}

namespace {

// An orderly end, a reset and a timeout all stop the loop alike, so callers must judge by the text
// received. The limit of 1 MiB keeps an endless sender from holding the test.
std::string readAll(net::Conn& c) {
    std::string out;
    char buf[4096];
    while (out.size() < (1 << 20)) {
        auto n = c.read(buf);
        if (!n) break;
        out.append(buf, *n);
    }
    return out;
}

// The write result is dropped because the gateway may answer and close before it has taken the
// whole request. The client never half-closes, so the exchange ends when the gateway closes, or at
// the latest when the deadline set by dial passes.
std::string exchange(const std::string& address, const std::string& request) {
    auto c = dial(address);
    (void)c->write(request);
    return readAll(*c);
}

}  // namespace

TEST(Gateway, HttpServerErrors) {
    auto g = newGateway();
    ASSERT_TRUE(g->Configure(chainTo(deadExit())));
    const std::string bad = httpError(400), badGateway = httpError(502);
    EXPECT_EQ(bad, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
                   "Connection: close\r\n\r\nBad Request\n");
    EXPECT_EQ(badGateway, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
                          "Connection: close\r\n\r\nBad Gateway\n");

    struct Case {
        const char* what;
        std::string request;
        const std::string& want;
    };
    const std::string filler = "GET http://example.com/ HTTP/1.1\r\nX-Fill: ";
    auto sized = [&](std::size_t total) {
        return filler + std::string(total - filler.size() - 4, 'a') + "\r\n\r\n";
    };
    Case cases[] = {
        {"origin form", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", bad},
        {"https URL", "GET https://example.com/ HTTP/1.1\r\n\r\n", bad},
        {"user info", "GET http://u:p@example.com/ HTTP/1.1\r\n\r\n", bad},
        {"IPv6 host without brackets", "GET http://::1:80/ HTTP/1.1\r\n\r\n", bad},
        {"port not a number", "GET http://example.com:8o/ HTTP/1.1\r\n\r\n", bad},
        {"CONNECT port 0", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", bad},
        {"CONNECT, exit unreachable", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", badGateway},
        {"absolute form, exit unreachable", "GET http://example.com/x HTTP/1.1\r\n\r\n", badGateway},
        {"head of 65536 bytes", sized(65536), badGateway},
        {"head of 65537 bytes", sized(65537), bad},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", bad},
        // Our head reader ends here and Beast does not: answered at once, not after 15 s.
        {"head ending in CRLF LF", "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\n", bad},
        {"head in bare LFs", "GET http://example.com/ HTTP/1.1\nHost: example.com\n\n", bad},
        // No length can be told for a body whose last coding is not chunked.
        {"transfer coding without chunked", "POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nzz", bad},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(g->Addr(), c.request), c.want) << c.what;
}

TEST(Gateway, LockDuringAClientDialEndsIt) {
    auto g = newGateway();
    HeldExit exit;
    ASSERT_TRUE(g->Configure(chainTo(exit.endpoint())));
    auto dialing = std::async(std::launch::async, [&] {
        return g->DialContext(Scope::background(), "tcp", "claude.ai:443");
    });
    // Without this wait the lock could come before the dial had begun, and the dial would then be
    // refused with another error.
    ASSERT_TRUE(exit.waitHeld(1));
    // A dial still in its handshake already counts as active.
    EXPECT_EQ(g->Status().Active, 1);
    ASSERT_TRUE(g->SetClientAccess(false));
    auto r = dialing.get();
    // The exit holds once it has read the request; the dialer may still be inside its write
    // call then (Wine reports overlapped writes late), so either side of the exchange can fail.
    auto error = errorOf(r);
    EXPECT_TRUE(error == "exit handshake failed: cannot read SOCKS5 connection response" ||
                error == "exit handshake failed: cannot write SOCKS5 connection request")
        << error;
    // A dial cut off in its handshake moves from Active to Failed, not to Completed, because no
    // tunnel was ever ready.
    EXPECT_EQ(g->Status(), (Status{true, false, 0, 0, 1}));
}

TEST(Gateway, ProbeTunnelsSurviveALockButNotAStop) {
    auto g = newGateway();
    HeldExit exit;
    exit.release();
    ASSERT_TRUE(g->ConfigureLocked(chainTo(exit.endpoint())));
    EXPECT_EQ(errorOf(g->DialContext(Scope::background(), "tcp", "claude.ai:443")),
              "client access is locked pending exit verification");
    auto probe = g->ProbeDialContext(Scope::background(), "tcp", "claude.ai:443");
    ASSERT_TRUE(probe) << probe.error().message();
    ASSERT_TRUE(g->SetClientAccess(true));
    auto client = g->DialContext(Scope::background(), "tcp", "claude.ai:443");
    ASSERT_TRUE(client);
    // Both tunnels are active, and the one failure is the DialContext call refused above while the
    // gateway was locked.
    EXPECT_EQ(g->Status(), (Status{true, true, 2, 0, 1}));

    ASSERT_TRUE(g->SetClientAccess(false));
    EXPECT_EQ(g->Status(), (Status{true, false, 1, 1, 1}));  // the client tunnel was ready
    ASSERT_TRUE((*probe)->write("ping"));
    EXPECT_EQ(readN(**probe, 4), "ping");
    char b[1];
    EXPECT_FALSE((*client)->read(b));

    // Disable ends probe tunnels too, so Completed rises from 1 to 2 here.
    g->Disable();
    EXPECT_FALSE((*probe)->read(b));
    EXPECT_EQ(g->Status(), (Status{false, false, 0, 2, 1}));
    probe->reset();
    client->reset();
    EXPECT_EQ(g->Status().Completed, 2u);  // closing again counts nothing
}

TEST(Gateway, ReplacingTheChainEndsAProbeDial) {
    auto g = newGateway();
    HeldExit exit;
    ASSERT_TRUE(g->ConfigureLocked(chainTo(exit.endpoint())));
    auto dialing = std::async(std::launch::async, [&] {
        return g->ProbeDialContext(Scope::background(), "tcp", "1.2.3.4:443");
    });
    ASSERT_TRUE(exit.waitHeld(1));
    ASSERT_TRUE(g->SetClientAccess(false));  // a lock does not disturb it
    // The new chain is the same as the old one. Replacing it is enough to end dials begun under
    // the earlier configuration, even when nothing in it differs.
    ASSERT_TRUE(g->ConfigureLocked(chainTo(exit.endpoint())));
    // As with a lock: under Wine the dialer may still be inside its write call.
    auto error = errorOf(dialing.get());
    EXPECT_TRUE(error == "exit handshake failed: cannot read SOCKS5 connection response" ||
                error == "exit handshake failed: cannot write SOCKS5 connection request")
        << error;
    EXPECT_EQ(g->Status(), (Status{true, false, 0, 0, 1}));
}

TEST(Gateway, ClientDroppedByALockStaysLockedAfterReopening) {
    auto g = newGateway();
    HeldExit exit;
    exit.release();
    ASSERT_TRUE(g->Configure(chainTo(exit.endpoint())));
    gatewayTestAccess::client conn;
    gatewayTestAccess::addClient(*g, conn);
    ASSERT_TRUE(g->SetClientAccess(false));
    ASSERT_TRUE(g->SetClientAccess(true));
    EXPECT_EQ(errorOf(gatewayTestAccess::dialFor(*g, conn, "claude.ai:443")),
              "client access is locked pending exit verification");
    EXPECT_EQ(g->Status(), (Status{true, true, 0, 0, 1}));
}

// The same through the listener: a client taken on while open, whose request comes only
// after a lock (and, in the second round, a reopening), gets no reply and no tunnel.
TEST(Gateway, RequestArrivingAfterALockIsRefused) {
    HeldExit exit;
    exit.release();
    struct Case {
        const char* what;
        std::string greeting;  // answered before the lock, so the client is being served
        std::string answer;
        std::string request;
    };
    // The request is 4 header bytes, 1 length byte, 9 for the name and 2 for port 443 (0x01bb).
    // The literal is split before "claude.ai" because c is a hex digit and would be read as part
    // of the \x09 escape.
    const Case cases[] = {
        {"SOCKS5", std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2),
         std::string("\x05\x01\x00\x03\x09" "claude.ai\x01\xbb", 4 + 1 + 9 + 2)},
        {"HTTP CONNECT", "", "", "CONNECT claude.ai:443 HTTP/1.1\r\nHost: claude.ai:443\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (bool reopen : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (reopen ? ", reopened" : ", locked"));
            auto g = newGateway();
            ASSERT_TRUE(g->Configure(chainTo(exit.endpoint())));
            auto conn = dial(g->Addr());
            ASSERT_TRUE(conn);
            if (!c.greeting.empty()) {
                ASSERT_TRUE(conn->write(c.greeting));
                ASSERT_EQ(readN(*conn, c.answer.size()), c.answer);
            }
            // A connect can succeed before the gateway has taken the client on, so this polls for
            // up to 10 seconds. Locking earlier would test a client that arrives at a closed
            // gateway instead.
            for (int i = 0; i < 1000 && gatewayTestAccess::clients(*g) == 0; ++i) std::this_thread::sleep_for(10ms);
            ASSERT_EQ(gatewayTestAccess::clients(*g), 1u);

            ASSERT_TRUE(g->SetClientAccess(false));
            if (reopen) {
                ASSERT_TRUE(g->SetClientAccess(true));
            }
            (void)conn->write(c.request);  // may already meet the reset
            char b[64];
            auto n = conn->read(b);
            EXPECT_FALSE(n) << "got a reply: " << std::string(b, n ? *n : 0);
            if (!n) {
                // A timeout would mean that the client was left hanging rather than cut off.
                EXPECT_FALSE(n.error().is(ErrorKind::timeout)) << n.error().message();
            }
            // No tunnel. Where a close does not interrupt a blocked read at once (Wine), the
            // request may still be read and then refused by the client's record: one failed dial.
            const Status s = g->Status();
            EXPECT_TRUE(s.Enabled);
            EXPECT_EQ(s.ClientsAllowed, reopen);
            EXPECT_EQ(s.Active, 0);
            EXPECT_EQ(s.Completed, 0u);
            EXPECT_LE(s.Failed, 1u);
        }
    }
}

TEST(Gateway, SilentExitIsAbandonedAtTheHandshakeLimit) {
    auto g = newGateway(Limits{std::chrono::milliseconds(300)});
    // The peer swallows whatever it gets and never answers, with the connection kept open, so only
    // the 300 ms handshake limit can end the dial. The script's own deadline of 20 seconds is far
    // longer.
    vantor::test::ScriptedPeer silent([](net::Conn& c) { readN(c, 1 << 20); });
    Endpoint e;
    e.Type = "http";
    e.Host = "127.0.0.1";
    e.Port = silent.port();
    ASSERT_TRUE(g->Configure(chainTo(e)));
    EXPECT_EQ(errorOf(g->DialContext(Scope::background(), "tcp", "claude.ai:443")),
              "exit handshake failed: cannot read HTTP relay response header");
    EXPECT_EQ(g->Status(), (Status{true, true, 0, 0, 1}));
}

// A client that stalls its handshake, or whose dial the exit never answers, is let go at
// the handshake limit: the connection ends (no reply is owed) and nothing stays open.
TEST(Gateway, StalledClientIsDroppedAtTheHandshakeLimit) {
    vantor::test::ScriptedPeer silent([](net::Conn& c) { readN(c, 1 << 20); });
    Endpoint e;
    e.Type = "http";
    e.Host = "127.0.0.1";
    e.Port = silent.port();
    struct Case {
        const char* what;
        std::string sent;
        std::string answer;  // before the end
        std::uint64_t failed;
    };
    const Case cases[] = {
        {"half a greeting", std::string("\x05\x02\x00", 3), "", 0},
        {"an HTTP head without its end", "CONNECT claude.ai:443 HTTP/1.1\r\n", "", 0},
        {"a request the exit never answers",
         std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 13), std::string("\x05\x00", 2), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = newGateway(Limits{std::chrono::milliseconds(300)});
        ASSERT_TRUE(g->Configure(chainTo(e)));
        auto conn = dial(g->Addr());
        ASSERT_TRUE(conn->write(c.sent));
        conn->setReadDeadline(Clock::now() + 5s);
        char b[64];
        Result<std::size_t> n;
        std::string got;
        while ((n = conn->read(b))) got.append(b, *n);
        EXPECT_FALSE(n.error().is(ErrorKind::timeout)) << "still open after the limit";
        EXPECT_EQ(got, c.answer);
        EXPECT_TRUE(g->waitIdleFor(2s));
        EXPECT_EQ(g->Status(), (Status{true, true, 0, 0, c.failed}));
    }
}

// A lock that lands after the first hop has accepted the connection but before the tunnel
// is registered still ends the dial: the exit never hears a greeting and no tunnel appears.
TEST(Gateway, ALockBetweenConnectAndRegistrationEndsTheDial) {
    for (bool throughListener : {false, true}) {
        SCOPED_TRACE(throughListener ? "SOCKS5 client" : "DialContext");
        std::atomic<std::size_t> heard{0};
        std::optional<vantor::test::ScriptedPeer> exit;
        exit.emplace([&](net::Conn& c) { heard = readN(c, 1).size(); });
        auto g = newGateway();
        ASSERT_TRUE(g->Configure(chainTo(vantor::test::socksAt(exit->port()))));
        std::int64_t activeThen = -1;
        gatewayTestAccess::onDialConnected(*g, [&] {
            (void)g->SetClientAccess(false);
            activeThen = g->Status().Active;
        });
        if (throughListener) {
            auto conn = dial(g->Addr());
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->write(std::string("\x05\x01\x00\x05\x01\x00\x03\x09" "claude.ai\x01\xbb", 3 + 4 + 1 + 9 + 2)));
            // The method reply, then the lock's reset or a refusal; never a success.
            const std::string got = readN(*conn, 12);
            EXPECT_TRUE(got == std::string("\x05\x00", 2) || got == std::string("\x05\x00\x05\x01\x00\x01\0\0\0\0\0\0", 12))
                << testing::PrintToString(got);
        } else {
            EXPECT_EQ(errorOf(g->DialContext(Scope::background(), "tcp", "claude.ai:443")), "proxy is disabled");
        }
        const auto until = Clock::now() + 10s;
        while (g->Status().Failed == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(activeThen, 0);
        EXPECT_EQ(g->Status(), (Status{true, false, 0, 0, 1}));
        (void)g->Close();
        g->waitIdle();
        exit.reset();  // its script has ended with the connection
        EXPECT_EQ(heard, 0u) << "the exit heard a greeting";
    }
}

TEST(Gateway, EarlyRefusalsCountAsFailed) {
    auto g = newGateway();
    // The network and the destination are checked before the gateway's state, so a disabled
    // gateway still names the bad argument. An IPv6 host needs brackets, hence the refusal of
    // "::1:80".
    EXPECT_EQ(errorOf(g->DialContext(Scope::background(), "udp", "a:1")), "only TCP connections are supported");
    EXPECT_EQ(errorOf(g->DialContext(Scope::background(), "tcp", "::1:80")), "destination must include a host and port");
    EXPECT_EQ(errorOf(g->DialContext(Scope::background(), "tcp", "a:1")), "proxy is disabled");
    EXPECT_EQ(errorOf(g->ProbeDialContext(Scope::background(), "tcp4", "a:1")), "proxy is disabled");
    ASSERT_TRUE(g->Close());
    EXPECT_EQ(errorOf(g->DialContext(Scope::background(), "tcp6", "a:1")), "proxy is closed");
    // All five refusals count, though none opened a connection, and the figures stay readable
    // after Close.
    EXPECT_EQ(g->Status().Failed, 5u);
}

}  // namespace vantor::gateway

namespace vantor::gateway {

// An echoing exit sends the forwarded request straight back, so the client reads
// exactly what the origin would have received.
TEST(Gateway, PlainForwardingRewritesTheRequest) {
    auto g = newGateway();
    HeldExit exit(std::chrono::milliseconds(200));
    exit.release();
    ASSERT_TRUE(g->Configure(chainTo(exit.endpoint())));

    const std::string request =
        "POST http://Example.com:8080/path?q=1 HTTP/1.1\r\n"
        "Host: ignored.example\r\n"
        "Expect: 100-Continue\r\n"
        "Proxy-Authorization: Basic c2VjcmV0\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Connection: keep-alive, X-Drop\r\n"
        "Keep-Alive: timeout=5\r\n"
        "X-Drop: 1\r\n"
        "X-Keep: 2\r\n"
        "Transfer-Encoding: chunked\r\n"
        "\r\n"
        "5\r\nhello\r\n0\r\n\r\n";
    // The gateway answers the Expect header itself and does not forward it. Host comes from the
    // URL, not from the client's header; X-Drop goes because Connection names it, and a User-Agent
    // is added as the client sent none. The chunked body passes unchanged.
    EXPECT_EQ(exchange(g->Addr(), request),
              "HTTP/1.1 100 Continue\r\n\r\n"
              "POST /path?q=1 HTTP/1.1\r\n"
              "Host: Example.com:8080\r\n"
              "User-Agent: Go-http-client/1.1\r\n"
              "Connection: close\r\n"
              "Transfer-Encoding: chunked\r\n"
              "X-Keep: 2\r\n"
              "\r\n"
              "5\r\nhello\r\n0\r\n\r\n");

    // An empty path becomes "/", HTTP/1.0 becomes HTTP/1.1 and the client's own User-Agent is
    // kept. The body stops after the 3 announced bytes, so "EXTRA" is not forwarded.
    EXPECT_EQ(exchange(g->Addr(), "GET http://[::1] HTTP/1.0\r\nUser-Agent: curl/7.88\r\nContent-Length: 3\r\n\r\nabcEXTRA"),
              "GET / HTTP/1.1\r\nHost: [::1]\r\nUser-Agent: curl/7.88\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(g->Status().Completed, 2u);
}

TEST(Gateway, BytesBehindAHeadReachTheDestination) {
    auto g = newGateway();
    HeldExit exit(std::chrono::milliseconds(200));
    exit.release();
    ASSERT_TRUE(g->Configure(chainTo(exit.endpoint())));
    EXPECT_EQ(exchange(g->Addr(), "CONNECT claude.ai:443 HTTP/1.1\r\n\r\npipelined"),
              "HTTP/1.1 200 Connection Established\r\n\r\npipelined");
    // The lengths add up to 24: greeting, header, name length, name, port and payload. Both splits
    // are needed, as c and e are hex digits and would extend the escapes before them.
    const std::string socks("\x05\x01\x00\x05\x01\x00\x03\x09" "claude.ai\x01\xbb" "early", 3 + 4 + 1 + 9 + 2 + 5);
    // The 12 bytes are the 2-byte method answer and the 10-byte success reply. The early payload
    // must come back only after them.
    EXPECT_EQ(exchange(g->Addr(), socks),
              std::string("\x05\x00\x05\x00\x00\x01\0\0\0\0\0\0", 12) + "early");
}

}  // namespace vantor::gateway

namespace vantor::gateway {

TEST(Gateway, EndlessChunkLineIsRefusedWithinABound) {
    auto g = newGateway();
    HeldExit exit(std::chrono::milliseconds(5000));
    exit.release();
    ASSERT_TRUE(g->Configure(chainTo(exit.endpoint())));
    // A chunk extension and a trailer field are two places where a line can go on without a line
    // break; neither tail ever sends one.
    for (const char* tail : {"5;x=", "0\r\nX-Trailer: "}) {
        SCOPED_TRACE(tail);
        auto c = dial(g->Addr());
        c->setDeadline(Clock::now() + 10s);
        // Writing runs on its own thread so that the answer is read while filler is still being
        // sent. A failed write just ends the thread, since the gateway may close before all 384
        // KiB are taken.
        std::thread writer([&] {
            std::string head = "POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
            if (!c->write(head + tail)) return;
            const std::string fill(64 * 1024, 'a');
            for (int i = 0; i < 6; ++i) {
                if (!c->write(fill)) return;
            }
        });
        std::string got = readAll(*c);
        writer.join();
        // If no newline arrived, npos + 1 wraps to 0 and the compared text is empty, which fails
        // as it should.
        EXPECT_EQ(got.substr(0, got.find('\n') + 1), "HTTP/1.1 400 Bad Request\r\n") << got.substr(0, 200);
    }
}

TEST(Gateway, LockResetsClientsInsteadOfDeliveringWhatIsQueued) {
    // A download the client does not read: the exit sends until every queue on the way
    // is full. The client itself sends nothing after its head, so an orderly end would
    // deliver all that the gateway had queued towards it.
    std::atomic<std::uint64_t> sent{0};
    vantor::test::ScriptedPeer exit([&](net::Conn& c) {
        if (readN(c, 3).empty() || !c.write(std::string("\x05\x00", 2))) return;
        std::string head = readN(c, 5);  // a name: its length, then the name and the port
        if (head.size() != 5 || readN(c, static_cast<unsigned char>(head[4]) + 2u).empty()) return;
        if (!c.write(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) return;
        const std::string chunk(64 * 1024, 'd');
        for (int i = 0; i < 2000 && c.write(chunk); ++i) sent += chunk.size();
    });
    auto g = newGateway();
    ASSERT_TRUE(g->Configure(chainTo(vantor::test::socksAt(exit.port()))));
    auto c = dial(g->Addr());
    ASSERT_TRUE(c->write("CONNECT example.com:443 HTTP/1.1\r\n\r\n"));
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    ASSERT_EQ(readN(*c, established.size()), established);
    std::uint64_t last = ~std::uint64_t{0};
    for (int i = 0; i < 100 && sent.load() != last; ++i) {
        last = sent.load();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(g->SetClientAccess(false));

    // What had reached the client's own buffer may still be read (a client that has not
    // read yet holds some 100 KiB); then the connection ends in a reset, not in an
    // orderly end after the megabytes the gateway had queued.
    c->setReadDeadline(Clock::now() + 10s);
    char buf[64 * 1024];
    std::uint64_t after = 0;
    Result<std::size_t> n;
    while ((n = c->read(buf))) after += *n;
    EXPECT_LT(after, 1024u * 1024) << "of " << sent.load() << " bytes sent";
    EXPECT_FALSE(n.error().is(ErrorKind::timeout)) << n.error().message();
    if (!std::getenv("VANTOR_RESET_READS_AS_END")) {
        EXPECT_FALSE(n.error().is(ErrorKind::eof)) << n.error().message();
    }
}

// Repeated 20 times because the outcome depends on how the gateway's threads happen to be
// scheduled.
TEST(Gateway, TasksEndAfterCloseWithinABound) {
    for (int round = 0; round < 20; ++round) {
        auto g = newGateway();
        HeldExit exit;
        ASSERT_TRUE(g->Configure(chainTo(exit.endpoint())));
        auto c = dial(g->Addr());
        ASSERT_TRUE(c->write(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13)));
        // Makes sure that a client task is stuck in the exit handshake when Close is called, so
        // there is real work that has to wind down.
        ASSERT_TRUE(exit.waitHeld(1));
        ASSERT_TRUE(g->Close());
        EXPECT_TRUE(g->waitIdleFor(5s));
        // Dropping the last reference while the accept task may still be returning.
        g.reset();
    }
}

}  // namespace vantor::gateway
