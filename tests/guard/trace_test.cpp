// The exit probe and the guard against the real thing: a gateway whose exit is a real
// proxy (dante, microsocks with an account, stunnel in front of tinyproxy) and the HTTPS
// trace server of the peers fixture, which answers only the probe's exact request and
// plays one answer per path.
#include "guard/guard.hpp"

#include "base/net.hpp"
#include "base/tls.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace vantor::guard {
namespace {

using namespace std::chrono_literals;
using testing::kProxyServerName;
using testing::kTraceServerName;

const char* const kFailed = "HTTPS exit verification failed or timed out; client access is locked";
const char* const kMismatch = "observed exit IP or country does not match the expected exit; client access is locked";
// The text /dup gives when the probe is called directly. Through the guard the same answer ends as
// kFailed, so this one is compared only in ProbeRunsWhileClientsAreLocked.
const char* const kDuplicate = "duplicate exit trace metadata";

// Lets /late (head after 3 s) fail fast; the others finish in well under these.
const ProbeLimits kShortHead{5000ms, 5000ms, 500ms};

// Success becomes the empty string, so one EXPECT_EQ against a table's err covers both outcome and
// message. An error with an empty message would pass for success.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
    return r ? "" : r.error().message();
}

// Each test gets its own gateway in front of the fixture's peers. The guard is left for the test
// to start, because some tests drive the gateway or the trace server without one.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        peers_ = testing::requirePeers();
        ASSERT_NE(peers_, nullptr);
        auto trace = peers_->get("trace");
        ASSERT_TRUE(trace) << trace.error().message();
        tracePort_ = trace->port;
        // Port 0 lets the system choose a free port, so the gateway can't collide with a listener
        // already there.
        auto g = gateway::Gateway::New("127.0.0.1:0");
        ASSERT_TRUE(g) << g.error().message();
        g_ = *g;
        g_->setTLSRoots(peers_->caPem);
    }
    // GoogleTest calls this even when SetUp stopped at a failed assertion, hence the null checks.
    // The guard goes first: its probe dials through the gateway and reads members of this fixture.
    void TearDown() override {
        if (guard_) (void)guard_->Close();
        if (g_) {
            (void)g_->Close();
            g_->waitIdle();
        }
    }

    // A chain whose only hop is the named peer, with its account if it has one.
    gateway::Config chain(const std::string& peer) {
        gateway::Config c;
        auto p = peers_->get(peer);
        // EXPECT rather than ASSERT, because ASSERT's bare return doesn't compile in a function
        // that returns a value. An unknown peer is recorded as a failure and yields a default
        // Config.
        EXPECT_TRUE(p) << p.error().message();
        if (!p) return c;
        // Any name but "stunnel" is taken as a SOCKS5 proxy, so a new HTTPS peer has to be added
        // here and at ServerName below.
        c.Exit.Type = peer == "stunnel" ? "https" : "socks5";
        c.Exit.Host = "127.0.0.1";
        c.Exit.Port = p->port;
        if (p->account) {
            c.Exit.Username = p->account->user;
            c.Exit.Password = p->account->password;
        }
        // The host above is a bare address, so the name for the TLS side has to be given
        // separately.
        if (peer == "stunnel") c.Exit.ServerName = kProxyServerName;
        return c;
    }

    // The path follows the port directly, so it must begin with a slash.
    std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(tracePort_) + std::string(path); }

    // Runs one probe through the gateway's probe dial, which works while clients are locked out.
    // The URL holds only an address, so ProbeTLS carries the server name and the roots.
    Result<Observation> probe(const ScopePtr& scope, std::string_view path, const ProbeLimits& limits = {}) {
        // The dial function captures its own shared pointer, so the gateway lives as long as any
        // copy of that function does.
        auto g = g_;
        DialFunc dial = [g](const ScopePtr& s, std::string_view network, std::string_view address) {
            return g->ProbeDialContext(s, network, address);
        };
        return traceCheckFixedText(scope, dial, url(path), ProbeTLS{kTraceServerName, peers_->caPem}, limits);
    }

    // A guard whose probe asks the path set by setPath.
    void startGuard() {
        ServiceOptions o;
        o.probe = [this](const ScopePtr& scope) {
            std::string path;
            ProbeLimits limits;
            {
                // Path and limits are copied together and the lock is dropped before the probe
                // runs. Holding it across the network exchange would block setPath until the probe
                // ended.
                std::lock_guard lock(mu_);
                path = path_;
                limits = limits_;
            }
            return probe(scope, path, limits);
        };
        guard_ = std::make_unique<Service>(g_, o);
    }
    // A guard that also asks the other family, at the path setFamilyPath gives.
    void startGuardWithFamilies() {
        ServiceOptions o;
        o.probe = [this](const ScopePtr& scope) { return probe(scope, "/cdn-cgi/trace"); };
        // The family argument goes unused: the trace server plays the IPv6 side by path, as with
        // /ipv6, over the same dial.
        o.familyProbe = [this](const ScopePtr& scope, ipFamily) {
            std::string path;
            {
                std::lock_guard lock(mu_);
                path = path_;
            }
            auto g = g_;
            DialFunc dial = [g](const ScopePtr& s, std::string_view network, std::string_view address) {
                return g->ProbeDialContext(s, network, address);
            };
            // traceCheck, not the fixed-text variant, so that the reason survives: /nowhere is
            // expected to end in "status 404", where traceCheckFixedText gives only kFailed.
            return traceCheck(scope, dial, url(path), ProbeTLS{kTraceServerName, peers_->caPem});
        };
        guard_ = std::make_unique<Service>(g_, o);
    }
    // Leaving out the limits puts the defaults back, so the short head limit used for /late
    // doesn't leak into the next case.
    void setPath(const char* path, const ProbeLimits& limits = {}) {
        std::lock_guard lock(mu_);
        path_ = path;
        limits_ = limits;
    }

    // A client of the gateway reaching the trace server, as the lock decides.
    std::string clientDial() {
        // Goes through DialContext, which obeys the client lock, and not ProbeDialContext, which
        // passes it. The result is empty when the dial succeeded.
        return errorOf(g_->DialContext(Scope::withTimeout(Scope::background(), 10s), "tcp", "127.0.0.1:" + std::to_string(tracePort_)));
    }

    const testing::Peers* peers_ = nullptr;
    int tracePort_ = 0;
    std::shared_ptr<gateway::Gateway> g_;
    std::unique_ptr<Service> guard_;
    // Guards path_ and limits_, which the test writes and the guard's probe reads.
    std::mutex mu_;
    std::string path_ = "/cdn-cgi/trace";
    ProbeLimits limits_;
};

