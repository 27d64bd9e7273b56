// The transparent deployment end to end in process: the real manager patches and reloads a
// stand-in core over its controller (TCP, and on Windows its named pipe), the exit is a
// real proxy and the guard verifies it through the local trace service.
#include "app/application.hpp"

#include "base/files.hpp"
#include "desktop/backups.hpp"
#include "desktop/fake_core.hpp"
#include "platform/pipe.hpp"
#include "platform/protect.hpp"
#include "support/peers_app.hpp"
#include "support/test_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

using namespace vantor;
using namespace vantor::app;
using vantor::testing::FakeCore;
using vantor::testing::PeersApp;
namespace fs = std::filesystem;

namespace {

const std::string kToken(64, 'd');
const std::string kHost = "127.0.0.1:5558";
const std::string kSecret = "SECRET-e2e-41d7";
const std::string kMarker = "MARKER-e2e-93b0";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json body(const httpResponse& r) { return nlohmann::json::parse(r.body(), nullptr, false); }

// A Clash Verge Rev style configuration whose controller is the stand-in core.
std::string coreConfig(const std::string& controllerLine) {
    return "# " + kMarker + "\n"
           "mixed-port: 7897\n"
           "mode: rule\n"
           "log-level: info\n" +
           controllerLine +
           "\n"
           "secret: " + kSecret + "\n"
           "tun:\n  enable: true\n  stack: gvisor\n"
           "dns:\n  enable: true\n"
           "proxies:\n- {name: node-a, type: socks5, server: 127.0.0.1, port: 1}\n"
           "proxy-groups:\n- {name: Proxy, type: select, proxies: [node-a]}\n"
           "rules:\n"
           "- GEOSITE,CN,DIRECT\n"
           "- DOMAIN-SUFFIX,example.org,Proxy\n"
           "- MATCH,Proxy\n";
}

struct DeployCore : ::testing::Test {
    std::unique_ptr<PeersApp> peers;
    std::unique_ptr<FakeCore> core;
    fs::path dir;
    std::string configPath, original, pipePath;
    std::mutex mu;
    std::function<void(std::string_view)> atCheckpoint;  // the manager's stage boundaries during apply
    std::vector<std::string> answers;                    // every body the API answered, for the secret check
    std::optional<vantor::testing::TestLog> log;         // the support log, checked for secrets too

    // pipe: the core's controller is a named pipe instead of TCP; false when there is none.
    bool start(bool pipe) {
        const auto* fixture = vantor::testing::requirePeers();
        if (!fixture) return false;
        std::random_device rd;
        const std::string tag = std::to_string(rd());
        dir = fs::temp_directory_path() / ("vantor-deploy-core-" + tag);
        fs::create_directories(dir);
        log.emplace(dir / "log");
        std::string controller;
        if (pipe) {
            pipePath = R"(\\.\pipe\vantor-e2e-)" + tag;
            auto listener = platform::listenPipe(pipePath);
            if (!listener) return false;
            core = std::make_unique<FakeCore>(kSecret, false, std::move(*listener));
            controller = "external-controller-pipe: '" + pipePath + "'";
        } else {
            core = std::make_unique<FakeCore>(kSecret);
            controller = "external-controller: 127.0.0.1:" + std::to_string(core->port());
        }
        original = coreConfig(controller);
        configPath = files::utf8FromPath(dir / "clash-verge.yaml");
        std::ofstream(dir / "clash-verge.yaml", std::ios::binary) << original;
        EXPECT_TRUE(core->load(original));
        return startApp();
    }
    // A fresh application and manager on the same private folder, as after a restart.
    bool startApp() {
        const auto* fixture = vantor::testing::requirePeers();
        if (!fixture) return false;
        peers.reset();
        peers = std::make_unique<PeersApp>(*fixture, kToken, kHost);
        auto manager = desktop::NewManager(files::utf8FromPath(dir / "state"), files::utf8FromPath(dir / "backups"));
        manager->checkpoint = [this](std::string_view point) {
            std::function<void(std::string_view)> hook;
            {
                std::lock_guard lock(mu);
                hook = atCheckpoint;
            }
            if (hook) hook(point);
        };
        peers->app->setDesktopManager(desktopManagerFor(std::move(manager)));
        peers->app->setDiscovery([] { return desktop::Suggestions{}; });
        return true;
    }
    void TearDown() override {
        const std::string relayPassword = peers ? peers->relayPassword() : "no-relay-account";
        peers.reset();
        core.reset();
        if (log) log->expectNone({kSecret, kMarker, kToken, relayPassword});
        log.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
        for (const auto& a : answers) {
            EXPECT_EQ(a.find(kSecret), std::string::npos) << a;
            EXPECT_EQ(a.find(kMarker), std::string::npos) << a;
        }
    }
    httpResponse post(const std::string& route, const std::string& b) {
        auto r = peers->post(route, b);
        answers.push_back(r.body());
        return r;
    }
    std::string deployBody(bool reconnect, const std::string& profileMembers = "") {
        return R"({"profile":)" + peers->profile(profileMembers) + R"(,"target":{"configPath":)" + nlohmann::json(configPath).dump() +
               R"(},"reconnect":)" + (reconnect ? "true" : "false") + "}";
    }
    std::string fileNow() { return readAll(files::pathFromUtf8(configPath)); }
    std::string gatewayPort() { return std::to_string(ip::parseAddrPort(peers->gateway->Addr())->port); }
    void expectOriginal() {
        EXPECT_EQ(fileNow(), original);
        EXPECT_EQ(core->loaded(), original);
    }
};

class DeployCoreTransport : public DeployCore, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(DeployCoreTransport, DeploysReconnectsAndRestores) {
    const bool pipe = GetParam();
    if (!start(pipe)) {
        if (pipe && !HasFailure()) GTEST_SKIP() << "named pipes need Windows";
        FAIL() << "fixture not ready";
    }
    core->setConnections({{"c1", "claude.ai", "chrome.exe", "", "tcp", {"DIRECT"}},
                          {"c2", "example.net", "curl.exe", "", "tcp", {"DIRECT"}}});

