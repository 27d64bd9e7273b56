// Claude-only mode from the control API, in process: the real mode manager on an in-memory
// policy store and a temporary Claude Code settings file; the guard verifies a real (loopback)
// exit through the local trace service.
#include "app/application.hpp"

#include "../claudeonly/memory_store.hpp"
#include "base/files.hpp"
#include "platform/registry.hpp"
#include "support/peers_app.hpp"
#include "support/test_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

using namespace vantor;
using namespace vantor::app;
namespace fs = std::filesystem;

namespace {

// Also one of the strings the support log is searched for, so it must be distinctive enough not to
// turn up there by chance.
const std::string kToken(64, 'c');
const std::string kHost = "127.0.0.1:5557";

// A policy store that runs a hook before its first write (then forgets it).
class HookedStore : public claudeonly::PolicyStore {
public:
    // Takes sole ownership of the wrapped store; calls other than Set go straight through to it.
    explicit HookedStore(std::unique_ptr<claudeonly::PolicyStore> inner) : inner_(std::move(inner)) {}
    Result<void> Delete(std::string_view key, std::string_view name) override { return inner_->Delete(key, name); }
    Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) override {
        return inner_->Get(key, name);
    }
    // The hook is taken out under the lock but run after it is released. It may therefore use this
    // store itself: a nested Set finds no hook and writes at once, where holding the mutex would
    // deadlock. The write that triggered the hook follows when it returns. Delete does not trigger
    // it.
    Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            hook = std::exchange(beforeFirstSet_, nullptr);
        }
        if (hook) hook();
        return inner_->Set(key, name, value);
    }
    Result<bool> HasKey(std::string_view key) override { return inner_->HasKey(key); }
    Result<void> RemoveEmptyKey(std::string_view key) override { return inner_->RemoveEmptyKey(key); }
    void beforeFirstSet(std::function<void()> hook) {
        std::lock_guard lock(mu_);
        beforeFirstSet_ = std::move(hook);
    }

private:
    std::unique_ptr<claudeonly::PolicyStore> inner_;
    std::mutex mu_;
    std::function<void()> beforeFirstSet_;
};

// A run-time test rather than a preprocessor one, so both branches are compiled on each platform.
bool onWindows() { return fs::path::preferred_separator == '\\'; }

// The same flows on the in-memory store and, under Windows, on the real registry
// (HKCU\Software\Policies\VantorTest-<n>\..., removed afterwards).
struct ClaudeOnly : ::testing::TestWithParam<std::string> {
    // Owns the application; the raw pointer below is borrowed from it and dangles once this is
    // reset.
    std::unique_ptr<vantor::testing::PeersApp> peers;
    application* app = nullptr;
    std::shared_ptr<gateway::Gateway> g;
    std::shared_ptr<HookedStore> store;
    // The default keys are used with the in-memory store. The registry run replaces them with keys
    // below its own test root, so the policies of the real browsers are not touched.
    std::vector<claudeonly::Browser> browsers = claudeonly::defaultBrowsers();
    // Stays empty in the in-memory run, which tells TearDown that there is no registry tree to
    // delete.
    std::string registryRoot;
    fs::path root;
    fs::path settings;
    std::vector<claudeonly::DesktopPlan> launched;
    // What the application sees as the process list. It is read at each call, so a test can change
    // it between two requests.
    std::vector<claudeonly::Proc> running;
    std::function<void()> onSystemRead;  // runs on each read of the system proxy
    std::optional<vantor::testing::TestLog> log;

