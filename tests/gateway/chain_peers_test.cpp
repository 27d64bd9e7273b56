// The gateway against real proxy servers (tests/support/peers.sh): every kind of client
// over exit-only and relay -> exit chains, the wrapped messages of real refusals, large
// transfers, half-close through dante, and the tunnel figures afterwards.
#include "peer_routes.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vantor::test {
namespace {

using gateway::Gateway;

// dial calls the gateway in process; socks and connect go in through its listening address, as
// other programs would.
enum class Client { dial, socks, connect };

const char* nameOf(Client k) {
    switch (k) {
        case Client::dial: return "DialContext";
        case Client::socks: return "SOCKS5 client";
        case Client::connect: return "HTTP CONNECT client";
    }
    return "?";
}

// GoogleTest builds a new fixture for each test, so the echo server, the origin and the gateways
// are not shared between tests. peers_ is borrowed; the gateways are recorded so that TearDown can
// close them even after a test stops at a failed ASSERT.
class ChainPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        peers_ = testing::requirePeers();
        ASSERT_NE(peers_, nullptr);
        ASSERT_NE(echo_.port(), 0);
        ASSERT_NE(origin_.port(), 0);
    }
    // Close comes before waitIdle, which would otherwise be asked to wait on tunnels that are
    // still open. Both run while echo_ and origin_ still exist, since members are destroyed after
    // TearDown.
    void TearDown() override {
        for (auto& g : gateways_) {
            (void)g->Close();
            g->waitIdle();
        }
    }

    // A gateway with route installed and access open; null (with a failure) otherwise.
    std::shared_ptr<Gateway> gatewayFor(const Route& route, bool trustTestCa = true) {
        auto g = gateway::Gateway::New("127.0.0.1:0");
        EXPECT_TRUE(g) << (g ? "" : g.error().message());
        if (!g) return nullptr;
        // Recorded before the steps that can fail, so that a gateway left half set up is closed
        // too.
        gateways_.push_back(*g);
        if (trustTestCa) (*g)->setTLSRoots(peers_->caPem);
        auto chain = chainFor(*peers_, route);
        EXPECT_TRUE(chain) << (chain ? "" : chain.error().message());
        if (!chain) return nullptr;
        auto r = (*g)->Configure(*chain);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *g : nullptr;
    }

    // A stream to the echo server at target ("127.0.0.1:port" or "localhost:port").
    static Result<net::ConnPtr> open(Gateway& g, Client kind, const std::string& target) {
        switch (kind) {
            case Client::dial: {
                auto c = g.DialContext(Scope::background(), "tcp", target);
                // Bounds later reads and writes, so a tunnel that stalls fails the test instead of
                // hanging it.
                if (c) (*c)->setDeadline(Clock::now() + kBound);
                return c;
            }
            case Client::socks: {
                const auto colon = target.rfind(':');
                const std::string host = target.substr(0, colon);
                const int port = std::stoi(target.substr(colon + 1));
                return socksThrough(g.Addr(), port, host == "127.0.0.1" ? "" : host);
            }
            case Client::connect: return connectThrough(g.Addr(), target);
        }
        return fail("unknown client");
    }

    std::string echoAt(std::string_view host = "127.0.0.1") const { return std::string(host) + ":" + std::to_string(echo_.port()); }

    const testing::Peers* peers_ = nullptr;
    EchoServer echo_;
    HttpOrigin origin_;
    std::vector<std::shared_ptr<Gateway>> gateways_;
};

// The numbered lines differ from one another, so lost, repeated or swapped data shows up. The text
// is written in full before the first read, which suits about 64 KiB; the large transfer test uses
// a writer thread instead. An ASSERT here leaves only this function, and the caller goes on.
void expectEcho(net::Conn& c) {
    std::string payload;
    for (int i = 0; payload.size() < 64 * 1024; ++i) payload += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(c.write(payload));
    auto back = readExactly(c, payload.size());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == payload);
}

