// The TLS client against `openssl s_server` peers and one that speaks first
// (tests/base/tls_servers.sh, started by a CTest fixture): the same cases for the OpenSSL
// and SChannel backends.
#include "base/tls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

namespace vantor::tls {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // only guards against a hang
constexpr const char* kName = "trace.vantor.test";

// Reads a file written by the fixture script; a Windows process reaches the Unix path
// through drive Z:.
std::optional<std::string> readText(const std::string& path) {
    for (const std::string& p : {path, "Z:" + path}) {
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    return std::nullopt;
}

struct Servers {
    std::string caPem;
    std::string otherCaPem;
    std::map<std::string, int> ports;
};

const Servers* servers() {
    static const std::optional<Servers> loaded = []() -> std::optional<Servers> {
        const char* dir = std::getenv("VANTOR_TLS_FIXTURE");
        if (!dir) return std::nullopt;
        Servers s;
        auto ca = readText(std::string(dir) + "/ca.pem");
        auto other = readText(std::string(dir) + "/other-ca.pem");
        auto ports = readText(std::string(dir) + "/ports");
        if (!ca || !other || !ports) return std::nullopt;
        s.caPem = *ca;
        s.otherCaPem = *other;
        std::istringstream lines(*ports);
        std::string name;
        int port = 0;
        while (lines >> name >> port) s.ports[name] = port;
        return s;
    }();
    return loaded ? &*loaded : nullptr;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VANTOR_TLS_FIXTURE")) GTEST_SKIP() << "needs the s_server fixture (run through ctest)";
        ASSERT_NE(servers(), nullptr) << "fixture files missing";
    }

    static std::string addr(const std::string& server) {
        return "127.0.0.1:" + std::to_string(servers()->ports.at(server));
    }

    static Result<std::unique_ptr<TlsConn>> connect(const std::string& server, const Options& o) {
        auto scope = Scope::withTimeout(Scope::background(), kBound);
        auto raw = net::dialTCP(scope, addr(server));
        if (!raw) return fail(raw.error().wrap("dial: "));
        return client(scope, std::move(*raw), o);
    }

    // A plain connection to server and a session for it (trusting our CA), not started.
    struct engineOver {
        net::ConnPtr raw;
        std::unique_ptr<Engine> session;
    };
    static Result<engineOver> engineAt(const std::string& server) {
        auto raw = net::dialTCP(Scope::withTimeout(Scope::background(), kBound), addr(server));
        if (!raw) return fail(raw.error().wrap("dial: "));
        auto session = engine(named(servers()->caPem));
        if (!session) return fail(session.error());
        return engineOver{std::move(*raw), std::move(*session)};
    }

    static Options named(std::optional<std::string> roots) {
        Options o;
        o.serverName = kName;
        o.alpn = {"http/1.1"};
        o.rootsPem = std::move(roots);
        return o;
    }
};

// Reads until `lines` line feeds arrived (bounded by the connection deadline).
Result<std::string> readLines(net::Conn& c, int lines) {
    std::string got;
    char buf[4096];
    int seen = 0;
    c.setReadDeadline(Clock::now() + kBound);
    while (seen < lines) {
        auto n = c.read(buf);
        if (!n) return fail(n.error());
        for (std::size_t i = 0; i < *n; ++i) seen += buf[i] == '\n';
        got.append(buf, *n);
    }
    return got;
}

std::string reversedLine(std::string line) {
    return std::string(line.rbegin(), line.rend()) + "\n";
}

TEST_F(TlsTest, VerifiedSessionCarriesDataBothWaysAndNegotiatesAlpn) {
    auto scope = Scope::withCancel(Scope::background());
    auto raw = net::dialTCP(scope, addr("good"));
    ASSERT_TRUE(raw) << raw.error().message();
    auto c = client(scope, std::move(*raw), named(servers()->caPem));
    ASSERT_TRUE(c) << c.error().message();
    // The scope bounds the handshake only.
    scope->cancel();
    TlsConn& conn = **c;
    EXPECT_EQ(conn.alpn(), "http/1.1");

    // Short line, then several records' worth in one write (record splitting on our
    // side, several records per read on the way back).
    ASSERT_TRUE(conn.write(std::string_view("hello vantor\n")));
    auto first = readLines(conn, 1);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "rotnav olleh\n");

