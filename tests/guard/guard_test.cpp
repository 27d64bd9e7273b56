/*
 * Drives the guard's Service with a scripted probe and a gateway on a free port, and checks when
 * clients are let through and when they are locked out. A typical test configures an expected IP
 * and country, opens the gateway with a matching Verify, changes the probe's answer, and starts
 * another check by Verify, a tick or CheckSoon. Checks of the last two kinds run on the guard's
 * own task, so tests wait for them through the probe's call count and the guard's state. That
 * count runs on over manual and periodic checks alike, so the number waited for includes the
 * earlier Verify calls.
 */
#include "guard/guard.hpp"

#include "../support/held_exit.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace vantor;
using namespace vantor::guard;
using namespace std::chrono_literals;

namespace {

// A probe whose answers the test sets, optionally held until released.
struct FakeProbe {
    // Guards the fields below, which the test thread and the thread running a check both use. A
    // single condition variable serves both directions, hence notify_all throughout.
    std::mutex mu;
    std::condition_variable cv;
    Result<Observation> answer = Observation{"203.0.113.7", "DE", "FRA"};
    bool hold = false;
    // Probes now inside the call, while calls counts those ever started. A check is over when
    // calls has reached the wanted number and running is back to 0.
    int running = 0;
    int calls = 0;

    // The returned function keeps a pointer to this FakeProbe, so the probe must outlive the
    // Service it is given to.
    ProbeFunc func() {
        return [this](const ScopePtr& scope) -> Result<Observation> {
            // Cancelling the scope has to wake a held probe. The callback takes the mutex so that
            // its notification cannot fall between the wait's test of scope->done() and its going
            // to sleep. Being declared before the lock, wake is destroyed after the mutex has been
            // released.
            auto wake = scope->onCancel([this] {
                std::lock_guard lock(mu);
                cv.notify_all();
            });
            std::unique_lock lock(mu);
            ++calls;
            ++running;
            // Wakes waitRunning, which may already be waiting for this probe to start.
            cv.notify_all();
            cv.wait(lock, [&] { return !hold || scope->done(); });
            --running;
            cv.notify_all();
            // A cancelled probe returns the set answer too, not an error. The Service therefore
            // has to notice by itself that time ran out or that a newer action took over, even
            // when the late answer would match.
            return answer;
        };
    }
    void set(Result<Observation> a) {
        std::lock_guard lock(mu);
        answer = std::move(a);
    }
    void setHold(bool h) {
        std::lock_guard lock(mu);
        hold = h;
        cv.notify_all();
    }
    // Gives false after 10 s. Call setHold(true) before the check starts; otherwise the probe may
    // come and go before this thread looks.
    bool waitRunning() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return running > 0; });
    }
    // Waits for at least n probes since construction with none still running. This shows that the
    // probe has returned, not that the guard has stored the result; settled() covers that gap.
    bool waitCalls(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return calls >= n && running == 0; });
    }
};

// Members are destroyed in reverse order, so guard goes first, while the gateway, exit, probe and
// tick source that it works with still exist. Keep it last.
struct Fixture {
    std::shared_ptr<gateway::Gateway> g = *gateway::Gateway::New("127.0.0.1:0");
    test::HeldExit exit;
    FakeProbe probe;
    std::shared_ptr<TickSource> ticks = std::make_shared<TickSource>();
    std::unique_ptr<Service> guard;

    Fixture() {
        exit.release();
        ServiceOptions o;
        o.probe = probe.func();
        // The fixture keeps its own reference to the source, so a test decides when a periodic
        // check is due instead of waiting for the interval.
        o.ticks = ticks;
        guard = std::make_unique<Service>(g, o);
    }
    gateway::Config chain() {
        gateway::Config c;
        c.Exit = exit.endpoint();
        return c;
    }
};

// The periodic task stores its result just after the probe returns.
bool settled(Service& s, FakeProbe& p, int calls) {
    if (!p.waitCalls(calls)) return false;
    // Polls for about 5 s at most (500 times 10 ms) until the state is no longer "checking".
    for (int i = 0; i < 500; ++i) {
        if (s.Status().State != "checking") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Success becomes the empty string, so a table can write "" for a case that should pass.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }

// Expected for a valid observation that differs from the expected exit. kFailed below stands for
// having no usable observation: an error, a timeout or an answer that is not a public address.
const char* kMismatch = "observed exit IP or country does not match the expected exit; client access is locked";
const char* kFailed = "HTTPS exit verification failed or timed out; client access is locked";

}  // namespace

