// The transparent deployment flow and its direct routes, in process, with a scripted manager;
// the guard verifies a real (loopback) exit through the local trace service.
#include "app/application.hpp"

#include "app/adapter.hpp"
#include "support/peers_app.hpp"
#include "base/ip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

using namespace vantor;
using namespace vantor::app;
namespace fs = std::filesystem;

namespace {

const std::string kToken(64, 'b');
const std::string kHost = "127.0.0.1:5556";

// Plays the transparent-mode manager. Each operation records its call and runs the test's
// hook (which may fail it, cancel the deployment or lock the guard).
struct ScriptedDesktop : desktopManager {
    // Taken by run(), current(), Apply() and Restore(), because in the restart test a monitor
    // thread reaches the manager while requests do too. It is not recursive, so no code holding it
    // may call current().
    std::mutex mu;
    desktop::Status status;
    // Grows in step with options, one entry each per operation, so options[i] holds the arguments
    // of calls[i].
    std::vector<std::string> calls;
    std::vector<desktop::Options> options;
    std::map<std::string, std::function<Result<void>()>> hooks;
    // Returned by Reconnect() even when its hook fails, which is how a test scripts a partial
    // reconnect.
    int reconnectCount = 3;

    // Records the call first, so a failing operation still shows up in calls. The hook is copied
    // under the lock but run after its release: hooks call back into the application or lock mu
    // themselves, and would deadlock otherwise. An operation without a hook succeeds.
    Result<void> run(const std::string& op, const desktop::Options& o) {
        std::function<Result<void>()> hook;
        {
            std::lock_guard lock(mu);
            calls.push_back(op);
            options.push_back(o);
            if (auto it = hooks.find(op); it != hooks.end()) hook = it->second;
        }
        return hook ? hook() : Result<void>{};
    }
    desktop::Status current() {
        std::lock_guard lock(mu);
        desktop::Status s = status;
        return s;
    }
    // The hook runs before the status changes, so a failed apply leaves the status as it was. A
    // hook that cancels the deployment yet returns success still leaves Active set, as a real
    // applied rule would. The backup path is filled in either way.
    std::pair<desktop::ActionResult, Result<void>> Apply(const ScopePtr&, const desktop::Options& o) override {
        auto r = run("apply", o);
        if (r) {
            std::lock_guard lock(mu);
            status.Active = true;
            status.ConfigPath = o.ConfigPath;
            status.ControllerURL = o.ControllerURL;
        }
        desktop::ActionResult result;
        // current() locks mu again, so it must come after the block above has let go of it.
        result.Status = current();
        result.BackupPath = "backup.yaml";
        return {result, r};
    }
    // The status goes back along with any error, so a route can answer with both, as the drift
    // check in DirectRoutes expects.
    std::pair<desktop::Status, Result<void>> Inspect(const ScopePtr&, const desktop::Options& o) override {
        auto r = run("inspect", o);
        return {current(), r};
    }
    std::pair<int, Result<void>> Reconnect(const ScopePtr&, const desktop::Options& o) override {
        auto r = run("reconnect", o);
        return {reconnectCount, r};
    }
    // Success clears only Active. The stored path and controller URL remain, as do NeedsRestore
    // and RequireGatewayLock.
    std::pair<desktop::ActionResult, Result<void>> Restore(const ScopePtr&, const desktop::Options& o) override {
        auto r = run("restore", o);
        desktop::ActionResult result;
        {
            std::lock_guard lock(mu);
            if (r) status.Active = false;
        }
        result.Status = current();
        return {result, r};
    }
    desktop::Status Status() override { return current(); }
};

struct Deploy : ::testing::Test {
    // Owns the application, so the raw app pointer below is valid only until peers is reset.
    std::unique_ptr<vantor::testing::PeersApp> peers;
    application* app = nullptr;
    std::shared_ptr<gateway::Gateway> g;
    // Created with the fixture and not in SetUp(), so code that runs SetUp() again must replace it
    // first to get a clean record.
    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
    fs::path dir;
    std::string config;