// A row names the relay first and the exit second; a null relay makes a chain with the exit alone.
const Route kRoutes[] = {
    {nullptr, "dante"},
    {nullptr, "microsocks-auth"},
    {nullptr, "tinyproxy-auth"},
    {nullptr, "stunnel"},
    {nullptr, "stunnel", true},
    {"dante", "tinyproxy-auth"},
    {"tinyproxy", "microsocks-auth"},
    {"microsocks", "stunnel"},
    {"microsocks-auth", "dante"},
    {"stunnel", "dante"},
};

// Names are resolved by the exit, never here: "localhost" reaches it unchanged.
TEST_F(ChainPeersTest, EveryRouteCarriesEveryKindOfClient) {
    int index = 0;
    for (const Route& route : kRoutes) {
        // Counted before the skip below, so the number is the row's position. It makes the path of
        // each route distinct, and the shared origin_ cannot answer find() with a request from an
        // earlier route.
        ++index;
        if (route.byIp && ipSansUnsupported()) continue;
        SCOPED_TRACE(route.label());
        auto g = gatewayFor(route);
        ASSERT_NE(g, nullptr);

        const std::pair<Client, std::string> streams[] = {
            {Client::dial, echoAt()},
            {Client::dial, echoAt("localhost")},
            {Client::socks, echoAt()},
            {Client::socks, echoAt("localhost")},
            {Client::connect, echoAt("localhost")},
        };
        for (const auto& [kind, target] : streams) {
            SCOPED_TRACE(std::string(nameOf(kind)) + " to " + target);
            auto c = open(*g, kind, target);
            ASSERT_TRUE(c) << c.error().message();
            expectEcho(**c);
            (*c)->close();
        }

        // Plain forwarding of one GET in absolute form.
        const std::string path = "/route/" + std::to_string(index);
        const std::string host = "127.0.0.1:" + std::to_string(origin_.port());
        auto c = dialLoopback(g->Addr());
        ASSERT_TRUE(c) << c.error().message();
        ASSERT_TRUE((*c)->write("GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: t\r\n\r\n"));
        auto response = readToEnd(**c);
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n")) << *response;
        EXPECT_TRUE(response->ends_with("\r\n\r\n" + HttpOrigin::answerFor("GET", path, 0))) << *response;
        (*c)->close();
        auto seen = origin_.find(path);
        ASSERT_TRUE(seen);
        EXPECT_EQ(HttpOrigin::header(*seen, "Host"), host);

        // Six is the five streams plus the one forwarded GET; each route has its own gateway, so
        // the figures start from zero.
        EXPECT_EQ(settledStatus(*g), (gateway::Status{true, true, 0, 6, 0}));
    }
}

// A destination port that was just free: the exit's connection to it is refused.
int closedPort() {
    // The listener is released on return, which frees its port. If listening fails, EXPECT_TRUE
    // has already failed the test, and 1 is returned so that the caller can go on.
    auto l = net::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    return l ? (*l)->port() : 1;
}

