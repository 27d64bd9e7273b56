// The gateway is this user's: the owner policy against a system that answers as Windows
// does to a standard user, and through the gateway's listener.
#include "gateway/owner.hpp"

#include "base/json.hpp"
#include "gateway/gateway.hpp"
#include "peer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace vantor::gateway {

struct gatewayTestAccess {
    static bool checking(Gateway& g) { return g.owners_->on(); }
    static std::size_t clients(Gateway& g) {
        std::lock_guard lock(g.mu_);
        return g.clients_.size();
    }
};

namespace {

using namespace std::chrono_literals;
using platform::logonSession;
using platform::sessionWait;
using state = logonSession::state;
using verdict = ownerCheck::verdict;

constexpr std::uint32_t ownPid = 4242;
constexpr std::uint32_t mine = 1001;         // another process of this user
constexpr std::uint32_t theirsAdmin = 2002;  // another user's, as an elevated user sees it
constexpr std::uint32_t theirs = 2003;       // another user's, as a standard user sees it
constexpr std::uint32_t system = 800;        // SYSTEM's
constexpr std::uint32_t noToken = 3003;      // opened, but its token not readable
constexpr std::uint32_t heldPid = 5005;      // this user's, answered when the test says

const std::vector<logonSession> aliceOnly = {{state::disconnected, ""}, {state::active, "PC\\ALICE"}};
const std::vector<logonSession> aliceAndBob = {{state::active, "PC\\ALICE"}, {state::disconnected, "PC\\BOB"}};

// Who is logged on is the test's to change; a process's user is what Windows tells a
// standard user: other users' and SYSTEM's processes cannot be opened.
class fakeUsers final : public platform::userSystem {
public:
    explicit fakeUsers(std::vector<logonSession> sessions) : sessions_(std::move(sessions)) {}

    void setSessions(Result<std::vector<logonSession>> s) {
        std::lock_guard lock(mu_);
        sessions_ = std::move(s);
        ++changes_;
        cv_.notify_all();
    }
    // The owner every connection to the gateway is reported with (nullopt: no row).
    void setOwner(std::optional<std::uint32_t> pid) {
        std::lock_guard lock(mu_);
        owner_ = pid;
    }
    void openHeld() {
        std::lock_guard lock(mu_);
        heldOpen_ = true;
        cv_.notify_all();
    }
    bool waitAskedAbout(std::uint32_t pid) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return asked_.contains(pid); });
    }
    int asked(std::uint32_t pid) {
        std::lock_guard lock(mu_);
        return asked_.contains(pid) ? asked_[pid] : 0;
    }
    int tableReads() {
        std::lock_guard lock(mu_);
        return tableReads_;
    }
    bool waiting() {
        std::lock_guard lock(mu_);
        return waiting_;
    }

    Result<std::vector<logonSession>> sessions() override {
        std::lock_guard lock(mu_);
        return sessions_;
    }
    // A change since the last wait returned ends the next one at once; a release, like
    // Windows' flush, reaches only a wait already in progress.
    sessionWait waitSessionChange() override {
        std::unique_lock lock(mu_);
        const int releases = releases_;
        waiting_ = true;
        cv_.wait(lock, [&] { return changes_ != seen_ || releases_ != releases; });
        waiting_ = false;
        if (releases_ != releases) return sessionWait::released;
        seen_ = changes_;
        return sessionWait::changed;
    }
    void releaseWait() override {
        std::lock_guard lock(mu_);
        ++releases_;
        cv_.notify_all();
    }

    // Connections from a port ending in 1 have no row, in 2 no owner; the others are owner_'s.
    Result<std::vector<std::optional<std::uint32_t>>> connectionOwners(const ip::AddrPort& listener,
                                                                       std::span<const ip::AddrPort> clients) override {
        std::lock_guard lock(mu_);
        ++tableReads_;
        if (listener != listener_) return fail("wrong listener " + listener.toString());
        std::vector<std::optional<std::uint32_t>> out;
        for (const auto& c : clients) {
            const auto port = portOwners_.find(c.port);
            out.push_back(port != portOwners_.end() ? port->second : owner_);
        }
        return out;
    }
    Result<bool> runsAsThisUser(std::uint32_t pid) override {
        std::unique_lock lock(mu_);
        ++asked_[pid];
        cv_.notify_all();
        switch (pid) {
        case mine: return true;
        case theirsAdmin: return false;
        case noToken: return fail("open process token: Access is denied.");
        case heldPid: cv_.wait(lock, [&] { return heldOpen_; }); return true;
        default: return fail("open process: Access is denied.");
        }
    }
    std::uint32_t processId() override { return ownPid; }

    ip::AddrPort listener_;
    std::map<std::uint16_t, std::optional<std::uint32_t>> portOwners_;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    Result<std::vector<logonSession>> sessions_;
    int changes_ = 0, seen_ = 0, releases_ = 0, tableReads_ = 0;
    bool waiting_ = false;
    bool heldOpen_ = false;
    std::optional<std::uint32_t> owner_;
    std::map<std::uint32_t, int> asked_;
};