    void SetUp() override {
        std::random_device rd;
        const std::string tag = std::to_string(rd());
        if (GetParam() == "registry") {
            // Leaves SetUp before any member is filled; TearDown runs all the same and has to cope
            // with that.
            if (!onWindows()) GTEST_SKIP() << "the registry exists only on Windows";
            registryRoot = "Software\\Policies\\VantorTest-" + tag;
            browsers = {{"Chrome", registryRoot + "\\Google\\Chrome"}, {"Edge", registryRoot + "\\Microsoft\\Edge"}};
            store = std::make_shared<HookedStore>(std::make_unique<claudeonly::RegistryStore>());
        } else {
            store = std::make_shared<HookedStore>(std::make_unique<claudeonly::MemoryStore>());
        }
        const auto* fixture = vantor::testing::requirePeers();
        ASSERT_NE(fixture, nullptr);
        peers = std::make_unique<vantor::testing::PeersApp>(*fixture, kToken, kHost);
        app = peers->app.get();
        g = peers->gateway;
        root = fs::temp_directory_path() / ("vantor-co-" + tag);
        log.emplace(root / "log");
        settings = root / "claude" / "settings.json";
        app->setClaudeOnlyManager(std::make_shared<claudeonly::Manager>(
            root / "private", store, browsers, settings, [this] {
                // The hook runs before the empty answer is returned, so a test can act at the
                // exact point where the manager reads the proxy settings.
                if (onSystemRead) onSystemRead();
                return Result<claudeonly::SystemProxy>(claudeonly::SystemProxy{});
            }));
        // Records the plan and reports success; no client is started.
        app->setDesktopLauncher([this](const claudeonly::DesktopPlan& plan) -> Result<void> {
            launched.push_back(plan);
            return {};
        });
        claudeonly::SystemView view;
        view.processes = [this]() -> Result<std::vector<claudeonly::Proc>> { return running; };
        view.commandLine = [this](std::uint32_t pid) -> Result<std::string> {
            // The process name works as a switch: "proxied" gets a command line that points at the
            // gateway, another name gets one without it. An id that is not in the list is an
            // error.
            for (auto& p : running) {
                if (p.PID == pid) return p.Name == "proxied" ? "--proxy-server=http://" + g->Addr() : std::string("plain");
            }
            return fail("gone");
        };
        view.tcpTable = [](int) -> Result<std::string> { return std::string(4, '\0'); };
        app->setSystemView(view);
    }
    // Also runs after a skipped or failed SetUp, hence the checks for empty paths. The log and the
    // application are released before the folder they use is removed.
    void TearDown() override {
        log.reset();
        peers.reset();
        if (!registryRoot.empty()) {
            // A tree that cannot be deleted fails the test, since it would stay behind in the
            // user's registry; leftovers in the temporary folder are ignored.
            EXPECT_TRUE(platform::deleteRegistryTree(platform::RegistryRoot::currentUser, registryRoot));
        }
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    httpResponse post(const std::string& route, const std::string& body) { return peers->post(route, body); }
    // Both arguments are pasted in as raw JSON text, so a test can send settings of its own or add
    // members to the profile.
    std::string deployBody(const std::string& settingsJSON = R"({"browser":true,"claudeCode":true})",
                           const std::string& profileMembers = "") {
        return R"({"profile":)" + peers->profile(profileMembers) + R"(,"settings":)" + settingsJSON + "}";
    }
    bool settingsWritten() { return fs::exists(settings); }
    std::string settingsText() {
        std::ifstream in(settings, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Makes the parent folder first, because a stream does not create one. Called before a
    // deployment, it plays the file the user already had.
    void writeSettings(const std::string& text) {
        fs::create_directories(settings.parent_path());
        std::ofstream(settings, std::ios::binary) << text;
    }
    // How many of the browsers' policy values are in the store.
    int policies() {
        int n = 0;
        for (const auto& b : browsers) {
            // Two values for each of two browsers, so a complete deployment counts 4 and a
            // restored one 0.
            for (const char* name : {"ProxySettings", "WebRtcIPHandlingUrl"}) {
                auto v = store->Get(b.Key, name);
                // A read that fails is reported as such; otherwise it would pass for a missing
                // value and make a count of 0 look right. The message is only evaluated on
                // failure, when there is an error to ask for.
                EXPECT_TRUE(v) << v.error().message();
                if (v && *v) ++n;
            }
        }
        return n;
    }
};

// Exceptions are off: a body that is not JSON gives a discarded value instead of a parse error
// thrown from here.
nlohmann::json body(const httpResponse& r) { return nlohmann::json::parse(r.body(), nullptr, false); }

}  // namespace

// Follows one deployment through its whole life. The order matters: launching, monitoring and the
// refused quit all need the mode applied, and the last launch needs it gone.
TEST_P(ClaudeOnly, DeployLaunchAndRestore) {
    auto r = post("api/claudeonly/deploy", deployBody());
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    auto b = body(r);
    EXPECT_EQ(b["deployment"]["state"], "ready");
    EXPECT_EQ(b["claudeOnly"]["active"], true);
    EXPECT_EQ(b["check"]["matched"], true);
    EXPECT_TRUE(settingsWritten());
    EXPECT_EQ(policies(), 4);
    EXPECT_EQ(app->guard().Status().State, "ready");

    // A client started without the gateway blocks the launch; one started through it answers at once.
    running = {{4200, 1, "plain", R"(C:\Program Files\WindowsApps\Claude_1\app\claude.exe)", "", {}}};
    r = post("api/claudeonly/launch", "{}");
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(body(r)["error"], "Claude 正在运行，但不是经网关启动的。请先完全退出 Claude（包括托盘图标），再点击此按钮。");
    // Same process id, new name: the next look at its command line finds the gateway's address.
    running[0].Name = "proxied";
    r = post("api/claudeonly/launch", "{}");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(body(r)["message"], "Claude 桌面客户端已在专用模式下运行。");
    // Neither answer so far may have started anything: the first was a refusal, the second found a
    // client already running.
    EXPECT_TRUE(launched.empty());
    // With no client left, the same request now reaches the launcher.
    running.clear();
    r = post("api/claudeonly/launch", "{}");
    EXPECT_EQ(r.result_int(), 200u);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].Args[0], "--proxy-server=http://" + g->Addr());