// Each case spoils one thing in a chain that is otherwise valid, and the error has to name the hop
// at fault, relay or exit, before the reason.
TEST_F(ChainPeersTest, RefusalsByRealPeersCarryTheHopsMessage) {
    enum class Fault { exitPassword, relayPassword, noTestCa, otherServerName, refusedDestination };
    struct Case {
        Route route;
        Fault fault;
        const char* error;
    };
    constexpr const char* kTls = "HTTPS proxy TLS handshake or certificate verification failed";
    // Both strings have to outlive cases, whose rows keep the pointers from c_str().
    const std::string tlsExit = std::string("exit handshake failed: ") + kTls;
    const std::string tlsRelay = std::string("relay handshake failed: ") + kTls;
    const Case cases[] = {
        {{nullptr, "microsocks-auth"}, Fault::exitPassword, "exit handshake failed: SOCKS5 authentication failed"},
        {{nullptr, "tinyproxy-auth"}, Fault::exitPassword, "exit handshake failed: HTTP relay connection was rejected"},
        {{nullptr, "stunnel"}, Fault::exitPassword, "exit handshake failed: HTTP relay connection was rejected"},
        {{"dante", "microsocks-auth"}, Fault::exitPassword, "exit handshake failed: SOCKS5 authentication failed"},
        {{"microsocks-auth", "dante"}, Fault::relayPassword, "relay handshake failed: SOCKS5 authentication failed"},
        {{"tinyproxy-auth", "dante"}, Fault::relayPassword, "relay handshake failed: HTTP relay connection was rejected"},
        {{nullptr, "stunnel"}, Fault::noTestCa, tlsExit.c_str()},
        {{"dante", "stunnel"}, Fault::noTestCa, tlsExit.c_str()},
        {{"stunnel", "dante"}, Fault::noTestCa, tlsRelay.c_str()},
        {{nullptr, "stunnel"}, Fault::otherServerName, tlsExit.c_str()},
        {{nullptr, "dante"}, Fault::refusedDestination, "exit handshake failed: SOCKS5 connection rejected (code 5)"},
        {{nullptr, "tinyproxy-auth"}, Fault::refusedDestination, "exit handshake failed: HTTP relay connection was rejected"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.route.label() + " fault " + std::to_string(static_cast<int>(tc.fault)));
        auto chain = chainFor(*peers_, tc.route);
        ASSERT_TRUE(chain) << chain.error().message();
        // Adding to the password makes it wrong whatever it was. The next line reads chain->Relay,
        // so a relayPassword row must name a relay.
        if (tc.fault == Fault::exitPassword) chain->Exit.Password += "x";
        if (tc.fault == Fault::relayPassword) chain->Relay->Password += "x";
        // The test CA is still trusted in this case, so the name alone makes verification fail.
        if (tc.fault == Fault::otherServerName) chain->Exit.ServerName = "other.vantor.test";

        auto g = gateway::Gateway::New("127.0.0.1:0");
        ASSERT_TRUE(g) << g.error().message();
        gateways_.push_back(*g);
        if (tc.fault != Fault::noTestCa) (*g)->setTLSRoots(peers_->caPem);
        // A chain with a wrong password or certificate name is still accepted here; the fault
        // appears when a connection is made.
        ASSERT_TRUE((*g)->Configure(*chain));

        const int port = tc.fault == Fault::refusedDestination ? closedPort() : echo_.port();
        auto c = (*g)->DialContext(Scope::background(), "tcp", "127.0.0.1:" + std::to_string(port));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), tc.error);
        EXPECT_EQ((*g)->Status(), (gateway::Status{true, true, 0, 0, 1}));
    }
}

TEST_F(ChainPeersTest, LargeTransfersArriveIntact) {
    constexpr std::size_t kSize = 4 * 1024 * 1024;
    std::string payload(kSize, '\0');
    std::mt19937 random(7);
    for (char& ch : payload) ch = static_cast<char>(random());

    struct Case {
        Route route;
        Client client;
    };
    const Case cases[] = {
        {{"dante", "tinyproxy-auth"}, Client::socks},
        {{nullptr, "stunnel"}, Client::dial},
        {{"microsocks", "stunnel"}, Client::connect},
        {{"tinyproxy", "microsocks-auth"}, Client::dial},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.route.label() + " with " + nameOf(tc.client));
        auto g = gatewayFor(tc.route);
        ASSERT_NE(g, nullptr);
        auto c = open(*g, tc.client, echoAt());
        ASSERT_TRUE(c) << c.error().message();
        net::Conn& conn = **c;

        // Written and read at once: the echo would stall on full buffers otherwise.
        Result<void> written;
        // Writes 4 MiB as 64 pieces of 64 KiB; kSize must stay a multiple of the piece size, or
        // the last span would run past the payload. The loop ends at the first failed write. The
        // main thread reads written only after join.
        std::thread writer([&] {
            for (std::size_t at = 0; at < kSize && written; at += 64 * 1024)
                written = conn.write(std::span<const char>(payload.data() + at, 64 * 1024));
        });
        auto back = readExactly(conn, kSize);
        // A writer blocked on full buffers might never finish once reading has stopped, so the
        // connection is aborted to release it before join. The assertions wait until after join,
        // because leaving with a joinable thread ends the program.
        if (!back) conn.abort();
        writer.join();
        conn.close();
        ASSERT_TRUE(written) << written.error().message();
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(*back == payload) << "echoed bytes differ";
        EXPECT_EQ(settledStatus(*g), (gateway::Status{true, true, 0, 1, 0}));
    }
}

