#include "app/startup.hpp"

#include "app/options.hpp"
#include "claudeonly/claudecode.hpp"
#include "claudeonly/manager.hpp"
#include "claudeonly/systemproxy.hpp"
#include "platform/registry.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "platform/console.hpp"
#include "platform/paths.hpp"
#include "platform/security.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

namespace vantor::app {

namespace {

std::string programName() {
    auto name = platform::executableName();
    return name ? *name : "Vantor";
}

int fatal(const std::string& text) {
    platform::showError(text);
    return 1;
}

}  // namespace

int runProgram(const std::vector<std::string>& args, const startupHooks& hooks) {
    auto parsed = parseOptions(programName(), args);
    if (parsed.exitStatus >= 0) {
        platform::attachParentConsole();
        std::fputs(parsed.output.c_str(), stderr);
        return parsed.exitStatus;
    }
    const commandLine& options = parsed.options;

    auto gw = gateway::Gateway::New(options.proxy);
    if (!gw) return fatal("无法启动本地代理。请先退出已有的 Vantor，或检查端口是否被占用。\n" + gw.error().message());
    auto control = net::listenTCP("127.0.0.1:0");
    if (!control) return fatal("无法启动本地控制服务：" + control.error().message());

    auto random = crypto::randomBytes(32);
    if (!random) return fatal("无法读取系统随机数：" + random.error().message());
    std::string token = hexEncode(*random);
    crypto::secureWipe(*random);

    auto configDir = platform::userConfigDir();
    if (!configDir) return fatal("无法确定用户配置文件夹：" + configDir.error().message());
    const auto studio = *configDir / "VantorStudio";
    std::error_code ec;
    auto baseDir = std::filesystem::absolute(
        options.data.empty() ? studio / "browser" : files::pathFromUtf8(options.data), ec);
    if (ec) return fatal("无法确定浏览器数据文件夹：" + ec.message());

    auto guard = std::make_unique<guard::Service>(*gw);
    const std::string host = (*control)->address();
    application app(*gw, std::move(guard), token, host, files::utf8FromPath(baseDir));
    // The transparent manager reads its journal here, so a deployment left applied by an
    // earlier run is known before the first request.
    app.setDesktopManager(desktopManagerFor(desktop::NewManager(files::utf8FromPath(studio / "private-desktop"))));
    const auto claudeOnlyDir = studio / "private-claude-only";
    (void)platform::makePrivateDir(claudeOnlyDir);  // a failure is not fatal here
    auto settingsPath = claudeonly::ClaudeCodeSettingsPath();
    app.setClaudeOnlyManager(std::make_shared<claudeonly::Manager>(
        claudeOnlyDir,
        platform::hasRegistry() ? std::make_shared<claudeonly::RegistryStore>() : nullptr,
        claudeonly::defaultBrowsers(), settingsPath ? *settingsPath : std::filesystem::path(),
        claudeonly::ReadSystemProxy));
    std::thread monitor([&app] { app.monitorDesktop(); });

    httpServer server(std::move(*control),
                      [&app](const ScopePtr& scope, const httpRequest& request, httpResponse& response) {
                          app.ServeHTTP(scope, request, response);
                      },
                      serverLimits{},
                      serverHooks{[&app](const httpRequest& head, httpResponse& response) { return app.Screen(head, response); },
                                  &application::Decorate});
    std::thread serving([&] {
        if (!server.serve()) app.quit();  // a failed control server ends the program
    });

    std::atomic<bool> interrupted{false};
    platform::captureInterrupt([&] {
        interrupted = true;
        app.quit();
    });

    const bool headless = options.headless || options.noBrowser || !hooks.window;
    if (headless) {
        platform::attachParentConsole();
        if (!options.headless && !options.noBrowser)
            std::fputs("Vantor: this build has no desktop window; running the backend headless.\n", stderr);
        std::printf("Vantor diagnostic backend; proxy: %s\n", (*gw)->Addr().c_str());
        std::fflush(stdout);
        if (hooks.started) hooks.started(app);
        app.waitDone();
    } else {
        if (hooks.started) hooks.started(app);
        auto shown = hooks.window(app);
        if (!shown) platform::showError("桌面窗口无法启动：" + shown.error().message());
        app.quit();
    }

    app.cancelDeployment();
    app.guard().Stop();
    server.shutdown(std::chrono::seconds(2));
    serving.join();
    monitor.join();
    (void)app.guard().Close();
    (void)(*gw)->Close();
    // Client tasks hold the gateway, not the program: they get a bounded time to end.
    (void)(*gw)->waitIdleFor(std::chrono::seconds(2));
    platform::releaseInterrupt();
    return 0;
}

}  // namespace vantor::app