TEST(Guard, TimeoutAndIntervalOptions) {
    auto g = *gateway::Gateway::New("127.0.0.1:0");
    struct Case {
        Clock::duration in, want;
    };
    // Zero, negative and overlong timeouts all end up as 15 s, while anything above zero and up to
    // 15 s is kept, even 1 ns.
    Case cases[] = {{30s, 15s}, {0s, 15s}, {-5s, 15s}, {5s, 5s}, {15s, 15s}, {1ns, 1ns}};
    for (const auto& c : cases) {
        ServiceOptions o;
        o.timeout = c.in;
        Service s(g, o);
        EXPECT_EQ(s.timeout(), c.want);
    }
    Service s(g);
    auto st = s.Status();
    EXPECT_EQ(st.State, "unconfigured");
    EXPECT_FALSE(st.ClientsAllowed);
    EXPECT_EQ(st.IntervalSeconds, 60);
    // The exact text also pins the order of the keys, and that the last check, last error and
    // history are left out while there is nothing to show.
    EXPECT_EQ(json::encode(st),
              R"({"state":"unconfigured","configured":false,"clientsAllowed":false,"expected":{"ip":"","country":""},"intervalSeconds":60})");
}

TEST(Guard, ConfigureRefusalsLeaveTheGatewayDisabled) {
    Fixture f;
    // A private address is refused as the expected exit. The state turns to "locked" with the
    // reason in LastError, yet Configured stays false and the gateway is not enabled.
    EXPECT_EQ(errorOf(f.guard->Configure("10.0.0.1", "DE", f.chain())),
              "expected exit IP must be a literal public IP address");
    auto st = f.guard->Status();
    EXPECT_EQ(st.State, "locked");
    EXPECT_FALSE(st.Configured);
    EXPECT_EQ(st.LastError, "expected exit IP must be a literal public IP address");
    EXPECT_FALSE(f.g->Status().Enabled);

    // Here the expected exit is fine and the chain is not, so the refusal comes from checking the
    // chain. The failed Configure leaves nothing behind that Verify could use.
    gateway::Config bad = f.chain();
    bad.Exit.Port = 0;
    EXPECT_EQ(errorOf(f.guard->Configure("203.0.113.7", "de", bad)), "exit: port must be between 1 and 65535");
    EXPECT_FALSE(f.g->Status().Enabled);
    EXPECT_EQ(f.guard->Verify(Scope::background()).second.error().message(),
              "configure the proxy chain and expected exit first");
}

TEST(Guard, ManualVerificationOpensOnAMatchOnly) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure(" 203.0.113.7", "de", f.chain()));
    // Enabled and ClientsAllowed are separate. Configure switches the chain on but keeps clients
    // out until a check has matched.
    EXPECT_TRUE(f.g->Status().Enabled);
    EXPECT_FALSE(f.g->Status().ClientsAllowed);

    auto [check, r] = f.guard->Verify(Scope::background());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(check.Matched);
    EXPECT_EQ(check.Colo, "FRA");
    auto st = f.guard->Status();
    EXPECT_EQ(st.State, "ready");
    EXPECT_TRUE(st.ClientsAllowed);
    EXPECT_EQ(st.Expected, (Expected{"203.0.113.7", "DE"}));

    // Another country: stored with the observed values, locked, the mismatch message.
    f.probe.set(Observation{"203.0.113.7", "FR", ""});
    // The IP still matches and the country alone differs, which is enough to lock a gateway that
    // was open.
    auto [check2, r2] = f.guard->Verify(Scope::background());
    EXPECT_EQ(errorOf(r2), kMismatch);
    EXPECT_FALSE(check2.Matched);
    EXPECT_EQ(check2.Country, "FR");
    st = f.guard->Status();
    EXPECT_EQ(st.State, "locked");
    EXPECT_FALSE(st.ClientsAllowed);
    EXPECT_EQ(st.LastCheck, check2);
    EXPECT_EQ(st.LastError, kMismatch);

    // A probe failure leaves an empty observation.
    f.probe.set(fail("boom"));
    // The probe's own "boom" does not reach the returned error, which stays the fixed text.
    auto [check3, r3] = f.guard->Verify(Scope::background());
    EXPECT_EQ(errorOf(r3), kFailed);
    EXPECT_EQ(check3.IP, "");
    EXPECT_FALSE(f.g->Status().ClientsAllowed);
}