// A lock ends every client tunnel at once, over plain hops and behind an "https" hop (whose
// TLS session the loop runs too).
TEST_F(ChainPeersTest, ALockEndsTunnelsOfEveryRoute) {
    const Route routes[] = {{nullptr, "dante"}, {nullptr, "stunnel"}, {"microsocks", "stunnel"}};
    for (const Route& route : routes) {
        SCOPED_TRACE(std::string(route.relay ? route.relay : "-") + " -> " + route.exit);
        auto g = gatewayFor(route);
        ASSERT_NE(g, nullptr);
        std::vector<net::ConnPtr> clients;
        for (Client kind : {Client::socks, Client::connect}) {
            auto c = open(*g, kind, echoAt());
            ASSERT_TRUE(c) << c.error().message();
            // The round trip proves that the tunnel carries data before the lock; otherwise the
            // failed read below could have another cause.
            ASSERT_TRUE((*c)->write(std::string_view("ping\n")));
            auto echoed = readExactly(**c, 5);
            ASSERT_TRUE(echoed) << echoed.error().message();
            clients.push_back(std::move(*c));
        }
        ASSERT_TRUE(g->SetClientAccess(false));
        for (auto& c : clients) {
            // Turns a tunnel that stays open into a timeout. End of stream or a reset counts as
            // ended; a timeout does not.
            c->setReadDeadline(Clock::now() + std::chrono::seconds(5));
            char b[16];
            auto n = c->read(b);
            ASSERT_FALSE(n) << "the tunnel still carries bytes after the lock";
            EXPECT_FALSE(n.error().is(ErrorKind::timeout)) << "the tunnel outlived the lock";
        }
        EXPECT_EQ(settledStatus(*g), (gateway::Status{true, false, 0, 2, 0}));
    }
}

// dante passes a half-close on, so the echo server sees our end of stream and can still
// answer it; the gateway must keep the other direction open meanwhile. (No relay here: the
// other peers drop a tunnel on half-close, and dante refuses to chain to itself.)
TEST_F(ChainPeersTest, HalfClosePassesThroughDante) {
    auto g = gatewayFor({nullptr, "dante"});
    ASSERT_NE(g, nullptr);
    for (Client kind : {Client::dial, Client::socks, Client::connect}) {
        SCOPED_TRACE(nameOf(kind));
        auto c = open(*g, kind, echoAt());
        ASSERT_TRUE(c) << c.error().message();
        net::Conn& conn = **c;
        ASSERT_TRUE(conn.write(std::string_view("ping\n")));
        auto echoed = readExactly(conn, 5);
        ASSERT_TRUE(echoed) << echoed.error().message();
        EXPECT_EQ(*echoed, "ping\n");

        // Ends our sending side and leaves reading open. A gateway that closed both directions at
        // this point would lose kFarewell, which the echo server sends on seeing the end.
        ASSERT_TRUE(conn.closeWrite());
        auto rest = readToEnd(conn);
        ASSERT_TRUE(rest) << rest.error().message();
        EXPECT_EQ(*rest, kFarewell);
        conn.close();
    }
    EXPECT_EQ(settledStatus(*g), (gateway::Status{true, true, 0, 3, 0}));
}

}  // namespace
}  // namespace vantor::test