ip::AddrPort loopback(std::uint16_t port) { return {ip::Addr::v4({127, 0, 0, 1}), port}; }

template <class F>
bool eventually(F&& f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

}  // namespace

TEST(OwnerCheck, CountsDistinctLoggedOnUsers) {
    struct Case {
        const char* what;
        std::vector<logonSession> sessions;
        std::size_t users;
    };
    const Case cases[] = {
        {"none listed (Wine)", {}, 0},
        {"services' session and one console user", aliceOnly, 1},
        {"one user in two sessions", {{state::active, "PC\\ALICE"}, {state::disconnected, "PC\\ALICE"}}, 1},
        {"a second user, disconnected", aliceAndBob, 2},
        {"a second user still logging on", {{state::active, "PC\\ALICE"}, {state::other, "PC\\BOB"}}, 1},
        {"the remote desktop listener", {{state::other, ""}, {state::active, "PC\\ALICE"}}, 1},
        {"same name in another domain", {{state::active, "PC\\ALICE"}, {state::active, "CORP\\ALICE"}}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(loggedOnUsers(c.sessions), c.users) << c.what;
}

// Each case a client of its own, all looked up at once: the answers reach the right client
// whatever the batches, and our own process is never asked about.
TEST(OwnerCheck, AdmitsOnlyThisUsersProcesses) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> owner;
        verdict want;
    };
    const Case cases[] = {
        {"this process", ownPid, verdict::admit},
        {"another process of this user", mine, verdict::admit},
        {"another user's, opened by an elevated user", theirsAdmin, verdict::refuse},
        {"another user's, which a standard user cannot open", theirs, verdict::refuse},
        {"SYSTEM's", system, verdict::refuse},
        {"a token that cannot be read", noToken, verdict::refuse},
        {"no owner named (PID 0)", 0u, verdict::refuse},
        {"no row", std::nullopt, verdict::refuse},
    };
    auto users = std::make_shared<fakeUsers>(aliceAndBob);
    users->listener_ = loopback(18789);
    ownerCheck check(users, users->listener_);
    check.start();
    EXPECT_TRUE(check.on());

    std::vector<std::future<verdict>> answers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto port = static_cast<std::uint16_t>(50000 + i);
        users->portOwners_[port] = cases[i].owner;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto promise = std::make_shared<std::promise<verdict>>();
        answers.push_back(promise->get_future());
        check.lookUp(loopback(static_cast<std::uint16_t>(50000 + i)), [promise](verdict v) { promise->set_value(v); });
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready) << cases[i].what;
        EXPECT_EQ(answers[i].get(), cases[i].want) << cases[i].what;
    }
    EXPECT_EQ(users->asked(ownPid), 0);
    check.stop();
}