    r = post("api/claudeonly/monitor", "{}");
    EXPECT_EQ(r.result_int(), 200u);
    // The exact text is compared, so empty lists must be sent as null and the body must end with a
    // newline.
    EXPECT_EQ(r.body(), "{\"processes\":null,\"conns\":null,\"direct\":0,\"local\":0,\"gateway\":0}\n");

    // Quit is refused while the mode is applied; restore undoes it.
    EXPECT_EQ(post("api/quit", "{}").result_int(), 409u);
    r = post("api/claudeonly/restore", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r)["claudeOnly"]["active"], false);
    // There was no settings file before the deployment, so undoing it means deleting the file, not
    // emptying it.
    EXPECT_FALSE(settingsWritten());
    EXPECT_EQ(policies(), 0);
    EXPECT_EQ(post("api/claudeonly/launch", "{}").result_int(), 409u);
}

// The cases share one application and one settings file, so each also shows that the failure
// before it left nothing behind to disturb the next.
TEST_P(ClaudeOnly, FailuresChangeNothing) {
    const std::string own = "{\n  \"model\": \"opus\"\n}\n";
    writeSettings(own);
    // An unknown key: 400 and the deployment state untouched.
    auto r = post("api/claudeonly/deploy", R"({"settings":{"browser":true},"bogus":1})");
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(body(r)["error"], "部署参数格式错误。");
    // Still empty: the malformed request was turned away before a deployment began, unlike the
    // cases below, which answer 409 and name the step they reached.
    EXPECT_EQ(app->deploymentStatus().State, "");

    // Neither part selected: fails at the inspection.
    r = post("api/claudeonly/deploy", deployBody(R"({"browser":false,"claudeCode":false})"));
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(body(r)["deployment"]["step"], "inspect");

    // A mismatching exit: nothing written, gateway disabled.
    peers->answerFrom(vantor::testing::PeersApp::otherCountry);
    r = post("api/claudeonly/deploy", deployBody());
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(body(r)["deployment"]["step"], "verify");
    EXPECT_EQ(body(r)["error"], "出口验证失败，未做任何修改。请核对中继、协议、认证、预期IP和国家。");
    EXPECT_EQ(settingsText(), own);
    EXPECT_EQ(policies(), 0);
    // Either flag being off is enough to keep clients out.
    EXPECT_FALSE(g->Status().Enabled && g->Status().ClientsAllowed);

    // Cancelled while the exit is probed: "verify" or "cancelled", and still nothing written.
    peers->answerFrom(vantor::testing::PeersApp::expectedExit);
    peers->beforeProbe([this] { app->cancelDeployment(); });
    r = post("api/claudeonly/deploy", deployBody());
    EXPECT_EQ(r.result_int(), 409u);
    const std::string step = body(r)["deployment"]["step"];
    // Both are accepted because the outcome depends on where the run notices the cancellation:
    // inside the probe or at a later check.
    EXPECT_TRUE(step == "verify" || step == "cancelled") << step;
    EXPECT_EQ(settingsText(), own);
    EXPECT_EQ(policies(), 0);
}