TEST_F(TraceTest, MatchingExitOpensTheGatewayThroughEachKindOfExit) {
    const char* exits[] = {"dante", "microsocks-auth", "stunnel"};
    startGuard();
    for (const char* exit : exits) {
        SCOPED_TRACE(exit);
        // The country is given in lower case while the trace answers DE; Matched below shows that
        // case makes no difference.
        ASSERT_EQ(errorOf(guard_->Configure("203.0.113.7", "de", chain(exit))), "");
        // From the second exit on, the gateway was open a moment ago, so this also shows that
        // Configure locks it again.
        EXPECT_NE(clientDial(), "") << "clients pass before the exit was verified";
        auto [check, err] = guard_->Verify(Scope::background());
        ASSERT_EQ(errorOf(err), "");
        EXPECT_TRUE(check.Matched);
        EXPECT_EQ(check.IP, "203.0.113.7");
        EXPECT_EQ(check.Country, "DE");
        EXPECT_EQ(check.Colo, "FRA");
        auto st = guard_->Status();
        EXPECT_EQ(st.State, "ready");
        EXPECT_TRUE(st.ClientsAllowed);
        EXPECT_EQ(st.LastError, "");
        EXPECT_EQ(clientDial(), "");
    }
}

// From an open gateway, each bad answer locks it again with the guard's message; the
// answers that must pass open it.
TEST_F(TraceTest, GuardOutcomeForEachTraceAnswer) {
    struct Case {
        const char* path;
        const char* expectIP;  // as the user typed it
        const char* err;
        const char* seenIP;  // the stored check's observation
        const char* seenCountry;
    };
    // A mismatch keeps what was seen, as with /fr, while a failed probe leaves the observation
    // empty. The first /ipv6 row matches although the address was typed in upper case.
    const Case cases[] = {
        {"/fr", "203.0.113.7", kMismatch, "203.0.113.7", "FR"},
        {"/private", "203.0.113.7", kFailed, "", ""},
        {"/xx", "203.0.113.7", kFailed, "", ""},
        {"/dup", "203.0.113.7", kFailed, "", ""},
        {"/redirect", "203.0.113.7", kFailed, "", ""},
        {"/big", "203.0.113.7", kFailed, "", ""},
        {"/late", "203.0.113.7", kFailed, "", ""},
        {"/exact", "203.0.113.7", "", "203.0.113.7", "DE"},
        {"/chunked", "203.0.113.7", "", "203.0.113.7", "DE"},
        {"/ipv6", "2001:DB8::7", "", "2001:db8::7", "DE"},
        {"/ipv6", "203.0.113.7", kMismatch, "2001:db8::7", "DE"},
    };
    startGuard();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setPath("/cdn-cgi/trace");
        ASSERT_EQ(errorOf(guard_->Configure(c.expectIP, "DE", chain("dante"))), "");
        if (std::string_view(c.expectIP) == "203.0.113.7") {
            ASSERT_EQ(errorOf(guard_->Verify(Scope::background()).second), "");
            ASSERT_TRUE(guard_->Status().ClientsAllowed);
        }

        // The head of /late comes after 3 s, past the 500 ms allowed here. The other paths run
        // with the default limits.
        setPath(c.path, std::string_view(c.path) == "/late" ? kShortHead : ProbeLimits{});
        auto [check, err] = guard_->Verify(Scope::background());
        EXPECT_EQ(errorOf(err), c.err);
        EXPECT_EQ(check.IP, c.seenIP);
        EXPECT_EQ(check.Country, c.seenCountry);
        // An empty err has the terminator as its first character, so !*c.err is true just for the
        // rows that must pass.
        EXPECT_EQ(check.Matched, !*c.err);
        auto st = guard_->Status();
        EXPECT_EQ(st.State, *c.err ? "locked" : "ready");
        EXPECT_EQ(st.ClientsAllowed, !*c.err);
        EXPECT_EQ(st.LastError, c.err);
        ASSERT_TRUE(st.LastCheck);
        EXPECT_EQ(st.LastCheck->IP, c.seenIP);
        EXPECT_EQ(clientDial() == "", !*c.err);
    }
}