    void SetUp() override {
        const auto* fixture = vantor::testing::requirePeers();
        ASSERT_NE(fixture, nullptr);
        peers = std::make_unique<vantor::testing::PeersApp>(*fixture, kToken, kHost);
        app = peers->app.get();
        g = peers->gateway;
        // Both replacements are made before any request. Operations then reach the script, and
        // discovery yields default suggestions whatever is installed on the machine running the
        // test.
        app->setDesktopManager(desktop);
        app->setDiscovery([] { return desktop::Suggestions{}; });
        std::random_device rd;
        // The random suffix keeps the directories of separate runs and of repeated SetUp() calls
        // apart.
        dir = fs::temp_directory_path() / ("vantor-deploy-" + std::to_string(rd()));
        fs::create_directories(dir);
        config = (dir / "config.yaml").string();
        std::ofstream(config) << "mode: rule\nexternal-controller: 127.0.0.1:9097\ntun:\n  enable: true\nrules:\n  - MATCH,DIRECT\n";
    }
    void TearDown() override {
        // The application goes before the directory that holds the configuration it was given.
        peers.reset();
        fs::remove_all(dir);
    }

    httpResponse post(const std::string& route, const std::string& body) { return peers->post(route, body); }
    httpResponse get(const std::string& route) { return peers->get(route); }
    std::string profile(const std::string& routing = "") { return peers->profile(routing); }
    // Dumping the path as JSON adds the quotes and escapes any backslash, so the body stays valid
    // on any path syntax.
    std::string deployBody(bool reconnect = false, const std::string& routing = "") {
        return R"({"profile":)" + profile(routing) + R"(,"target":{"configPath":)" + nlohmann::json(config).dump() +
               R"(},"reconnect":)" + (reconnect ? "true" : "false") + "}";
    }
    std::string guardState() { return app->guard().Status().State; }
    // There is one hook per operation; a later call replaces the earlier one.
    void hook(const std::string& op, std::function<Result<void>()> f) {
        std::lock_guard lock(desktop->mu);
        desktop->hooks[op] = std::move(f);
    }
};

// With exceptions off, text that is not JSON gives a discarded value instead of throwing from the
// parser.
nlohmann::json body(const httpResponse& r) { return nlohmann::json::parse(r.body(), nullptr, false); }

}  // namespace

TEST_F(Deploy, SucceedsWithDefaultsAndAPartialReconnect) {
    hook("reconnect", [] { return fail("部分已识别连接重连未完成，请重新加载Claude页面"); });
    const fs::path remembered = dir / "remembered";
    app->setRemembered(std::make_shared<rememberedProfile>(remembered));
    ASSERT_EQ(post("api/profile/remember", R"({"enabled":true})").result_int(), 200u);
    auto r = post("api/deploy", deployBody(true));
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_TRUE(fs::exists(remembered / "profile.sealed")) << "the deployment's verified exit is remembered";
    auto b = body(r);
    EXPECT_EQ(b["message"], "透明分流已部署。请使用原浏览器打开或刷新Claude，并核对实际连接。");
    EXPECT_EQ(b["deployment"]["state"], "ready");
    EXPECT_EQ(b["deployment"]["step"], "complete");
    EXPECT_EQ(b["deployment"]["reconnected"], 3);
    EXPECT_EQ(b["warning"], "部分已识别连接重连未完成，请重新加载Claude页面");
    EXPECT_EQ(b["backupPath"], "backup.yaml");
    EXPECT_EQ(b["check"]["matched"], true);
    EXPECT_EQ(b["status"]["active"], true);
    // Keys of the answer in byte order.
    std::vector<std::string> keys;
    for (auto& [k, v] : b.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"backupPath", "check", "deployment", "message", "status", "warning"}));
    EXPECT_EQ(desktop->calls, (std::vector<std::string>{"inspect", "apply", "reconnect", "inspect"}));
    // No routing preferences: shared domains and DNS protection on; our gateway and name filled in.
    const desktop::Options& applied = desktop->options.at(1);
    EXPECT_TRUE(applied.Transparent && applied.IncludeShared && applied.ProtectDNS);
    EXPECT_EQ(applied.ConfigPath, config);
    EXPECT_EQ(applied.ControllerURL, "http://127.0.0.1:9097");
    EXPECT_EQ(applied.GatewayPort, ip::parseAddrPort(g->Addr())->port);
    EXPECT_FALSE(applied.SelfProcessName.empty());
    EXPECT_EQ(guardState(), "ready");
    EXPECT_EQ(body(get("api/deployment"))["state"], "ready");
    EXPECT_EQ(body(get("api/status"))["message"], "透明分流已部署：已识别连接走指定出口，其他流量保留原规则。");

    // Applied now: the next deployment stops at the preflight.
    r = post("api/deploy", deployBody());
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(body(r)["deployment"]["step"], "preflight");
    EXPECT_EQ(guardState(), "stopped");
}