TEST(OwnerCheck, FollowsTheSessions) {
    auto users = std::make_shared<fakeUsers>(aliceOnly);
    ownerCheck check(users, loopback(18789));
    check.start();
    EXPECT_FALSE(check.on());
    users->setSessions(aliceAndBob);
    EXPECT_TRUE(eventually([&] { return check.on(); }));
    users->setSessions(aliceOnly);
    EXPECT_TRUE(eventually([&] { return !check.on(); }));
    // Who is logged on cannot be read: everyone is checked.
    users->setSessions(fail("list sessions: The RPC server is unavailable."));
    EXPECT_TRUE(eventually([&] { return check.on(); }));
}

// A stop answers what is queued behind a look-up in progress, and ends the session wait
// although a release reaches only a wait already in progress.
TEST(OwnerCheck, StopAnswersPendingLookUps) {
    auto users = std::make_shared<fakeUsers>(aliceAndBob);
    users->listener_ = loopback(18789);
    users->setOwner(heldPid);
    ownerCheck check(users, users->listener_);
    check.start();
    std::mutex mu;
    std::vector<verdict> got;
    auto record = [&](verdict v) {
        std::lock_guard lock(mu);
        got.push_back(v);
    };
    check.lookUp(loopback(50001), record);
    ASSERT_TRUE(users->waitAskedAbout(heldPid));
    check.lookUp(loopback(50002), record);
    check.lookUp(loopback(50003), record);
    ASSERT_TRUE(eventually([&] { return users->waiting(); }));

    auto stopping = std::async(std::launch::async, [&] { check.stop(); });
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);  // the look-up in progress ends first
    users->openHeld();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(users->waiting());
    check.lookUp(loopback(50004), record);
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<verdict>{verdict::admit, verdict::stopped, verdict::stopped, verdict::stopped}));
}

namespace {

using vantor::test::dial;
using vantor::test::HeldExit;
using vantor::test::readN;

struct ownedGateway {
    explicit ownedGateway(std::vector<logonSession> sessions) : users(std::make_shared<fakeUsers>(std::move(sessions))) {
        auto made = Gateway::New("127.0.0.1:0", {}, users);
        EXPECT_TRUE(made);
        g = *made;
        users->listener_ = loopback(g->Port());
        exit.release();
        Config c;
        c.Exit = exit.endpoint();
        EXPECT_TRUE(g->Configure(c));
    }
    ~ownedGateway() { (void)g->Close(); }

    // A SOCKS5 greeting: true when answered, false when the connection ended without a word.
    bool greeted() {
        auto c = dial(g->Addr());
        if (!c || !c->write(std::string_view("\x05\x01\x00", 3))) return false;
        return readN(*c, 2) == std::string("\x05\x00", 2);
    }

    HeldExit exit;
    std::shared_ptr<fakeUsers> users;
    std::shared_ptr<Gateway> g;
};

}  // namespace

TEST(GatewayOwner, RefusesOtherUsersClientsWithoutReply) {
    ownedGateway gw(aliceAndBob);
    ASSERT_TRUE(gatewayTestAccess::checking(*gw.g));
    gw.users->setOwner(theirs);
    EXPECT_FALSE(gw.greeted());
    gw.users->setOwner(std::nullopt);
    EXPECT_FALSE(gw.greeted());
    gw.users->setOwner(mine);
    EXPECT_TRUE(gw.greeted());
    EXPECT_TRUE(gw.g->waitIdleFor(5s));
    EXPECT_EQ(gw.g->Status(), (Status{true, true, 0, 0, 0, 2}));
    EXPECT_NE(json::encode(gw.g->Status()).find(R"("refused":2)"), std::string::npos) << json::encode(gw.g->Status());
}