TEST(Guard, ManualVerificationLocksClientsWhileProbing) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    // Opens the gateway first, so that the closed state seen below can come only from the second
    // verification.
    ASSERT_TRUE(f.guard->Verify(Scope::background()).second);
    f.probe.setHold(true);
    auto running = std::async(std::launch::async, [&] { return f.guard->Verify(Scope::background()); });
    // Without this wait the status could be read before the other thread has begun its check.
    ASSERT_TRUE(f.probe.waitRunning());
    EXPECT_EQ(f.guard->Status().State, "checking");
    // A manual check shuts clients out from its start. A periodic one leaves an open gateway open
    // while it runs, as the CheckSoon burst test shows.
    EXPECT_FALSE(f.g->Status().ClientsAllowed);
    f.probe.setHold(false);
    EXPECT_TRUE(running.get().second);
    EXPECT_TRUE(f.g->Status().ClientsAllowed);
}

TEST(Guard, ConfigureSupersedesARunningVerification) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    f.probe.setHold(true);
    auto running = std::async(std::launch::async, [&] { return f.guard->Verify(Scope::background()); });
    ASSERT_TRUE(f.probe.waitRunning());
    // Has to succeed while the first check is still held. The old probe then returns an answer
    // that matched the old expectation, and the guard must drop it: the state is "locked" and
    // LastCheck is empty.
    ASSERT_TRUE(f.guard->Configure("198.51.100.1", "FR", f.chain()));
    auto [check, r] = running.get();  // the cancelled scope releases the held probe
    EXPECT_EQ(errorOf(r), "verification superseded by a newer configuration or action");
    auto st = f.guard->Status();
    EXPECT_EQ(st.State, "locked");
    EXPECT_FALSE(st.LastCheck);
    EXPECT_EQ(st.Expected, (Expected{"198.51.100.1", "FR"}));
}

TEST(Guard, AVerificationThatRunsOutOfTimeFails) {
    auto g = *gateway::Gateway::New("127.0.0.1:0");
    test::HeldExit exit;
    FakeProbe probe;
    // Set without the lock because no other thread knows the probe yet. The hold is never lifted,
    // so the scope's deadline alone ends the probe.
    probe.hold = true;
    ServiceOptions o;
    o.probe = probe.func();
    o.timeout = 50ms;
    Service s(g, o);
    gateway::Config c;
    c.Exit = exit.endpoint();
    ASSERT_TRUE(s.Configure("203.0.113.7", "DE", c));
    auto [check, r] = s.Verify(Scope::background());
    EXPECT_EQ(errorOf(r), kFailed);
    EXPECT_FALSE(check.Matched);
    // The configured 50 ms appear in seconds, as 0.05 s.
    EXPECT_EQ(check.Cause, "no answer through the chain within 0.05 s");
    EXPECT_EQ(s.Status().State, "locked");
}