// Walks through the stopping points of the flow. The calls column shows how far each case got: a
// step that must not be reached is simply absent from it.
TEST_F(Deploy, EachFailureStopsTheGuard) {
    struct Case {
        const char* what;
        // Null when the case needs no preparation.
        std::function<void(Deploy&)> arrange;
        std::function<std::string(Deploy&)> body;  // none: the standard body
        const char* step;
        // Null skips the comparison with a fixed text; the error must still equal the deployment's
        // own message.
        const char* message;
        std::vector<std::string> calls;
    };
    // The path "x" plays no part: the expected step is "profile" and not "environment", so the
    // missing profile is noticed first.
    auto noProfile = [](Deploy&) { return std::string(R"({"target":{"configPath":"x"}})"); };
    auto missingConfig = [](Deploy& d) {
        return R"({"profile":)" + d.profile() + R"(,"target":{"configPath":"/nonexistent/c.yaml"}})";
    };
    // This profile is present, so it passes the first check and is refused only after the
    // inspection. Step "profile" therefore appears twice in the table, once with no calls and once
    // with "inspect".
    auto badProfile = [](Deploy& d) {
        return R"({"profile":{"exit":{"type":"socks5","host":"localhost","port":1},"expected":{"ip":"203.0.113.7","country":"DE"}},"target":{"configPath":)" +
               nlohmann::json(d.config).dump() + "}}";
    };
    auto withReconnect = [](Deploy& d) { return d.deployBody(true); };
    Case cases[] = {
        {"unrestored journal", [](Deploy& d) { d.desktop->status.NeedsRestore = true; }, nullptr, "preflight",
         "存在已应用或待恢复的接入记录。请先恢复，避免重复部署。", {}},
        {"no profile anywhere", nullptr, noProfile, "profile", "请填写代理配置，或先导入加密配置包。", {}},
        {"config file missing", nullptr, missingConfig, "environment", nullptr, {}},
        {"inspection fails", [](Deploy& d) { d.hook("inspect", [] { return fail("未检测到TUN"); }); }, nullptr, "inspect",
         "未检测到TUN", {"inspect"}},
        {"profile refused", nullptr, badProfile, "profile", nullptr, {"inspect"}},
        {"exit mismatch",
         [](Deploy& d) { d.peers->answerFrom(vantor::testing::PeersApp::otherCountry); },
         nullptr, "verify", "出口验证失败，未应用规则。请核对中继、协议、认证、预期IP和国家。", {"inspect"}},
        {"apply fails", [](Deploy& d) { d.hook("apply", [] { return fail("核心未接受配置；已自动回退"); }); }, nullptr, "apply",
         "核心未接受配置；已自动回退", {"inspect", "apply"}},
        {"periodic re-check locks during the apply",
         [](Deploy& d) {
             d.hook("apply", [&d] {
                 // The hook stops the guard but reports success, so the failure has to come from
                 // the flow looking at the guard again after the apply.
                 d.app->guard().Stop();
                 return Result<void>{};
             });
         },
         nullptr, "verify", "部署期间出口已被锁定；请检查接入状态后重新验证。", {"inspect", "apply"}},
        {"stopped during the apply",
         [](Deploy& d) {
             d.hook("apply", [&d] {
                 // The apply itself succeeds here too. The rules are in place when the stop is
                 // noticed, which is why the message offers a restore.
                 d.app->cancelDeployment();
                 return Result<void>{};
             });
         },
         nullptr, "cancelled", "部署已停止，网关保持锁定。接入记录已保存，可点击恢复。", {"inspect", "apply"}},
        {"stopped during the reconnect",
         [](Deploy& d) {
             d.hook("reconnect", [&d] {
                 // This is reached only when the body asks for a reconnect, hence withReconnect in
                 // this row.
                 d.app->cancelDeployment();
                 return Result<void>{};
             });
         },
         withReconnect, "cancelled", "部署已停止，网关已锁定。接入规则尚在，可点击恢复。", {"inspect", "apply", "reconnect"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh application and directory. The new manager must exist before
        // SetUp() hands it to the application, or recorded calls and status would leak from the
        // previous case. The framework's own TearDown() cleans up after the last one.
        TearDown();
        desktop = std::make_shared<ScriptedDesktop>();
        SetUp();
        if (c.arrange) c.arrange(*this);
        // Built after SetUp(), because the configuration path changes with each new directory.
        const std::string b = c.body ? c.body(*this) : deployBody();
        auto r = post("api/deploy", b);
        ASSERT_EQ(r.result_int(), 409u) << r.body();
        auto j = body(r);
        EXPECT_EQ(j["deployment"]["state"], "failed");
        EXPECT_EQ(j["deployment"]["step"], c.step);
        if (c.message) {
            EXPECT_EQ(j["error"], c.message);
        }
        EXPECT_EQ(j["error"], j["deployment"]["message"]);
        EXPECT_TRUE(j.contains("status"));
        EXPECT_EQ(guardState(), "stopped");
        // Asks the gateway itself, so a guard that merely reports "stopped" is not enough.
        EXPECT_FALSE(g->Status().ClientsAllowed);
        EXPECT_EQ(desktop->calls, c.calls);
    }
}

// An unknown key, a wrong type and a non-object are all refused with 400, where a deployment that
// fails gets 409. The recorded deployment must be the same before and after.
TEST_F(Deploy, BadBodyChangesNothing) {
    auto before = body(get("api/deployment"));
    for (const char* b : {R"({"target":{},"bogus":1})", R"({"reconnect":"yes"})", "[]"}) {
        auto r = post("api/deploy", b);
        EXPECT_EQ(r.result_int(), 400u) << b;
        EXPECT_EQ(body(r)["error"], "部署参数格式错误。");
    }
    EXPECT_EQ(body(get("api/deployment")), before);
    EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(Deploy, StopDuringVerificationLeavesTheCoreUntouched) {
    // The stop request arrives while the exit is being probed.
    peers->beforeProbe([this] { app->cancelDeployment(); });
    auto r = post("api/deploy", deployBody());
    ASSERT_EQ(r.result_int(), 409u);
    const std::string step = body(r)["deployment"]["step"];
    // Either step is accepted, since the stop may show up as a failed check or as a cancellation.
    // Only the latter has a fixed text.
    EXPECT_TRUE(step == "cancelled" || step == "verify") << step;
    if (step == "cancelled") {
        EXPECT_EQ(body(r)["error"], "部署已停止，未应用规则。");
    }
    // Whichever step was reported, "apply" must be missing here.
    EXPECT_EQ(desktop->calls, (std::vector<std::string>{"inspect"}));
}

TEST_F(Deploy, DirectRoutes) {
    const std::string target = R"({"configPath":)" + nlohmann::json(config).dump() + "}";
    // Apply needs an open gateway.
    auto r = post("api/desktop/apply", target);
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(body(r)["error"], "请先验证固定出口，再接入桌面版。");
    // The gateway is still closed, yet the answer is 400 and not 409: the body is decoded before
    // the gate is checked.
    EXPECT_EQ(post("api/desktop/apply", R"({"bogus":1})").result_int(), 400u);
    EXPECT_EQ(body(post("api/desktop/inspect", "[1]"))["error"], "桌面接入参数不正确。");

    r = post("api/desktop/inspect", target);
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_TRUE(body(r).contains("status"));

    // Open the gateway, apply, then restore with an empty body: the target comes from the status.
    ASSERT_EQ(post("api/config", profile()).result_int(), 200u);
    // Saving the profile is not enough; this check is what opens the gateway for the apply below.
    ASSERT_EQ(post("api/test", "{}").result_int(), 200u);
    r = post("api/desktop/apply", target);
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r)["backupPath"], "backup.yaml");
    EXPECT_EQ(guardState(), "ready");

    r = post("api/desktop/restore", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // The last recorded options belong to the restore. Both values match what Apply() stored in
    // the status, as the body carried neither.
    EXPECT_EQ(desktop->options.back().ConfigPath, config);
    EXPECT_EQ(desktop->options.back().ControllerURL, "http://127.0.0.1:9097");
    EXPECT_EQ(guardState(), "stopped");

    // A manager that asks for the lock gets it, and its error comes with the status.
    desktop->status.RequireGatewayLock = true;
    hook("inspect", [] { return fail("规则已漂移"); });
    ASSERT_EQ(post("api/config", profile()).result_int(), 200u);
    r = post("api/traffic", "{}");
    // The inspection error decides the status code, while the lock request is still visible in the
    // status sent with it.
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(body(r)["error"], "规则已漂移");
    EXPECT_EQ(body(r)["status"]["requireGatewayLock"], true);
}

TEST_F(Deploy, RestartWithAnAppliedJournal) {
    // As after a restart: the manager reports an active deployment this run has not seen.
    desktop->status.Active = true;
    desktop->status.RequireGatewayLock = true;
    desktop->status.ConfigPath = config;
    ASSERT_EQ(post("api/config", profile()).result_int(), 200u);
    ASSERT_EQ(post("api/test", "{}").result_int(), 409u);  // the gate refuses without options

    // Runs beside the requests below with a pass every 20 ms, until quit().
    std::thread monitor([this] { app->monitorDesktop(std::chrono::milliseconds(20)); });
    // Polls for at most 200 x 10 ms, about 2 s, so a slow machine gets time and a failure still
    // ends the wait.
    for (int i = 0; i < 200 && guardState() != "stopped"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(guardState(), "stopped");

    // The refresh inspects with the status's path; intact, the lock request is cleared.
    hook("inspect", [this] {
        // Locking here works only because run() releases mu before it calls the hook.
        std::lock_guard lock(desktop->mu);
        desktop->status.RequireGatewayLock = false;
        return Result<void>{};
    });
    auto r = post("api/traffic", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r)["status"]["requireGatewayLock"], false);
    // quit() must come before join(), which would otherwise wait for a monitor that was never told
    // to end.
    app->quit();
    monitor.join();
    // Read once the monitor has ended: its passes append to the same record.
    EXPECT_EQ(desktop->options.back().ConfigPath, config);
}

TEST_F(Deploy, BrowserAndAdapterScript) {
    std::vector<std::string> launched;
    app->setBrowserLauncher([&](std::string_view choice, std::string_view address, const std::string& dataDir) {
        // The arguments are recorded before the choice is judged, so a failed launch is recorded
        // as well. An empty list proves the launcher was not called at all.
        launched = {std::string(choice), std::string(address), dataDir};
        return choice == "edge" ? fail("未找到 Chrome 或 Edge。请先安装其中一种浏览器，或选择已安装的浏览器。")
                                : Result<void>{};
    });
    auto r = post("api/browser", R"({"browser":"auto"})");
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(body(r)["error"], "请先检查出口，匹配通过后再启动浏览器。");
    EXPECT_TRUE(launched.empty());

    ASSERT_EQ(post("api/config", profile()).result_int(), 200u);
    ASSERT_EQ(post("api/test", "{}").result_int(), 200u);
    // A number instead of a name is a decoding error with its own message, even with the gateway
    // open.
    EXPECT_EQ(body(post("api/browser", R"({"browser":1})"))["error"], "浏览器参数不正确。");
    r = post("api/browser", R"({"browser":"auto"})");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(body(r)["message"], "已发送专用窗口启动命令。请在新窗口内自行登录；桌面版和模拟器需另行接入。");
    // The choice is passed on as received, together with the gateway's real address.
    EXPECT_EQ(launched, (std::vector<std::string>{"auto", g->Addr(), "/tmp"}));
    r = post("api/browser", R"({"browser":"edge"})");
    // A launcher failure is answered with 400 and the launcher's own text.
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(body(r)["error"], "未找到 Chrome 或 Edge。请先安装其中一种浏览器，或选择已安装的浏览器。");

    r = get("api/export");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r["Content-Type"], "application/javascript; charset=utf-8");
    EXPECT_EQ(r["Content-Disposition"], "attachment; filename=Vantor-ClashVerge.js");
    EXPECT_EQ(r["X-Frame-Options"], "DENY");
    // The download must equal the script generated for the address the gateway is listening on
    // now.
    EXPECT_EQ(r.body(), adapterScript(g->Addr()));
}
