// Claude-only mode from the control API, in process: the real mode manager on an in-memory
// policy store and a temporary Claude Code settings file; the guard verifies a real (loopback)
// exit through the local trace service.
#include "app/application.hpp"

#include "../claudeonly/memory_store.hpp"
#include "base/files.hpp"
#include "support/peers_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace vantor;
using namespace vantor::app;
namespace fs = std::filesystem;

namespace {

const std::string kToken(64, 'c');
const std::string kHost = "127.0.0.1:5557";

struct ClaudeOnly : ::testing::Test {
    std::unique_ptr<vantor::testing::PeersApp> peers;
    application* app = nullptr;
    std::shared_ptr<gateway::Gateway> g;
    std::shared_ptr<claudeonly::MemoryStore> store = std::make_shared<claudeonly::MemoryStore>();
    fs::path root;
    fs::path settings;
    std::vector<claudeonly::DesktopPlan> launched;
    std::vector<claudeonly::Proc> running;

    void SetUp() override {
        const auto* fixture = vantor::testing::requirePeers();
        ASSERT_NE(fixture, nullptr);
        peers = std::make_unique<vantor::testing::PeersApp>(*fixture, kToken, kHost);
        app = peers->app.get();
        g = peers->gateway;
        std::random_device rd;
        root = fs::temp_directory_path() / ("vantor-co-" + std::to_string(rd()));
        settings = root / "claude" / "settings.json";
        app->setClaudeOnlyManager(std::make_shared<claudeonly::Manager>(
            root / "private", store, claudeonly::defaultBrowsers(), settings,
            [] { return Result<claudeonly::SystemProxy>(claudeonly::SystemProxy{}); }));
        app->setDesktopLauncher([this](const claudeonly::DesktopPlan& plan) -> Result<void> {
            launched.push_back(plan);
            return {};
        });
        claudeonly::SystemView view;
        view.processes = [this]() -> Result<std::vector<claudeonly::Proc>> { return running; };
        view.commandLine = [this](std::uint32_t pid) -> Result<std::string> {
            for (auto& p : running) {
                if (p.PID == pid) return p.Name == "proxied" ? "--proxy-server=http://" + g->Addr() : std::string("plain");
            }
            return fail("gone");
        };
        view.tcpTable = [](int) -> Result<std::string> { return std::string(4, '\0'); };
        app->setSystemView(view);
    }
    void TearDown() override {
        peers.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    httpResponse post(const std::string& route, const std::string& body) { return peers->post(route, body); }
    std::string deployBody(const std::string& settingsJSON = R"({"browser":true,"claudeCode":true})") {
        return R"({"profile":)" + peers->profile() + R"(,"settings":)" + settingsJSON + "}";
    }
    bool settingsWritten() { return fs::exists(settings); }
};

nlohmann::json body(const httpResponse& r) { return nlohmann::json::parse(r.body(), nullptr, false); }

}  // namespace

TEST_F(ClaudeOnly, DeployLaunchAndRestore) {
    auto r = post("api/claudeonly/deploy", deployBody());
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    auto b = body(r);
    EXPECT_EQ(b["deployment"]["state"], "ready");
    EXPECT_EQ(b["claudeOnly"]["active"], true);
    EXPECT_EQ(b["check"]["matched"], true);
    EXPECT_TRUE(settingsWritten());
    EXPECT_FALSE(store->values.empty());
    EXPECT_EQ(app->guard().Status().State, "ready");

    // A client started without the gateway blocks the launch; one started through it answers at once.
    running = {{4200, 1, "plain", R"(C:\Program Files\WindowsApps\Claude_1\app\claude.exe)", "", {}}};
    r = post("api/claudeonly/launch", "{}");
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(body(r)["error"], "Claude 正在运行，但不是经网关启动的。请先完全退出 Claude（包括托盘图标），再点击此按钮。");
    running[0].Name = "proxied";
    r = post("api/claudeonly/launch", "{}");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(body(r)["message"], "Claude 桌面客户端已在专用模式下运行。");
    EXPECT_TRUE(launched.empty());
    running.clear();
    r = post("api/claudeonly/launch", "{}");
    EXPECT_EQ(r.result_int(), 200u);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].Args[0], "--proxy-server=http://" + g->Addr());

    r = post("api/claudeonly/monitor", "{}");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), "{\"processes\":null,\"conns\":null,\"direct\":0,\"local\":0,\"gateway\":0}\n");

    // Quit is refused while the mode is applied; restore undoes it.
    EXPECT_EQ(post("api/quit", "{}").result_int(), 409u);
    r = post("api/claudeonly/restore", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r)["claudeOnly"]["active"], false);
    EXPECT_FALSE(settingsWritten());
    EXPECT_TRUE(store->values.empty());
    EXPECT_EQ(post("api/claudeonly/launch", "{}").result_int(), 409u);
}

TEST_F(ClaudeOnly, FailuresChangeNothing) {
    // An unknown key: 400 and the deployment state untouched.
    auto r = post("api/claudeonly/deploy", R"({"settings":{"browser":true},"bogus":1})");
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(body(r)["error"], "部署参数格式错误。");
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
    EXPECT_FALSE(settingsWritten());
    EXPECT_TRUE(store->values.empty());
    EXPECT_FALSE(g->Status().Enabled && g->Status().ClientsAllowed);

    // Cancelled while the exit is probed: "verify" or "cancelled", and still nothing written.
    peers->answerFrom(vantor::testing::PeersApp::expectedExit);
    peers->beforeProbe([this] { app->cancelDeployment(); });
    r = post("api/claudeonly/deploy", deployBody());
    EXPECT_EQ(r.result_int(), 409u);
    const std::string step = body(r)["deployment"]["step"];
    EXPECT_TRUE(step == "verify" || step == "cancelled") << step;
    EXPECT_FALSE(settingsWritten());
    EXPECT_TRUE(store->values.empty());
}