TEST(Guard, PeriodicFailureClosesClientsAndStopsChecking) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    ASSERT_TRUE(f.guard->Verify(Scope::background()).second);
    // A tunnel opened while clients are allowed, kept to show that a failed check ends existing
    // connections as well as refusing new ones.
    auto client = f.g->DialContext(Scope::background(), "tcp", "claude.ai:443");
    ASSERT_TRUE(client);

    f.ticks->tick();  // still matching: stays open
    // Two probes by now: the manual Verify and this tick.
    ASSERT_TRUE(settled(*f.guard, f.probe, 2));
    EXPECT_EQ(f.guard->Status().State, "ready");

    f.probe.set(Observation{"203.0.113.8", "DE", ""});
    f.ticks->tick();
    ASSERT_TRUE(settled(*f.guard, f.probe, 3));
    EXPECT_EQ(f.guard->Status().State, "locked");
    char b[1];
    // The read has to fail rather than deliver data, since the lock closes the tunnel from the
    // gateway's side.
    EXPECT_FALSE((*client)->read(b));  // the client tunnel was closed
    EXPECT_EQ(f.g->Status().Active, 0);

    // Not ready any more: ticks are taken but start no probe.
    ASSERT_TRUE(f.ticks->tickAndWait(10s));
    ASSERT_TRUE(f.ticks->tickAndWait(10s));
    // The count is still 3, from one manual check and two ticks: the ticks after the lock added
    // none.
    std::lock_guard lock(f.probe.mu);
    EXPECT_EQ(f.probe.calls, 3);
}