// With only this user logged on nothing is asked; the check turns on and off with the sessions.
TEST(GatewayOwner, ChecksOnlyWhileAnotherUserIsLoggedOn) {
    ownedGateway gw(aliceOnly);
    gw.users->setOwner(theirs);
    EXPECT_TRUE(gw.greeted());
    EXPECT_EQ(gw.users->tableReads(), 0);

    gw.users->setSessions(aliceAndBob);
    ASSERT_TRUE(eventually([&] { return gatewayTestAccess::checking(*gw.g); }));
    EXPECT_FALSE(gw.greeted());
    EXPECT_EQ(gw.users->tableReads(), 1);

    gw.users->setSessions(aliceOnly);
    ASSERT_TRUE(eventually([&] { return !gatewayTestAccess::checking(*gw.g); }));
    EXPECT_TRUE(gw.greeted());
    EXPECT_EQ(gw.users->tableReads(), 1);
    EXPECT_EQ(gw.g->Status().Refused, 1u);
}

// A client whose owner is still being looked up when the gateway locks is not taken on
// afterwards, even once the gateway has reopened and the owner turns out to be this user.
TEST(GatewayOwner, ALockDuringTheLookUpEndsTheClient) {
    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "locked and reopened" : "locked");
        ownedGateway gw(aliceAndBob);
        gw.users->setOwner(heldPid);
        auto c = dial(gw.g->Addr());
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->write(std::string_view("\x05\x01\x00", 3)));
        ASSERT_TRUE(gw.users->waitAskedAbout(heldPid));
        ASSERT_TRUE(gw.g->SetClientAccess(false));
        if (reopen) {
            ASSERT_TRUE(gw.g->SetClientAccess(true));
        }
        gw.users->openHeld();
        char b[2];
        auto n = c->read(b);
        EXPECT_FALSE(n) << "got a reply";
        if (!n) {
            EXPECT_FALSE(n.error().is(ErrorKind::timeout));
        }
        EXPECT_EQ(gatewayTestAccess::clients(*gw.g), 0u);
        EXPECT_EQ(gw.g->Status().Refused, 0u);
    }
}

TEST(GatewayOwner, CloseEndsAPendingLookUp) {
    ownedGateway gw(aliceAndBob);
    gw.users->setOwner(heldPid);
    auto c = dial(gw.g->Addr());
    ASSERT_TRUE(c);
    ASSERT_TRUE(gw.users->waitAskedAbout(heldPid));
    auto closing = std::async(std::launch::async, [&] { return gw.g->Close(); });
    gw.users->openHeld();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    char b[1];
    auto n = c->read(b);
    EXPECT_FALSE(n);
    if (!n) {
        EXPECT_FALSE(n.error().is(ErrorKind::timeout));
    }
    EXPECT_TRUE(gw.g->waitIdleFor(5s));
}

// The system's own answers on this machine: one user (Wine lists no session at all), so
// nothing is checked; a look-up of a real connection of this process admits it where the
// table names its owner and refuses it where it names none (Wine); stopping is prompt.
TEST(GatewayOwner, SystemAnswers) {
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto conn = dial((*listener)->address());
    ASSERT_TRUE(conn);
    auto system = platform::systemUsers();
    const auto listening = *ip::parseAddrPort((*listener)->address());
    const auto client = *ip::parseAddrPort(conn->localAddress());
    auto owners = system->connectionOwners(listening, std::span(&client, 1));
    ASSERT_TRUE(owners) << owners.error().message();
    ASSERT_TRUE((*owners)[0].has_value());
    const bool named = *(*owners)[0] == system->processId();

    ownerCheck check(system, listening);
    check.start();
    EXPECT_FALSE(check.on());
    std::promise<verdict> answer;
    check.lookUp(client, [&](verdict v) { answer.set_value(v); });
    auto got = answer.get_future();
    // Wine builds the owner table by reading every process's descriptors under /proc: on a
    // machine busy with other test processes that alone has taken more than 10 s.
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(got.get(), named ? verdict::admit : verdict::refuse);
    const auto t0 = Clock::now();
    check.stop();
    EXPECT_LT(Clock::now() - t0, 3s);
}

}  // namespace vantor::gateway