    std::string bulk, expected;
    for (int i = 0; i < 60; ++i) {
        std::string line(1000, static_cast<char>('a' + i % 26));
        line += std::to_string(i);
        bulk += line + "\n";
        expected += reversedLine(line);
    }
    ASSERT_TRUE(conn.write(bulk));
    auto back = readLines(conn, 60);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, expected);
    conn.close();
}

TEST_F(TlsTest, ReaderAndWriterOnTwoThreads) {
    auto c = connect("good", named(servers()->caPem));
    ASSERT_TRUE(c) << c.error().message();
    TlsConn& conn = **c;
    constexpr int kLines = 300;
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += reversedLine("line-" + std::to_string(i) + std::string(200, 'x'));

    std::atomic<bool> writeOk{true};
    std::thread writer([&] {
        for (int i = 0; i < kLines && writeOk; ++i)
            if (!conn.write("line-" + std::to_string(i) + std::string(200, 'x') + "\n")) writeOk = false;
    });
    auto back = readLines(conn, kLines);
    if (!back) conn.abort();  // unblocks the writer
    writer.join();
    EXPECT_TRUE(writeOk);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, expected);
    conn.close();
}

TEST_F(TlsTest, CloseWriteSendsCloseNotifyAndPeerCloseReadsAsEof) {
    auto c = connect("good", named(servers()->caPem));
    ASSERT_TRUE(c) << c.error().message();
    TlsConn& conn = **c;
    ASSERT_TRUE(conn.write(std::string_view("abc\n")));
    auto line = readLines(conn, 1);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "cba\n");

    // s_server ends the session when it sees our close_notify; we must read a clean end.
    ASSERT_TRUE(conn.closeWrite());
    char buf[64];
    conn.setReadDeadline(Clock::now() + kBound);
    auto n = conn.read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(ErrorKind::eof)) << n.error().message();
    EXPECT_FALSE(conn.write(std::string_view("late\n")));
    conn.close();
}

TEST_F(TlsTest, VerificationFailures) {
    const std::string expired = "certificate verification failed: certificate has expired";
    const std::string unknown = "certificate verification failed: certificate signed by unknown authority";
    const std::string mismatch = "certificate verification failed: certificate is not valid for the requested name";
    struct Case {
        const char* what;
        const char* server;
        const char* name;
        std::optional<std::string> roots;
        std::string message;
    };
    const Case cases[] = {
        {"wrong name", "good", "other.vantor.test", servers()->caPem, mismatch},
        {"parent domain only", "good", "vantor.test", servers()->caPem, mismatch},
        {"expired", "expired", kName, servers()->caPem, expired},
        {"second CA not among the roots", "foreign", kName, servers()->caPem, unknown},
        {"given roots replace the test CA", "good", kName, servers()->otherCaPem, unknown},
        {"system roots do not hold the test CA", "good", kName, std::nullopt, unknown},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Options o = named(tc.roots);
        o.serverName = tc.name;
        auto c = connect(tc.server, o);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), tc.message);
    }
}

TEST_F(TlsTest, IpAddressIdentity) {
    // Wine's SChannel never matches IP-address SANs (a real Windows does); the harness
    // says when the IP names cannot succeed.
    Options wrong;
    wrong.ipAddress = "127.0.0.2";
    wrong.rootsPem = servers()->caPem;
    auto bad = connect("good", wrong);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "certificate verification failed: certificate is not valid for the requested name");

    const char* noIp = std::getenv("VANTOR_TLS_NO_IP_SAN");
    if (noIp && std::string(noIp) == "1") GTEST_SKIP() << "IP-address SANs are not matched on this platform";
    Options right = wrong;
    right.ipAddress = "127.0.0.1";
    auto ok = connect("good", right);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_TRUE((*ok)->write(std::string_view("ip\n")));
    auto line = readLines(**ok, 1);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "pi\n");
}

// The engine driven by hand over a plain connection, where the test decides how the
// peer's bytes are cut: pieces of `piece` bytes (0: as they were read). With a pause, each
// handshake read waits first, so what the peer sends behind a flight comes with it.
class EnginePump {
public:
    EnginePump(net::Conn& raw, Engine& engine, std::size_t piece, Clock::duration pause = {})
        : raw_(raw), engine_(engine), piece_(piece), pause_(pause) {
        raw_.setDeadline(Clock::now() + kBound);
    }