// Listeners hear every change, and only a periodic check that locks an open gateway is
// told apart: a manual check that fails, a Stop or a Configure is the user's own doing.
TEST(Guard, ListenersHearWhenAPeriodicCheckLocks) {
    // mu and heard are declared before the fixture, so they outlive the Service whose listener
    // writes to them, possibly from the guard's own thread.
    std::mutex mu;
    std::vector<bool> heard;
    auto f = std::make_unique<Fixture>();
    ServiceOptions o;
    o.probe = f->probe.func();
    o.ticks = f->ticks;
    o.changed = [&](bool lockedByCheck) {
        std::lock_guard lock(mu);
        heard.push_back(lockedByCheck);
    };
    // The fixture's own Service has no listener, so one with the same gateway, probe and ticks
    // takes its place. The new Service is built before the assignment destroys the old one.
    f->guard = std::make_unique<Service>(f->g, o);
    auto locks = [&] {
        std::lock_guard lock(mu);
        return std::count(heard.begin(), heard.end(), true);
    };
    ASSERT_TRUE(f->guard->Configure("203.0.113.7", "DE", f->chain()));
    f->probe.set(Observation{"203.0.113.7", "FR", ""});
    EXPECT_FALSE(f->guard->Verify(Scope::background()).second);
    f->probe.set(Observation{"203.0.113.7", "DE", ""});
    ASSERT_TRUE(f->guard->Verify(Scope::background()).second);
    f->guard->Stop();
    // Up to here the guard has seen a failed manual check, a passing one and a Stop, none of which
    // may be reported as a lock by a periodic check.
    EXPECT_EQ(locks(), 0);
    ASSERT_TRUE(f->guard->Configure("203.0.113.7", "DE", f->chain()));
    ASSERT_TRUE(f->guard->Verify(Scope::background()).second);
    f->probe.set(Observation{"203.0.113.7", "FR", ""});
    f->ticks->tick();
    // Four probes: three manual checks and the tick.
    ASSERT_TRUE(settled(*f->guard, f->probe, 4));
    // The listener hears it just after the state is stored.
    for (int i = 0; i < 500 && locks() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(locks(), 1);
    // Released before the fixture is destroyed, because it is declared later; a listener called
    // during shutdown can still take the mutex.
    std::lock_guard lock(mu);
    // Two Configures, one Stop and a start and end for each of four checks would make 2 + 1 + 8 =
    // 11 changes, so 8 is a loose lower bound.
    EXPECT_GE(heard.size(), 8u);  // configure, check start and end, stop, ...
}

// Each half of the expected exit is checked on every periodic check, not only the first.
TEST(Guard, APeriodicCheckLocksOnEitherHalfOfAMismatch) {
    struct Case {
        const char* name;
        Observation seen;
    };
    // Each row changes one half and keeps the other equal to the expected exit, so a check that
    // compared just one of them would let a row pass.
    const Case cases[] = {
        {"another IP, same country", {"203.0.113.8", "DE", ""}},
        {"same IP, another country", {"203.0.113.7", "FR", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
        ASSERT_TRUE(f.guard->Verify(Scope::background()).second);
        f.probe.set(c.seen);
        f.ticks->tick();
        // The fixture is new for each case, so the count is 2 again: one Verify and one tick.
        ASSERT_TRUE(settled(*f.guard, f.probe, 2));
        auto st = f.guard->Status();
        EXPECT_EQ(st.State, "locked");
        EXPECT_FALSE(st.ClientsAllowed);
        EXPECT_EQ(st.LastError, kMismatch);
        ASSERT_TRUE(st.LastCheck);
        EXPECT_FALSE(st.LastCheck->Matched);
        EXPECT_EQ(st.LastCheck->IP, c.seen.IP);
        EXPECT_EQ(st.LastCheck->Country, c.seen.Country);
    }
}

// Resume and network events all come through CheckSoon: a burst gives one check, clients keep
// passing while it runs, and an exit that changed behind the chain locks.
TEST(Guard, CheckSoonCoalescesABurstIntoOneCheckOfTheOpenGateway) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    ASSERT_TRUE(f.guard->Verify(Scope::background()).second);

    // Holding the probe keeps the check in progress long enough to look at the state and at client
    // access.
    f.probe.setHold(true);
    // An interface, its routes, its addresses: a few events spread over a moment.
    for (int i = 0; i < 4; ++i) {
        f.guard->CheckSoon();
        std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(f.probe.waitRunning());
    EXPECT_EQ(f.guard->Status().State, "checking");
    EXPECT_TRUE(f.g->Status().ClientsAllowed);
    f.probe.setHold(false);
    // One probe for the manual Verify and one for the whole burst.
    ASSERT_TRUE(settled(*f.guard, f.probe, 2));
    EXPECT_EQ(f.guard->Status().State, "ready");
    std::this_thread::sleep_for(1s);  // twice the settle time: nothing of the burst is left over
    {
        // The block gives the mutex back before probe.set() below, which locks the same
        // non-recursive mutex.
        std::lock_guard lock(f.probe.mu);
        EXPECT_EQ(f.probe.calls, 2);
    }

    f.probe.set(Observation{"203.0.113.7", "FR", ""});
    f.guard->CheckSoon();
    ASSERT_TRUE(settled(*f.guard, f.probe, 3));
    auto st = f.guard->Status();
    EXPECT_EQ(st.State, "locked");
    EXPECT_FALSE(st.ClientsAllowed);
    EXPECT_EQ(st.LastError, kMismatch);
    ASSERT_TRUE(st.LastCheck);
    // The cause quotes both halves of both sides, even though just the country differs here.
    EXPECT_EQ(st.LastCheck->Cause, "the exit was seen as 203.0.113.7 in FR, expected 203.0.113.7 in DE");
}

// Without a test tick source the interval timer and CheckSoon share the periodic task: a
// request is served long before the next interval.
TEST(Guard, CheckSoonIsServedBetweenIntervals) {
    auto g = *gateway::Gateway::New("127.0.0.1:0");
    test::HeldExit exit;
    exit.release();
    FakeProbe probe;
    ServiceOptions o;
    o.probe = probe.func();
    // No tick source is set and the interval is an hour, so a second probe within the 10 s that
    // settled() allows can come only from CheckSoon.
    o.interval = std::chrono::hours(1);
    Service s(g, o);
    gateway::Config c;
    c.Exit = exit.endpoint();
    ASSERT_TRUE(s.Configure("203.0.113.7", "DE", c));
    ASSERT_TRUE(s.Verify(Scope::background()).second);
    probe.set(Observation{"203.0.113.9", "DE", ""});
    s.CheckSoon();
    ASSERT_TRUE(settled(s, probe, 2));
    EXPECT_EQ(s.Status().State, "locked");
    EXPECT_TRUE(s.Close());
}

// The exit is asked over the family the expected IP does not belong to as well: another
// country there locks, no answer there is only noted.
TEST(Guard, TheOtherFamilyLocksOnAnotherCountryOnly) {
    struct Case {
        const char* name;
        const char* expectIP;
        Result<Observation> answer;
        const char* error;
        familyCheck seen;
        const char* cause;
    };
    // An answer from the wrong family counts as no answer: in "answered over IPv4" the country is
    // FR, yet nothing locks, because an IPv4 address says nothing about the exit's IPv6 side. The
    // first row also shows the address being put in canonical form, from 2001:DB8::7 to
    // 2001:db8::7.
    const Case cases[] = {
        {"IPv6 in another country", "203.0.113.7", Observation{"2001:DB8::7", "FR", ""}, kMismatch,
         {"IPv6", "2001:db8::7", "FR", ""}, "the exit's IPv6 side was seen as 2001:db8::7 in FR, expected DE"},
        {"IPv6 in the same country", "203.0.113.7", Observation{"2001:db8::7", "DE", ""}, "",
         {"IPv6", "2001:db8::7", "DE", ""}, ""},
        {"no IPv6 route", "203.0.113.7", fail("exit refused the connection: network unreachable"), "",
         {"IPv6", "", "", "no IPv6 at the exit: exit refused the connection: network unreachable"}, ""},
        {"answered over IPv4", "203.0.113.7", Observation{"203.0.113.9", "FR", ""}, "",
         {"IPv6", "", "", "no IPv6 at the exit: the trace service saw 203.0.113.9"}, ""},
        {"IPv4 of an IPv6 exit", "2001:db8::1", Observation{"203.0.113.9", "FR", ""}, kMismatch,
         {"IPv4", "203.0.113.9", "FR", ""}, "the exit's IPv4 side was seen as 203.0.113.9 in FR, expected DE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = *gateway::Gateway::New("127.0.0.1:0");
        test::HeldExit exit;
        exit.release();
        FakeProbe probe;
        // The main probe matches in each case, so the outcome depends on the other family's answer
        // alone.
        probe.answer = Observation{c.expectIP, "DE", ""};
        // Stays empty if the guard never asks the other family, which then fails the comparison
        // below.
        std::optional<ipFamily> asked;
        ServiceOptions o;
        o.probe = probe.func();
        o.familyProbe = [&](const ScopePtr&, ipFamily f) -> Result<Observation> {
            asked = f;
            return c.answer;
        };
        Service s(g, o);
        gateway::Config chain;
        chain.Exit = exit.endpoint();
        ASSERT_TRUE(s.Configure(c.expectIP, "DE", chain));
        auto [check, r] = s.Verify(Scope::background());
        EXPECT_EQ(errorOf(r), c.error);
        EXPECT_EQ(asked, c.seen.Family == std::string("IPv6") ? ipFamily::v6 : ipFamily::v4);
        EXPECT_EQ(check.Family, c.seen.Family == std::string("IPv6") ? "IPv4" : "IPv6");
        ASSERT_TRUE(check.OtherFamily);
        EXPECT_EQ(*check.OtherFamily, c.seen);
        EXPECT_EQ(check.Cause, c.cause);
        // An empty error string marks a case that should match; *c.error is then the terminating
        // zero and the negation gives true.
        EXPECT_EQ(check.Matched, !*c.error);
        EXPECT_EQ(s.Status().ClientsAllowed, !*c.error);
        EXPECT_EQ(s.Status().LastCheck, check);
    }
}

// The last checks' exits, those that saw one, survive Stop and Configure and are bounded.
TEST(Guard, HistoryKeepsTheLastExitsSeen) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    for (int i = 0; i < 22; ++i) {
        f.probe.set(Observation{"203.0.113." + std::to_string(10 + i), i % 2 ? "FR" : "DE", ""});
        (void)f.guard->Verify(Scope::background());
    }
    f.probe.set(fail("boom"));  // saw nothing: not a sighting
    (void)f.guard->Verify(Scope::background());
    f.guard->Stop();
    ASSERT_TRUE(f.guard->Configure("198.51.100.1", "FR", f.chain()));

    auto h = f.guard->Status().History;
    // Of the 22 sightings the two oldest, .10 and .11, have dropped out. The front is i = 2 (even,
    // so .12 in DE) and the back is i = 21 (odd, so .31 in FR).
    ASSERT_EQ(h.size(), historySize);
    EXPECT_EQ(h.front().IP, "203.0.113.12");
    EXPECT_EQ(h.front().Country, "DE");
    EXPECT_EQ(h.back().IP, "203.0.113.31");
    EXPECT_EQ(h.back().Country, "FR");
    EXPECT_LE(h.front().At, h.back().At);
    EXPECT_FALSE(h.back().At.isZero());
}

TEST(Guard, StopKeepsWhatTheWindowShows) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    auto [check, r] = f.guard->Verify(Scope::background());
    ASSERT_TRUE(r);
    f.guard->Stop();
    auto st = f.guard->Status();
    EXPECT_EQ(st.State, "stopped");
    // Stop gives up the configuration but not what it showed: Expected and LastCheck remain
    // readable, while Verify is refused until the next Configure.
    EXPECT_FALSE(st.Configured);
    EXPECT_EQ(st.Expected, (Expected{"203.0.113.7", "DE"}));
    EXPECT_EQ(st.LastCheck, check);
    EXPECT_FALSE(f.g->Status().Enabled);
    EXPECT_EQ(f.guard->Verify(Scope::background()).second.error().message(),
              "configure the proxy chain and expected exit first");
}

TEST(Guard, CloseWaitsForThePeriodicTaskAndIsFinal) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    ASSERT_TRUE(f.guard->Verify(Scope::background()).second);
    // Holds the probe after the manual check has passed, so that Close meets a periodic check in
    // progress.
    f.probe.setHold(true);
    f.ticks->tick();
    ASSERT_TRUE(f.probe.waitRunning());
    EXPECT_TRUE(f.guard->Close());  // cancels the held periodic check and waits for the task
    {
        std::lock_guard lock(f.probe.mu);
        // Zero here proves that the probe had already returned when Close did, so nothing of the
        // guard still uses it.
        EXPECT_EQ(f.probe.running, 0);
    }
    // Closing twice is allowed and succeeds again.
    EXPECT_TRUE(f.guard->Close());
    EXPECT_EQ(f.guard->Status().State, "closed");
    // The same arguments were accepted above, so the refusal is due to the closed state alone.
    // Unlike Stop, Close cannot be undone by another Configure.
    EXPECT_EQ(errorOf(f.guard->Configure("203.0.113.7", "DE", f.chain())), "exit guard is closed");
    EXPECT_EQ(f.guard->Verify(Scope::background()).second.error().message(), "exit guard is closed");
    EXPECT_FALSE(f.g->Status().Enabled);
}

TEST(Guard, AFailedCheckSaysWhyBesideTheFixedMessage) {
    Fixture f;
    ASSERT_TRUE(f.guard->Configure("203.0.113.7", "DE", f.chain()));
    struct Case {
        const char* name;
        Result<Observation> answer;
        const char* error;
        const char* cause;
    };
    const Case cases[] = {
        {"chain refused", fail("exit handshake failed: SOCKS5 authentication failed"), kFailed,
         "exit handshake failed: SOCKS5 authentication failed"},
        {"fixed text only", fail(kFailed), kFailed, "the trace service could not be reached through the chain"},
        {"not public", Observation{"10.0.0.1", "DE", ""}, kFailed,
         "the trace service's answer has no valid public IP and country"},
        {"wrong country", Observation{"203.0.113.7", "FR", ""}, kMismatch,
         "the exit was seen as 203.0.113.7 in FR, expected 203.0.113.7 in DE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.probe.set(c.answer);
        auto [check, r] = f.guard->Verify(Scope::background());
        EXPECT_EQ(errorOf(r), c.error);
        EXPECT_EQ(check.Cause, c.cause);
        auto st = f.guard->Status();
        EXPECT_EQ(st.LastError, c.error);
        ASSERT_TRUE(st.LastCheck);
        EXPECT_EQ(st.LastCheck->Cause, c.cause);
        // A plain substring search works because the encoder writes these texts unchanged,
        // including the apostrophe in "service's".
        EXPECT_NE(json::encode(st).find(std::string("\"cause\":\"") + c.cause), std::string::npos) << json::encode(st);
    }
    f.probe.set(Observation{"203.0.113.7", "DE", ""});
    auto [check, r] = f.guard->Verify(Scope::background());
    ASSERT_TRUE(r);
    EXPECT_EQ(check.Cause, "");
    // After a match the cause is empty, and the key is then left out of the JSON altogether.
    EXPECT_EQ(json::encode(*f.guard->Status().LastCheck).find("cause"), std::string::npos);
}
