#include "desktop/controller.hpp"
#include "desktop/discovery.hpp"

#include "fake_core.hpp"
#include "platform/pipe.hpp"
#include "platform/security.hpp"
#include "platform/sessions.hpp"

#include <gtest/gtest.h>

using namespace vantor;
using namespace vantor::desktop;
using vantor::testing::FakeCore;

namespace {

const char* baseConfig =
    "mode: rule\n"
    "tun:\n  enable: true\n"
    "proxies:\n- {name: node-a, type: socks5, server: 127.0.0.1, port: 1}\n"
    "- {name: node-b, type: socks5, server: 127.0.0.1, port: 2}\n"
    "proxy-groups:\n- {name: Proxy, type: select, proxies: [node-a, node-b]}\n"
    "- {name: 'Media/Stream', type: select, proxies: [node-a, node-b]}\n"
    "rules:\n- DOMAIN-SUFFIX,Example.Org,Proxy\n- MATCH,DIRECT\n";

Options target(const FakeCore& core, std::string secret = "") {
    Options o;
    o.ControllerURL = core.url() + "/";
    o.Secret = std::move(secret);
    return o;
}

std::string statusText(int code) {
    return "Mihomo 控制接口返回 HTTP " + std::to_string(code) + "；未显示可能含密钥的响应正文";
}

}  // namespace

TEST(Controller, RequestsWithTheSecret) {
    FakeCore core("s3cret");
    ASSERT_TRUE(core.load(baseConfig));
    auto scope = Scope::background();

    auto c = newController(target(core, "s3cret"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->base(), core.url());
    auto settings = c->settings(scope);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ((*settings)["mode"], "rule");
    auto rules = c->rules(scope);
    ASSERT_TRUE(rules && *rules);
    EXPECT_EQ(**rules, (std::vector<apiRule>{{"DomainSuffix", "example.org", "Proxy"}, {"Match", "", "DIRECT"}}));

    // Wrong secret, a redirect (never followed), a missing core, an answer over the limit.
    auto wrong = newController(target(core, "other"));
    auto r = wrong->settings(scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), statusText(401));
    core.forceStatus = 302;
    r = c->settings(scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), statusText(302));
    core.forceStatus = 0;
    core.oversized = true;
    r = c->settings(scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kControllerAnswerInvalid);
    core.oversized = false;
    core.down = true;
    r = c->settings(scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kControllerUnreachable);
    core.down = false;

    // A cancelled operation never reaches the core.
    auto cancelled = Scope::withCancel(scope);
    cancelled->cancel();
    r = c->settings(cancelled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kControllerUnreachable);

    // A secret that would end the header line is never sent.
    auto broken = newController(target(core, "a\r\nX-Evil: 1"));
    auto b = broken->settings(scope);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "无法创建内核控制请求");
}

// While the core is down another local user may listen on its port: the listener's owner
// is asked for once the connection stands and before a byte is sent, so such a listener
// never sees the secret or a configuration. The seam answers as Windows would; Wine's
// table names no owner.
TEST(Controller, TcpListenerMustBeThisUsersOrTheSystems) {
    FakeCore core("s3cret");
    ASSERT_TRUE(core.load(baseConfig));
    auto c = newController(target(core, "s3cret"));
    ASSERT_TRUE(c) << c.error().message();
    auto scope = Scope::background();
    const auto listening = ip::parseAddrPort(core.url().substr(std::string_view("http://").size()));
    ASSERT_TRUE(listening);
    const auto self = platform::currentUser();
    ASSERT_TRUE(self) << self.error().message();

    struct served {
        const char* name;
        Result<std::optional<std::uint32_t>> owner;
        std::string user;
        bool admitted;
    };
    const served cases[] = {
        {"this user's core", 4711u, *self, true},
        {"a service's core", 4711u, std::string(platform::systemUser()), true},
        {"another user's listener", 4711u, "S-1-5-21-1004336348-1177238915-682003330-1001", false},
        {"no listener in the table", std::nullopt, *self, false},
        {"a row naming no process", 0u, *self, false},
        {"a table that cannot be read", fail("TCP table unavailable"), *self, false},
    };
    const auto savedOwner = platform::listenerOwnerHook;
    for (const served& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<ip::AddrPort> lookedUp;
        std::vector<std::uint32_t> asked;
        platform::listenerOwnerHook = [&](const ip::AddrPort& at) {
            lookedUp.push_back(at);
            return k.owner;
        };
        platform::serverProcessUser = [&](std::uint32_t pid) -> Result<std::string> {
            asked.push_back(pid);
            return k.user;
        };
        const int heard = core.heard();
        auto reloaded = c->reload(scope, std::string(baseConfig) + "# " + k.name + "\n");
        platform::listenerOwnerHook = savedOwner;
        platform::serverProcessUser = nullptr;

        EXPECT_EQ(reloaded.has_value(), k.admitted);
        if (!k.admitted) {
            EXPECT_EQ(reloaded.error().message(), kForeignController);
        }
        EXPECT_EQ(core.heard() - heard, k.admitted ? 1 : 0);
        EXPECT_EQ(lookedUp, std::vector<ip::AddrPort>{*listening});
        const bool named = k.owner && *k.owner && **k.owner != 0;
        EXPECT_EQ(asked, named ? std::vector<std::uint32_t>{4711} : std::vector<std::uint32_t>{});
    }
    EXPECT_EQ(core.reloads(), 2);

    // The system's own answer: this process owns the core's listener.
    auto settings = c->settings(scope);
    ASSERT_TRUE(settings) << settings.error().message();
}