    // Runs the handshake; bytes read behind the byte that completed it are kept for open().
    ::testing::AssertionResult handshake() {
        std::string out;
        auto step = engine_.handshake({}, out);
        if (!step) return ::testing::AssertionFailure() << step.error().message();
        bool done = *step;
        while (!done) {
            if (auto s = send(out); !s) return s;
            std::this_thread::sleep_for(pause_);
            char buf[4096];
            auto n = raw_.read(buf);
            if (!n) return ::testing::AssertionFailure() << "read: " << n.error().message();
            std::string_view got(buf, *n);
            while (!got.empty()) {
                std::size_t take = done ? got.size() : piece_ ? std::min(piece_, got.size()) : got.size();
                if (done) {
                    behind_.append(got);
                } else {
                    step = engine_.handshake(got.substr(0, take), out);
                    if (!step) return ::testing::AssertionFailure() << step.error().message();
                    done = *step;
                }
                got.remove_prefix(take);
            }
        }
        return send(out);
    }

    // Seals plain and sends it, with close_notify behind it when asked.
    ::testing::AssertionResult write(std::string_view plain, bool thenClose) {
        std::string out;
        if (auto s = engine_.seal(plain, out); !s) return ::testing::AssertionFailure() << s.error().message();
        if (thenClose) engine_.closeNotify(out);
        return send(out);
    }

    // Gives the engine what the peer sends, in pieces, until `lines` line feeds came in
    // plaintext or the peer closed (the last open() result).
    Result<bool> read(std::string& plain, int lines) {
        std::string in = std::exchange(behind_, {});
        for (;;) {
            std::string out;
            std::string_view rest(in);
            bool more = true;
            do {
                std::size_t take = piece_ ? std::min(piece_, rest.size()) : rest.size();
                auto r = engine_.open(rest.substr(0, take), plain, out);
                if (!r) return fail(r.error());
                more = *r;
                rest.remove_prefix(take);
            } while (more && !rest.empty());
            if (!send(out)) return fail("send failed");
            if (!more || std::count(plain.begin(), plain.end(), '\n') >= lines) return more;
            char buf[4096];
            auto n = raw_.read(buf);
            if (!n) return fail(n.error());
            in.assign(buf, *n);
        }
    }

private:
    ::testing::AssertionResult send(std::string& out) {
        if (out.empty()) return ::testing::AssertionSuccess();
        auto w = raw_.write(out);
        out.clear();
        if (!w) return ::testing::AssertionFailure() << "write: " << w.error().message();
        return ::testing::AssertionSuccess();
    }

    net::Conn& raw_;
    Engine& engine_;
    std::size_t piece_;
    Clock::duration pause_;
    std::string behind_;
};

// The blocking client reads whole socket buffers; here every record, of the handshake
// and after it, is cut at every byte.
TEST_F(TlsTest, EngineTakesRecordsCutAtEveryByte) {
    auto at = engineAt("good");
    ASSERT_TRUE(at) << at.error().message();
    auto& [raw, session] = *at;
    EnginePump pump(*raw, *session, 1);
    ASSERT_TRUE(pump.handshake());
    EXPECT_EQ(session->alpn(), "http/1.1");

    ASSERT_TRUE(pump.write("cut at every byte\n", false));
    std::string plain;
    auto more = pump.read(plain, 1);
    ASSERT_TRUE(more) << more.error().message();
    EXPECT_TRUE(*more);
    EXPECT_EQ(plain, "etyb yreve ta tuc\n");
}

// The server speaks the moment its handshake ends (TLS 1.2: right behind its Finished),
// and the read that ends ours brings those records too. They wait in the engine for the
// first open(), before the socket has anything new.
TEST_F(TlsTest, EngineKeepsRecordsThatCameWithTheLastHandshakeFlight) {
    auto at = engineAt("first");
    ASSERT_TRUE(at) << at.error().message();
    auto& [raw, session] = *at;
    EnginePump pump(*raw, *session, 0, 300ms);
    ASSERT_TRUE(pump.handshake());

    std::string plain, out;
    auto more = session->open({}, plain, out);
    ASSERT_TRUE(more) << more.error().message();
    EXPECT_TRUE(*more);
    EXPECT_EQ(plain, "first words\n");

    ASSERT_TRUE(pump.write("and then\n", false));
    more = pump.read(plain, 2);
    ASSERT_TRUE(more) << more.error().message();
    EXPECT_EQ(plain, "first words\nneht dna\n");
}