// The trace server's answer over the other family decides as well: another country there
// locks and says so; no answer there leaves the gateway open and says so.
TEST_F(TraceTest, TheExitsIPv6SideIsCheckedToo) {
    struct Case {
        const char* path;
        const char* err;
        familyCheck seen;
        const char* cause;
    };
    // With /nowhere the reason sits in the family check's last field while err and cause stay
    // empty: a missing IPv6 side is noted but doesn't lock.
    const Case cases[] = {
        {"/ipv6-fr", kMismatch, {"IPv6", "2001:db8::7", "FR", ""},
         "the exit's IPv6 side was seen as 2001:db8::7 in FR, expected DE"},
        {"/ipv6", "", {"IPv6", "2001:db8::7", "DE", ""}, ""},
        {"/nowhere", "", {"IPv6", "", "", "no IPv6 at the exit: status 404"}, ""},
    };
    startGuardWithFamilies();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setPath(c.path);
        ASSERT_EQ(errorOf(guard_->Configure("203.0.113.7", "DE", chain("dante"))), "");
        auto [check, err] = guard_->Verify(Scope::background());
        EXPECT_EQ(errorOf(err), c.err);
        // The main observation stays the IPv4 one even when the other family causes the lock.
        EXPECT_EQ(check.IP, "203.0.113.7");
        EXPECT_EQ(check.Family, "IPv4");
        ASSERT_TRUE(check.OtherFamily);
        EXPECT_EQ(*check.OtherFamily, c.seen);
        EXPECT_EQ(check.Cause, c.cause);
        auto st = guard_->Status();
        EXPECT_EQ(st.State, *c.err ? "locked" : "ready");
        EXPECT_EQ(clientDial() == "", !*c.err);
    }
}

// The probe itself, while clients are locked out: the gateway's probe dial still
// reaches the trace server, and the probe's own errors come back unchanged.
TEST_F(TraceTest, ProbeRunsWhileClientsAreLocked) {
    struct Case {
        const char* path;
        const char* err;
        const char* ip;
        const char* country;
        const char* colo;
    };
    // The probe reports and doesn't judge, so /fr succeeds here although the guard locks on it.
    // /dup keeps its own text, unlike in the guard's table.
    const Case cases[] = {
        {"/cdn-cgi/trace", "", "203.0.113.7", "DE", "FRA"},
        {"/fr", "", "203.0.113.7", "FR", "CDG"},
        {"/exact", "", "203.0.113.7", "DE", "FRA"},
        {"/chunked", "", "203.0.113.7", "DE", "FRA"},
        {"/ipv6", "", "2001:db8::7", "DE", "FRA"},
        {"/dup", kDuplicate, "", "", ""},
        {"/private", kFailed, "", "", ""},
        {"/xx", kFailed, "", "", ""},
        {"/redirect", kFailed, "", "", ""},
        {"/big", kFailed, "", "", ""},
        {"/late", kFailed, "", "", ""},
        {"/nowhere", kFailed, "", "", ""},
    };
    for (const char* exit : {"dante", "stunnel"}) {
        SCOPED_TRACE(exit);
        ASSERT_EQ(errorOf(g_->ConfigureLocked(chain(exit))), "");
        ASSERT_FALSE(g_->Status().ClientsAllowed);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            auto o = probe(Scope::background(), c.path, std::string_view(c.path) == "/late" ? kShortHead : ProbeLimits{});
            EXPECT_EQ(errorOf(o), c.err);
            // A failed result holds no observation to dereference.
            if (!o) continue;
            EXPECT_EQ(*o, (Observation{c.ip, c.country, c.colo}));
        }
        // Five of the probes above succeeded, and none of them opened the gateway to clients.
        EXPECT_NE(clientDial(), "");
    }
}