TEST(Controller, EscapesOneSegment) {
    EXPECT_EQ(escapeSegment("Media/Stream 1"), "Media%2FStream%201");
    EXPECT_EQ(escapeSegment("a?b;c,d#e%"), "a%3Fb%3Bc%2Cd%23e%25");
    EXPECT_EQ(escapeSegment("x-y_z.~$&+:=@"), "x-y_z.~$&+:=@");
    EXPECT_EQ(escapeSegment("节点"), "%E8%8A%82%E7%82%B9");
}

TEST(Controller, SelectorsSurviveAReload) {
    FakeCore core;
    ASSERT_TRUE(core.load(baseConfig));
    auto scope = Scope::background();
    auto c = newController(target(core));
    core.select("Proxy", "node-b");
    core.select("Media/Stream", "node-b");
    auto before = c->selectors(scope);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(*before, (selectorMap{{"Media/Stream", "node-b"}, {"Proxy", "node-b"}}));

    // A reload that forgets the selections: both are put back, by escaped name.
    ASSERT_TRUE(core.load(baseConfig));
    core.select("Proxy", "node-a");
    core.select("Media/Stream", "node-a");
    auto kept = c->preserveSelectors(scope, *before);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*c->selectors(scope), *before);
    EXPECT_EQ(core.proxyPuts(), (std::vector<std::string>{"Media/Stream", "Proxy"}));

    // A group that is gone fails before anything is sent for the groups after it.
    selectorMap gone{{"Gone", "node-a"}, {"Proxy", "node-b"}};
    core.select("Proxy", "node-a");
    auto r = c->preserveSelectors(scope, gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "原有代理选择组在重载后消失");
    EXPECT_EQ(core.proxyPuts().size(), 2u);

    // A member the group no longer has cannot be selected.
    r = c->preserveSelectors(scope, {{"Proxy", "node-z"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "无法保留原有代理组选择");
    EXPECT_TRUE(c->preserveSelectors(scope, {}));
}

TEST(Controller, ListsClaudeConnections) {
    FakeCore core;
    ASSERT_TRUE(core.load(baseConfig));
    std::vector<vantor::testing::fakeConnection> list;
    list.push_back({"x1", "example.com", "curl.exe", "", "tcp", {"DIRECT"}});
    list.push_back({"x2", "api.anthropic.com", "chrome.exe", "", "tcp", {"Vantor Local"}});
    for (int i = 0; i < 250; ++i) list.push_back({"c" + std::to_string(i), "claude.ai", "Claude.exe", "", "udp", {"node-a", "Proxy"}});
    core.setConnections(list);
    auto c = newController(target(core));
    Options o;
    auto rows = c->connectionsWithOptions(Scope::background(), o);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 100u);
    EXPECT_EQ((*rows)[0], (Connection{"api.anthropic.com", "chrome.exe", "tcp", {"Vantor Local"}, true, "dedicated"}));
    EXPECT_EQ((*rows)[1], (Connection{"claude.ai", "Claude.exe", "udp", {"node-a", "Proxy"}, false, "dedicated"}));

    // The core writes null for no connections.
    core.setConnections({});
    rows = c->connectionsWithOptions(Scope::background(), o);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

// Clash Verge Rev's core listens on a fixed pipe without a secret. Discovery finds it by a
// direct probe (pipe enumeration fails under Wine) and the client talks HTTP over it.
TEST(Controller, PipeFoundByDiscoveryEndToEnd) {
    const std::string fixed = R"(\\.\pipe\verge-mihomo)";
    auto listener = platform::listenPipe(fixed);
    if (!listener) GTEST_SKIP() << "named pipes need Windows";
    FakeCore core("", false, std::move(*listener));
    ASSERT_TRUE(core.load(baseConfig));

    auto pipes = discoverPipes();
    ASSERT_EQ(pipes, (std::vector<std::string>{fixed}));
    Options o;
    o.PipePath = pipes[0];
    auto c = newController(o);
    ASSERT_TRUE(c) << c.error().message();
    auto scope = Scope::background();
    auto rules = c->rules(scope);
    ASSERT_TRUE(rules && *rules) << (rules ? "" : rules.error().message());
    EXPECT_EQ((*rules)->size(), 2u);
    ASSERT_TRUE(c->reload(scope, std::string(baseConfig) + "# again\n"));
    EXPECT_EQ(core.reloads(), 1);
    auto kept = c->preserveSelectors(scope, {{"Media/Stream", "node-b"}});
    ASSERT_TRUE(kept) << kept.error().message();

    // Another user can serve an instance of the well-known name: the server's user is
    // checked before anything is sent. The system account (the GUI's service) may serve.
    std::vector<std::uint32_t> asked;
    for (const char* user : {"S-1-5-21-1004336348-1177238915-682003330-1001", "S-1-5-18"}) {
        SCOPED_TRACE(user);
        platform::serverProcessUser = [&asked, user](std::uint32_t pid) -> Result<std::string> {
            asked.push_back(pid);
            return std::string(user);
        };
        auto reloaded = c->reload(scope, std::string(baseConfig) + "# third\n");
        platform::serverProcessUser = nullptr;
        const bool foreign = std::string(user) != "S-1-5-18";
        EXPECT_EQ(reloaded.has_value(), !foreign);
        if (foreign) {
            EXPECT_EQ(reloaded.error().message(), platform::kForeignPipeServer);
        }
        EXPECT_EQ(core.reloads(), foreign ? 1 : 2);
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0], 0u);  // the serving process: this one
    EXPECT_EQ(asked[0], asked[1]);

    // The pipe's owner counts as well: another account's pipe is refused even when the
    // process found serving it is ours (its id may be stale, or the instance ours on a pipe
    // another account made while the core was down).
    const std::string squatted = R"(\\.\pipe\vantor-test-squatted)";
    for (const char* owner : {"S-1-5-21-1004336348-1177238915-682003330-1001", "S-1-5-18", "S-1-5-32-544"}) {
        SCOPED_TRACE(owner);
        auto foreign = platform::listenPipe(squatted, owner);
        ASSERT_TRUE(foreign) << foreign.error().message();
        FakeCore other("", false, std::move(*foreign));
        ASSERT_TRUE(other.load(baseConfig));
        Options po;
        po.PipePath = squatted;
        auto pc = newController(po);
        ASSERT_TRUE(pc) << pc.error().message();
        auto got = pc->rules(scope);
        const bool ours = std::string(owner) != "S-1-5-21-1004336348-1177238915-682003330-1001";
        EXPECT_EQ(got.has_value(), ours) << (got ? "" : got.error().message());
        if (!ours && !got) {
            EXPECT_EQ(got.error().message(), platform::kForeignPipeServer);
        }
    }

    // A core that drops the request: the pipe's end is a transport failure.
    core.down = true;
    auto r = c->settings(scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kControllerUnreachable);
    core.down = false;

    // A cancelled scope aborts the pipe dial; a missing pipe is the same failure.
    auto cancelled = Scope::withCancel(scope);
    cancelled->cancel();
    r = c->settings(cancelled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kControllerUnreachable);
    Options missing;
    missing.PipePath = R"(\\.\pipe\verge-mihomo-production-none)";
    r = newController(missing)->settings(scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kControllerUnreachable);
}