TEST_P(ClaudeOnly, LockedBetweenTheWriteAndTheFinalCheck) {
    // The periodic re-check sees another exit just as the policies are being written.
    store->beforeFirstSet([this] {
        peers->answerFrom(vantor::testing::PeersApp::otherCountry);
        EXPECT_TRUE(peers->periodicCheck());
    });
    auto r = post("api/claudeonly/deploy", deployBody());
    ASSERT_EQ(r.result_int(), 409u) << r.body();
    auto b = body(r);
    EXPECT_EQ(b["deployment"]["step"], "verify");
    EXPECT_EQ(b["error"], "部署期间出口已被锁定；Claude 暂时无法连接，请重新核验。");
    EXPECT_FALSE(g->Status().ClientsAllowed);
    EXPECT_EQ(app->guard().Status().State, "stopped");
    // What was written stays, pointing Claude at the locked gateway, until restored.
    EXPECT_EQ(b["claudeOnly"]["active"], true);
    // All four are there: the lock does not interrupt the writing, it is noticed afterwards.
    EXPECT_EQ(policies(), 4);
    EXPECT_TRUE(settingsWritten());
    // A failed run that left the mode active can still be undone in the usual way.
    r = post("api/claudeonly/restore", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(policies(), 0);
    EXPECT_FALSE(settingsWritten());
}

// A stop that arrives after the verification but before the first write ends the run as
// cancelled with nothing written (the system proxy is read once by the check, once by the apply).
TEST_P(ClaudeOnly, StopBeforeTheFirstWriteWritesNothing) {
    int reads = 0;
    onSystemRead = [&] {
        // Read 1 belongs to the check and passes untouched; read 2 opens the apply, the last
        // moment before something is written.
        if (++reads == 2) {
            app->cancelDeployment();
            app->guard().Stop();
        }
    };
    auto r = post("api/claudeonly/deploy", deployBody());
    ASSERT_EQ(r.result_int(), 409u) << r.body();
    EXPECT_EQ(body(r)["deployment"]["step"], "cancelled");
    EXPECT_EQ(body(r)["error"], "部署已停止，未做任何修改。");
    EXPECT_EQ(body(r)["claudeOnly"]["active"], false);
    EXPECT_EQ(policies(), 0);
    EXPECT_FALSE(settingsWritten());
}

// A whole run with a password in the profile and a settings file of the user's own: the
// support log tells the steps and holds no password, token, marker or written content.
TEST_P(ClaudeOnly, SupportLogHoldsNoSecret) {
    // Stands in the user's own settings, so finding it in the log or the report would mean that
    // file content had leaked.
    const std::string marker = "MARKER-co-5e21";
    const std::string own = "{\n  \"model\": \"" + marker + "\"\n}\n";
    writeSettings(own);
    // The relay in this profile has an account, which puts a password into the request.
    auto r = post("api/claudeonly/deploy", deployBody(R"({"browser":true,"claudeCode":true})", peers->authRelay()));
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    r = post("api/claudeonly/restore", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // The user's file comes back byte for byte, line breaks included.
    EXPECT_EQ(settingsText(), own);

    // Each line is looked for on its own; their order in the log is not checked.
    for (const char* line : {"check exit chain configured exit=socks5 relay=socks5", "check exit check matched=true",
                             "deploy claude-only apply started browser=true claudeCode=true",
                             "deploy claude-only step step=browser-policies-written",
                             "deploy claude-only step step=claude-code-settings-written",
                             "deploy claude-only apply done upstream=direct", "restore claude-only restore started",
                             "restore claude-only restore done"}) {
        EXPECT_TRUE(log->holds(line)) << line << "\n" << log->text();
    }
    // "FindProxyForURL" is the function a proxy auto-config script defines, so it catches a
    // written policy value that was logged. The gateway address is searched for as well.
    log->expectNone({peers->relayPassword(), kToken, marker, g->Addr(), "FindProxyForURL"});
    auto report = peers->get("api/report");
    ASSERT_EQ(report.result_int(), 200u);
    // Without log lines in the report, the two searches below would prove little.
    EXPECT_FALSE(body(report)["log"].empty());
    EXPECT_EQ(report.body().find(peers->relayPassword()), std::string::npos);
    EXPECT_EQ(report.body().find(marker), std::string::npos);
}

// The transparent mode as the application sees it: applied or not, nothing else.
class appliedDesktop : public desktopManager {
public:
    // Fixes the answer of Status for the object's lifetime; the actions all fail with "not here",
    // so a test that reached one would notice.
    explicit appliedDesktop(bool active) : active_(active) {}
    std::pair<desktop::ActionResult, Result<void>> Apply(const ScopePtr&, const desktop::Options&) override {
        return {{}, fail("not here")};
    }
    std::pair<desktop::Status, Result<void>> Inspect(const ScopePtr&, const desktop::Options&) override {
        return {Status(), fail("not here")};
    }
    std::pair<int, Result<void>> Reconnect(const ScopePtr&, const desktop::Options&) override { return {0, fail("not here")}; }
    std::pair<desktop::ActionResult, Result<void>> Restore(const ScopePtr&, const desktop::Options&) override {
        return {{}, fail("not here")};
    }
    desktop::Status Status() override {
        desktop::Status s;
        s.Active = active_;
        return s;
    }

private:
    bool active_;
};

TEST_P(ClaudeOnly, OneModeAtATime) {
    // First direction: with the transparent mode active, the request ends at the preflight, before
    // a policy or the settings file is written.
    app->setDesktopManager(std::make_shared<appliedDesktop>(true));
    auto r = post("api/claudeonly/deploy", deployBody());
    ASSERT_EQ(r.result_int(), 409u) << r.body();
    EXPECT_EQ(body(r)["error"], std::string(transparentStillApplied));
    EXPECT_EQ(policies(), 0);
    EXPECT_FALSE(settingsWritten());
    EXPECT_TRUE(log->holds("error deployment failed step=preflight")) << log->text();

    // Swapping in a manager that reports inactive is all it takes for the same request to succeed.
    app->setDesktopManager(std::make_shared<appliedDesktop>(false));
    r = post("api/claudeonly/deploy", deployBody());
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // The other direction: Claude-only mode is now applied, so the transparent deployment is the
    // one refused.
    r = post("api/deploy", R"({"profile":)" + peers->profile() + R"(,"target":{},"reconnect":false})");
    ASSERT_EQ(r.result_int(), 409u) << r.body();
    EXPECT_EQ(body(r)["error"], std::string(claudeOnlyStillApplied));
    EXPECT_EQ(body(r)["deployment"]["step"], "preflight");
    // The refused deployment must not have harmed the applied mode: it can still be restored.
    ASSERT_EQ(post("api/claudeonly/restore", "{}").result_int(), 200u);
}

// The value becomes the end of each test's name, so a new one may hold only letters, digits and
// underscores. The registry run is listed on each platform and skips itself outside Windows.
INSTANTIATE_TEST_SUITE_P(Store, ClaudeOnly, ::testing::Values("memory", "registry"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