TEST_F(TraceTest, ProbeFailsOnceTheGatewayIsDisabled) {
    ASSERT_EQ(errorOf(g_->ConfigureLocked(chain("dante"))), "");
    // Shows that the route works first, so the failures below can only come from Disable.
    ASSERT_EQ(errorOf(probe(Scope::background(), "/cdn-cgi/trace")), "");
    g_->Disable();
    EXPECT_EQ(errorOf(g_->ProbeDialContext(Scope::background(), "tcp", "127.0.0.1:" + std::to_string(tracePort_))),
              "proxy is disabled");
    EXPECT_EQ(errorOf(probe(Scope::background(), "/cdn-cgi/trace")), kFailed);

    // And the guard: a verification after Stop has nothing to probe through.
    startGuard();
    // Configure brings the disabled gateway back into use, as the passing Verify after it shows.
    ASSERT_EQ(errorOf(guard_->Configure("203.0.113.7", "DE", chain("dante"))), "");
    ASSERT_EQ(errorOf(guard_->Verify(Scope::background()).second), "");
    g_->Disable();
    EXPECT_EQ(errorOf(guard_->Verify(Scope::background()).second), kFailed);
    EXPECT_FALSE(guard_->Status().ClientsAllowed);
}

// The server refuses anything but the probe's request, so the passing cases above also
// prove the probe sent exactly its headers.
TEST_F(TraceTest, TraceServerAnswersOnlyTheProbesRequest) {
    const char* probeHeaders = "User-Agent: Vantor-ExitGuard/2\r\nAccept: text/plain\r\nCache-Control: no-cache\r\nConnection: close\r\n";
    struct Case {
        const char* name;
        const char* headers;  // besides Host
        const char* extra;
        const char* status;
    };
    // Each refused row departs from the probe's request in a single point: one value changed, one
    // header added, repeated or left out.
    const Case cases[] = {
        {"probe's request", probeHeaders, "", "200"},
        {"another agent", "User-Agent: curl/7.88\r\nAccept: text/plain\r\nCache-Control: no-cache\r\nConnection: close\r\n", "", "400"},
        {"one header more", probeHeaders, "Accept-Encoding: gzip\r\n", "400"},
        {"a header twice", probeHeaders, "Accept: text/plain\r\n", "400"},
        {"no Cache-Control", "User-Agent: Vantor-ExitGuard/2\r\nAccept: text/plain\r\nConnection: close\r\n", "", "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scope = Scope::withTimeout(Scope::background(), 10s);
        // Connects straight to the trace server without the gateway, so the status is the server's
        // own.
        auto tcp = net::dialTCP(scope, "127.0.0.1:" + std::to_string(tracePort_));
        ASSERT_TRUE(tcp) << tcp.error().message();
        tls::Options o;
        o.serverName = kTraceServerName;
        o.rootsPem = peers_->caPem;
        auto conn = tls::client(scope, std::move(*tcp), o);
        ASSERT_TRUE(conn) << conn.error().message();
        (*conn)->setDeadline(Clock::now() + 10s);
        // Every header string carries its own line ending, so the last "\r\n" makes the blank line
        // that ends the head.
        const std::string head = "GET /cdn-cgi/trace HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(tracePort_) + "\r\n" +
                                 c.headers + c.extra + "\r\n";
        ASSERT_TRUE((*conn)->write(head));
        std::string answer;
        char buf[4096];
        // "HTTP/1.1 200" is 12 characters, which is all the check needs. The status line may
        // arrive in pieces, and 64 reads bound the loop if they stay tiny.
        for (int i = 0; i < 64 && answer.size() < 12; ++i) {
            auto n = (*conn)->read(buf);
            if (!n) break;
            answer.append(buf, *n);
        }
        ASSERT_GE(answer.size(), 12u) << answer;
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer;
        (*conn)->close();
    }
}

}  // namespace
}  // namespace vantor::guard