// Our last data and close_notify leave together; the server's answer and its own
// close_notify are given to one open(): the data before the end is not lost.
TEST_F(TlsTest, EngineKeepsDataThatArrivesWithCloseNotify) {
    auto at = engineAt("good");
    ASSERT_TRUE(at) << at.error().message();
    auto& [raw, session] = *at;
    EnginePump pump(*raw, *session, 0);
    ASSERT_TRUE(pump.handshake());

    ASSERT_TRUE(pump.write("last words\n", true));
    std::string all;
    char buf[4096];
    for (;;) {
        auto n = raw->read(buf);
        if (!n) break;
        all.append(buf, *n);
        ASSERT_LT(all.size(), 1u << 20);
    }
    std::string plain, out;
    auto more = session->open(all, plain, out);
    ASSERT_TRUE(more) << more.error().message();
    EXPECT_FALSE(*more);
    EXPECT_EQ(plain, "sdrow tsal\n");
    // Nothing follows the end.
    more = session->open({}, plain, out);
    ASSERT_TRUE(more) << more.error().message();
    EXPECT_FALSE(*more);
    EXPECT_EQ(plain, "sdrow tsal\n");
}

// A peer that accepts TCP (the kernel's backlog does) and never speaks: only the scope
// ends the handshake, with its own error.
TEST(TlsScopeTest, SilentServerEndsWithTheScopesError) {
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "deadline");
        auto scope = cancel ? Scope::withCancel(Scope::background())
                            : Scope::withTimeout(Scope::background(), 300ms);
        auto raw = net::dialTCP(Scope::background(), (*listener)->address());
        ASSERT_TRUE(raw) << raw.error().message();
        std::thread canceller;
        if (cancel) canceller = std::thread([scope] {
            std::this_thread::sleep_for(200ms);
            scope->cancel();
        });
        Options o;
        o.serverName = kName;
        auto c = client(scope, std::move(*raw), o);
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), cancel ? Scope::canceledError() : Scope::deadlineError()) << c.error().message();
    }
}

TEST(TlsScopeTest, NonTlsPeerIsAHandshakeFailure) {
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    std::thread server([&] {
        auto peer = (*listener)->accept();
        if (!peer) return;
        (*peer)->setDeadline(Clock::now() + kBound);
        char buf[512];
        (void)(*peer)->read(buf);
        (void)(*peer)->write(std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
        (void)(*peer)->closeWrite();
        (void)(*peer)->read(buf);
    });
    auto scope = Scope::withTimeout(Scope::background(), kBound);
    auto raw = net::dialTCP(scope, (*listener)->address());
    ASSERT_TRUE(raw) << raw.error().message();
    Options o;
    o.serverName = kName;
    auto c = client(scope, std::move(*raw), o);
    server.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().rfind("TLS handshake failed: ", 0), 0u) << c.error().message();
}

TEST(TlsScopeTest, BadOptionsAreRefusedBeforeAnyTraffic) {
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    struct Case {
        const char* what;
        Options options;
    };
    Options noIdentity;
    Options badAlpn;
    badAlpn.serverName = kName;
    badAlpn.alpn = {""};
    Options noRoots;
    noRoots.serverName = kName;
    noRoots.rootsPem = "not a certificate";
    Options badIp;
    badIp.ipAddress = "300.1.1.1";
    const Case cases[] = {{"no identity", noIdentity}, {"empty ALPN name", badAlpn},
                          {"roots without a certificate", noRoots}, {"bad IP", badIp}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto raw = net::dialTCP(Scope::background(), (*listener)->address());
        ASSERT_TRUE(raw) << raw.error().message();
        auto c = client(Scope::background(), std::move(*raw), tc.options);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message().rfind("invalid TLS options: ", 0), 0u) << c.error().message();
    }
}

}  // namespace
}  // namespace vantor::tls