    auto r = post("api/deploy", deployBody(true, peers->authRelay()));
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    auto b = body(r);
    std::vector<std::string> keys;
    for (auto& [k, v] : b.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"backupPath", "check", "deployment", "message", "status", "warning"}));
    EXPECT_EQ(b["message"], "透明分流已部署。请使用原浏览器打开或刷新Claude，并核对实际连接。");
    EXPECT_EQ(b["deployment"]["state"], "ready");
    EXPECT_EQ(b["deployment"]["step"], "complete");
    EXPECT_EQ(b["deployment"]["reconnected"], 1);
    EXPECT_EQ(b["warning"], "");
    EXPECT_EQ(b["check"]["ip"], PeersApp::expectedIP);
    EXPECT_EQ(b["check"]["country"], PeersApp::expectedCountry);
    EXPECT_EQ(b["check"]["matched"], true);
    EXPECT_EQ(b["status"]["active"], true);
    EXPECT_EQ(b["status"]["needsRestore"], true);
    EXPECT_EQ(b["status"]["configPath"], configPath);
    if (pipe) {
        EXPECT_EQ(b["status"]["pipePath"], pipePath);
    } else {
        EXPECT_EQ(b["status"]["controllerURL"], core->url());
    }
    EXPECT_GT(b["status"]["rulesAdded"].get<int>(), 0);

    // The core runs the patched configuration, the file holds it too, and the private
    // backup holds the original.
    EXPECT_EQ(core->reloads(), 1);
    const std::string patched = core->loaded();
    EXPECT_NE(patched, original);
    EXPECT_NE(patched.find(gatewayPort()), std::string::npos) << patched;
    EXPECT_EQ(fileNow(), patched);
    auto backup = platform::unprotectForUser(readAll(files::pathFromUtf8(b["backupPath"].get<std::string>())),
                                             desktop::backupPurpose);
    ASSERT_TRUE(backup) << backup.error().message();
    EXPECT_EQ(*backup, original);
    // Only the Claude connection was closed.
    EXPECT_EQ(core->deleted(), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(peers->guardState(), "ready");
    EXPECT_TRUE(peers->gateway->Status().ClientsAllowed);

    // Restore with an empty body: the target comes from the status; the gateway is locked.
    r = post("api/desktop/restore", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r)["status"]["active"], false);
    EXPECT_EQ(body(r)["status"]["needsRestore"], false);
    expectOriginal();
    EXPECT_EQ(core->reloads(), 2);
    EXPECT_EQ(peers->guardState(), "stopped");
    EXPECT_FALSE(peers->gateway->Status().ClientsAllowed);

    // The support log holds the whole run, and the report carries it (TearDown scans both).
    for (const char* line : {"check exit chain configured exit=socks5 relay=socks5",
                             "check exit check matched=true ip=203.0.113.7 country=DE",
                             "deploy transparent apply started", "deploy transparent apply done",
                             "restore transparent restore done", "check exit guard stopped; gateway locked"}) {
        EXPECT_TRUE(log->holds(line)) << line << "\n" << log->text();
    }
    auto report = peers->get("api/report");
    answers.push_back(report.body());
    auto lines = body(report)["log"];
    ASSERT_TRUE(lines.is_array());
    EXPECT_GE(lines.size(), 8u);
    EXPECT_LE(lines.size(), 200u);
    EXPECT_NE(lines.back().get<std::string>().find("restore transparent restore done"), std::string::npos)
        << lines.dump();
    EXPECT_EQ(report.body().find(peers->relayPassword()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Controller, DeployCoreTransport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pipe" : "TCP"; });

// Failures a scripted manager cannot show: what the real manager leaves behind in the core
// and the file, and what the application makes of it.
TEST_F(DeployCore, FailuresAndWhatTheyLeave) {
    struct Case {
        const char* what;
        std::function<void(DeployCore&)> arrange;
        const char* step;
        std::string error;
        bool leftApplied;  // the patched rules stay in place, awaiting a restore
        std::string statusMessage;  // the manager's account, when it has one to give
        bool reachedCore = true;
    };
    const std::string refused = "Mihomo 控制接口返回 HTTP 400；未显示可能含密钥的响应正文";
    Case cases[] = {
        // Nothing reaches the core before the exit is verified.
        {"another country at the exit", [](DeployCore& d) { d.peers->answerFrom(PeersApp::otherCountry); }, "verify",
         "出口验证失败，未应用规则。请核对中继、协议、认证、预期IP和国家。", false, "", false},
        // The manager rolls back by itself, and its message is the answer.
        {"the core refuses the reload", [](DeployCore& d) { d.core->failReloads = 1; }, "apply", refused, false,
         "接入失败，已回退原配置；网关保持锁定。" + refused},
        // The periodic re-check sees another exit while the core is being patched.
        {"the periodic re-check locks during the apply",
         [](DeployCore& d) {
             std::lock_guard lock(d.mu);
             d.atCheckpoint = [&d](std::string_view point) {
                 if (point != "core-applied") return;
                 d.peers->answerFrom(PeersApp::otherCountry);
                 EXPECT_TRUE(d.peers->periodicCheck());
                 EXPECT_FALSE(d.peers->gateway->Status().ClientsAllowed);
             };
         },
         "verify", "部署期间出口已被锁定；请检查接入状态后重新验证。", true, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        answers.clear();
        atCheckpoint = nullptr;
        ASSERT_TRUE(start(false));
        c.arrange(*this);
        auto r = post("api/deploy", deployBody(false));
        ASSERT_EQ(r.result_int(), 409u) << r.body();
        auto b = body(r);
        EXPECT_EQ(b["deployment"]["state"], "failed");
        EXPECT_EQ(b["deployment"]["step"], c.step);
        EXPECT_EQ(b["error"], c.error);
        EXPECT_EQ(peers->guardState(), "stopped");
        EXPECT_FALSE(peers->gateway->Status().ClientsAllowed);
        EXPECT_EQ(b["status"]["active"], c.leftApplied);
        EXPECT_EQ(b["status"]["needsRestore"], c.leftApplied);
        if (!c.statusMessage.empty()) {
            EXPECT_EQ(b["status"]["message"], c.statusMessage);
        }
        if (!c.reachedCore) {
            EXPECT_EQ(core->reloads(), 0);
        }
        if (!c.leftApplied) {
            expectOriginal();
            continue;
        }
        EXPECT_NE(core->loaded(), original);
        // A second deployment stops at the preflight; a restore brings the original back.
        r = post("api/deploy", deployBody(false));
        EXPECT_EQ(body(r)["deployment"]["step"], "preflight");
        r = post("api/desktop/restore", "{}");
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        expectOriginal();
    }
}

// A stop request while the exit is being verified ends the deployment before anything
// reaches the core, and is answered once the deployment has ended.
TEST_F(DeployCore, StopWhileVerifying) {
    ASSERT_TRUE(start(false));
    peers->answerFrom("/late");  // the trace service answers only after a while
    httpResponse deployed;
    std::thread deploying([&] { deployed = peers->post("api/deploy", deployBody(false)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peers->app->deploymentStatus().Step != "verify" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(peers->app->deploymentStatus().Step, "verify");
    auto r = post("api/stop", "{}");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(peers->app->deploymentStatus().State, "failed");  // ended before the stop answered
    deploying.join();
    ASSERT_EQ(deployed.result_int(), 409u) << deployed.body();
    const std::string step = body(deployed)["deployment"]["step"];
    EXPECT_TRUE(step == "verify" || step == "cancelled") << step;
    EXPECT_EQ(peers->guardState(), "stopped");
    EXPECT_EQ(core->reloads(), 0);
    expectOriginal();
}

// After a restart with the rules applied, the gateway stays locked until an inspection of
// the recorded target (controller and secret read from its file again) finds them intact;
// then the exit check opens it, with no other step. Rules someone changed keep it locked.
TEST_F(DeployCore, RestartWithTheRulesApplied) {
    ASSERT_TRUE(start(false));
    auto r = post("api/deploy", deployBody(false));
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    const std::string patched = core->loaded();

    ASSERT_TRUE(startApp());
    auto status = peers->app->desktopStatus();
    EXPECT_TRUE(status.Active && status.NeedsRestore && status.RequireGatewayLock);
    EXPECT_EQ(status.ConfigPath, configPath);
    ASSERT_EQ(post("api/config", peers->profile()).result_int(), 200u);
    EXPECT_FALSE(peers->gateway->Status().ClientsAllowed);

    // The monitor's pass inspects the recorded target and leaves the gate to the exit check.
    peers->app->monitorPass();
    EXPECT_EQ(peers->app->desktopStatus().RequireGatewayLock, false);
    r = post("api/test", "{}");
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_TRUE(peers->gateway->Status().ClientsAllowed);
    EXPECT_EQ(core->loaded(), patched);

    // The same after another restart, through api/traffic.
    ASSERT_TRUE(startApp());
    ASSERT_EQ(post("api/config", peers->profile()).result_int(), 200u);
    r = post("api/traffic", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r)["status"]["requireGatewayLock"], false);
    EXPECT_EQ(body(r)["status"]["active"], true);
    EXPECT_EQ(post("api/test", "{}").result_int(), 200u);

    // A core someone switched out of rule mode after a restart: the check is refused, the
    // gateway stays locked.
    ASSERT_TRUE(startApp());
    core->patchSettings({{"mode", "global"}});
    ASSERT_EQ(post("api/config", peers->profile()).result_int(), 200u);
    EXPECT_EQ(post("api/test", "{}").result_int(), 409u);
    EXPECT_FALSE(peers->gateway->Status().ClientsAllowed);
    core->patchSettings({{"mode", "rule"}});

    r = post("api/desktop/restore", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    expectOriginal();
}

// The proxy software regenerates its file and reloads the core by path: the monitor's next
// pass finds nothing of ours left, retires the record, locks the gateway and says so; a
// new deployment is then accepted.
TEST_F(DeployCore, MonitorRetiresADeploymentTheProxySoftwareEnded) {
    ASSERT_TRUE(start(false));
    auto r = post("api/deploy", deployBody(false));
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    ASSERT_TRUE(core->regenerate(configPath, original));

    const std::string retired = "Clash Verge 已重新生成配置，接入规则已不在，请重新部署。";
    std::thread monitor([this] { peers->app->monitorDesktop(std::chrono::milliseconds(1)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peers->app->desktopStatus().NeedsRestore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peers->app->quit();
    monitor.join();
    auto status = peers->app->desktopStatus();
    EXPECT_FALSE(status.NeedsRestore || status.Active);
    EXPECT_TRUE(status.RequireGatewayLock);
    EXPECT_EQ(status.Message, retired);
    EXPECT_EQ(peers->guardState(), "stopped");
    EXPECT_EQ(body(peers->get("api/status"))["message"], retired);
    EXPECT_FALSE(fs::exists(dir / "state" / "journal.json"));
    expectOriginal();

    r = post("api/deploy", deployBody(false));
    ASSERT_EQ(r.result_int(), 200u) << r.body();
}

namespace {

// What the proxy software writes after a profile switch: other nodes, other rules.
std::string switchedProfile(const std::string& original, int n) {
    std::string s = original;
    const std::string from = "- DOMAIN-SUFFIX,example.org,Proxy\n";
    s.replace(s.find(from), from.size(), "- DOMAIN-SUFFIX,profile-" + std::to_string(n) + ".example,Proxy\n");
    return s;
}

}  // namespace

// With putting the deployment back chosen, each regeneration by the proxy software ends,
// within one monitor pass, with our rules in place over the file it wrote (the user's rules
// of that file kept, its original backed up), the exit verified again and the user told;
// a regeneration during that apply ends locked with a reason and the user's file in place.
TEST_F(DeployCore, RegenerationsAreDeployedAgain) {
    ASSERT_TRUE(start(false));
    ASSERT_TRUE(peers->app->prefs().set({.CloseToTray = true, .AutoReapply = true}));
    std::vector<notice> told;
    std::mutex toldMu;
    peers->app->changes().listen([&](const std::optional<notice>& n) {
        std::lock_guard lock(toldMu);
        if (n) {
            told.push_back(*n);
        }
    });
    auto r = post("api/deploy", deployBody(false));
    ASSERT_EQ(r.result_int(), 200u) << r.body();

    auto expectDeployedOver = [&](const std::string& generated, const std::string& userRule) {
        const auto status = peers->app->desktopStatus();
        EXPECT_TRUE(status.Active && status.NeedsRestore) << status.Message;
        EXPECT_EQ(peers->guardState(), "ready");
        EXPECT_TRUE(peers->gateway->Status().ClientsAllowed);
        const std::string running = core->loaded();
        EXPECT_NE(running.find(gatewayPort()), std::string::npos) << running;
        EXPECT_NE(running.find(userRule), std::string::npos) << running;
        EXPECT_EQ(fileNow(), running);
        bool backedUp = false;  // the file the proxy software wrote is among the backups
        for (const auto& entry : fs::directory_iterator(dir / "backups")) {
            auto backup = platform::unprotectForUser(readAll(entry.path()), desktop::backupPurpose);
            backedUp = backedUp || (backup && *backup == generated);
        }
        EXPECT_TRUE(backedUp);
        EXPECT_EQ(body(peers->get("api/status"))["message"], std::string(reappliedText));
    };

    struct Case {
        const char* what;
        std::string generated;
        std::string userRule;
    };
    std::vector<Case> cases{{"the same profile regenerated", original, "example.org"}};
    for (int n = 1; n <= 5; ++n) cases.push_back({"a switched profile", switchedProfile(original, n),
                                                  "profile-" + std::to_string(n) + ".example"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + (" " + c.userRule));
        ASSERT_TRUE(core->regenerate(configPath, c.generated));
        const std::size_t before = told.size();
        peers->app->monitorPass();
        expectDeployedOver(c.generated, c.userRule);
        std::lock_guard lock(toldMu);
        ASSERT_EQ(told.size(), before + 1);
        EXPECT_EQ(told.back().text, std::string(reappliedText));
        EXPECT_FALSE(told.back().warning);
    }

    // The proxy software regenerates again while our apply runs: the apply stops, the file
    // and the core keep what the user's software wrote, and the gateway stays locked.
    const std::string during = switchedProfile(original, 9);
    {
        std::lock_guard lock(mu);
        atCheckpoint = [&](std::string_view point) {
            if (point == "core-applied") {
                EXPECT_TRUE(core->regenerate(configPath, during));
            }
        };
    }
    ASSERT_TRUE(core->regenerate(configPath, switchedProfile(original, 8)));
    peers->app->monitorPass();
    {
        std::lock_guard lock(mu);
        atCheckpoint = nullptr;
    }
    EXPECT_EQ(peers->app->deploymentStatus().State, "failed");
    EXPECT_FALSE(peers->gateway->Status().ClientsAllowed);
    EXPECT_EQ(fileNow(), during);
    EXPECT_EQ(core->loaded(), during);
    {
        std::lock_guard lock(toldMu);
        ASSERT_FALSE(told.empty());
        EXPECT_TRUE(told.back().warning);
        EXPECT_EQ(told.back().title, "Vantor 自动重新接入未完成");
    }
    // Nothing is tried again for that regeneration.
    const int reloads = core->reloads();
    peers->app->monitorPass();
    EXPECT_EQ(core->reloads(), reloads);
}

// Putting the deployment back needs the choice and an exit that was open: otherwise the
// regeneration locks, and the user is told once that the deployment is lost.
TEST_F(DeployCore, RegenerationWithoutTheChoiceIsToldOnce) {
    struct Case {
        const char* what;
        bool chosen;
        bool stopped;  // the user stopped the gateway before the regeneration
    };
    for (const Case& c : {Case{"not chosen", false, false}, Case{"chosen, gateway stopped", true, true}}) {
        SCOPED_TRACE(c.what);
        TearDown();
        answers.clear();
        ASSERT_TRUE(start(false));
        ASSERT_TRUE(peers->app->prefs().set({.CloseToTray = true, .AutoReapply = c.chosen}));
        std::vector<notice> told;
        peers->app->changes().listen([&](const std::optional<notice>& n) {
            if (n) {
                told.push_back(*n);
            }
        });
        ASSERT_EQ(post("api/deploy", deployBody(false)).result_int(), 200u);
        if (c.stopped) {
            ASSERT_EQ(post("api/stop", "{}").result_int(), 200u);
        }
        ASSERT_TRUE(core->regenerate(configPath, original));
        const int reloads = core->reloads();
        peers->app->monitorPass();
        peers->app->monitorPass();
        EXPECT_EQ(core->reloads(), reloads);
        EXPECT_FALSE(peers->app->desktopStatus().Active);
        EXPECT_FALSE(peers->gateway->Status().ClientsAllowed);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].title, "Claude 的接入已失效");
        EXPECT_TRUE(told[0].warning);
        expectOriginal();
    }
}

// A stop that comes between a passed verification and the apply ends the deployment as
// cancelled with nothing reaching the core.
TEST_F(DeployCore, StopAfterTheVerificationAppliesNothing) {
    ASSERT_TRUE(start(false));
    peers->afterGuardChange([this] {
        if (peers->app->guard().Status().State == "ready") peers->app->cancelDeployment();
    });
    auto r = post("api/deploy", deployBody(false));
    peers->afterGuardChange(nullptr);
    ASSERT_EQ(r.result_int(), 409u) << r.body();
    EXPECT_EQ(body(r)["deployment"]["step"], "cancelled");
    EXPECT_EQ(body(r)["error"], "部署已停止，未应用规则。");
    EXPECT_EQ(core->reloads(), 0);
    EXPECT_FALSE(peers->gateway->Status().ClientsAllowed);
    expectOriginal();
}

// The morning after: the proxy software regenerated its file before the program started.
// With the choice made, the first exit check puts the deployment back over the new file.
TEST_F(DeployCore, ARestartAfterARegenerationDeploysAgainOnTheFirstCheck) {
    ASSERT_TRUE(start(false));
    ASSERT_EQ(post("api/deploy", deployBody(false)).result_int(), 200u);
    const std::string generated = switchedProfile(original, 1);
    ASSERT_TRUE(core->regenerate(configPath, generated));

    ASSERT_TRUE(startApp());
    ASSERT_TRUE(peers->app->prefs().set({.CloseToTray = true, .AutoReapply = true}));
    ASSERT_EQ(post("api/config", peers->profile()).result_int(), 200u);
    auto r = post("api/test", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r)["matched"], true);
    EXPECT_TRUE(peers->gateway->Status().ClientsAllowed);
    EXPECT_TRUE(peers->app->desktopStatus().Active);
    EXPECT_NE(core->loaded().find(gatewayPort()), std::string::npos);
    EXPECT_NE(core->loaded().find("profile-1.example"), std::string::npos);
    EXPECT_EQ(body(peers->get("api/status"))["message"], std::string(reappliedText));
}
