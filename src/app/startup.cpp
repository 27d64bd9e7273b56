#include "app/startup.hpp"

#include "app/options.hpp"
#include "claudeonly/claudecode.hpp"
#include "claudeonly/elevated.hpp"
#include "claudeonly/manager.hpp"
#include "claudeonly/systemproxy.hpp"
#include "platform/registry.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/supportlog.hpp"
#include "platform/autostart.hpp"
#include "platform/console.hpp"
#include "platform/instance.hpp"
#include "platform/netwatch.hpp"
#include "platform/paths.hpp"
#include "platform/security.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

namespace vantor::app {

namespace {

using supportlog::Kind;

// From the build: the version, the system and processor, and how it was compiled.
const char* const kVersion = VANTOR_VERSION;
const char* const kPlatform = VANTOR_PLATFORM;
const char* const kBuild = VANTOR_BUILD;

std::string programName() {
    auto name = platform::executableName();
    return name ? *name : "Vantor";
}

int fatal(const std::string& text) {
    supportlog::note(Kind::error, "start-up failed", {{"error", text}});
    platform::showError(text);
    return 1;
}

// The support log in the data folder, private like the rest of it; none when the folder
// cannot be named. A log that cannot be written only loses its lines.
std::shared_ptr<supportlog::Log> supportLog() {
    auto dir = platform::supportLogDir();
    if (!dir) return nullptr;
    (void)platform::makePrivateDir(*dir);
    return std::make_shared<supportlog::Log>(*dir);
}

// The policy store of Claude-only mode: the user's registry, with the elevated step (its
// own program beside ours) for what the user's policy key refuses; none where there is no
// registry.
std::shared_ptr<claudeonly::PolicyStore> policyStore() {
    if (!platform::hasRegistry()) return nullptr;
    auto direct = std::make_shared<claudeonly::RegistryStore>();
    auto sid = platform::currentUserSid();
    auto exe = platform::executablePath();
    if (!sid || !exe) return direct;
    const auto step = exe->parent_path() / files::pathFromUtf8(claudeonly::policyStepProgram);
    return std::make_shared<claudeonly::ElevatedStore>(direct, *sid, claudeonly::elevatedStep(files::utf8FromPath(step)));
}

// Where starting with the system is kept: the user's Run entry, where there is one.
autostartHooks systemAutostart() {
    if (!platform::autostartAvailable()) return {};
    return {platform::autostartEnabled, platform::setAutostart};
}

// Long enough for a slow exit right after log-on, short enough that a hung one is told.
constexpr auto startCheckLimit = std::chrono::seconds(30);

// What keeps the gateway locked after the check at start, told once; none when it opened
// or the user was told already.
std::optional<notice> startNotice(const application& app, const application::exitVerification& v) {
    using outcome = application::exitVerification::outcome;
    switch (v.result) {
    case outcome::matched:
        return std::nullopt;
    case outcome::notConfigured: {
        // A remembered file that did not open says so, and what to do, itself.
        const std::string problem = app.remembered() ? app.remembered()->state().Problem : std::string();
        if (problem.empty())
            return notice{"Vantor 已在后台启动", "没有本机保存的配置，通道保持锁定。请打开控制台填写出口并核验。", false};
        return notice{"Vantor 已在后台启动", "通道保持锁定。" + problem, true};
    }
    case outcome::desktopLocked:
        if (v.told) return std::nullopt;
        return notice{"Vantor 已锁定通道", std::string(desktopGateClosed), true};
    case outcome::failed: {
        std::string text = "开机后的出口核验未通过，通道保持锁定。请检查网络和出口代理，然后在控制台重新核验。";
        if (!v.check.Cause.empty()) text += "（原因：" + v.check.Cause + "）";
        return notice{"Vantor 已锁定通道", std::move(text), true};
    }
    }
    return std::nullopt;
}

// Right after log-on the network is often not up yet: a check that saw no exit at all is
// tried again after these pauses; one that saw another exit is final.
constexpr std::chrono::seconds startRetries[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                 std::chrono::seconds(20), std::chrono::seconds(40),
                                                 std::chrono::seconds(60)};

// Started with the system: the remembered exit is verified without waiting for a click, so
// the gateway opens by itself on a match. What keeps it locked is told once; nothing here
// may ask the user for consent.
void verifyAtStart(application& app, const ScopePtr& scope) noexcept {
    using outcome = application::exitVerification::outcome;
    try {
        for (std::size_t attempt = 0;; ++attempt) {
            std::optional<notice> told;
            bool again = false;
            {
                const auto lock = app.lockAction();
                // The user checked or stopped meanwhile: theirs is the last word.
                if (attempt > 0 && (!app.profile() || app.guard().Status().State != "locked")) return;
                auto v = app.profile() ? app.verifyExit(Scope::withTimeout(scope, startCheckLimit))
                                       : application::exitVerification{};
                supportlog::note(Kind::check, "started with the system",
                                 {{"remembered", app.profile().has_value()}, {"open", v.result == outcome::matched},
                                  {"attempt", static_cast<std::int64_t>(attempt + 1)}});
                if (scope->done()) return;  // shutting down
                again = v.result == outcome::failed && v.check.IP.empty() && attempt < std::size(startRetries);
                if (!again) told = startNotice(app, v);
            }
            if (!again) {
                if (told) app.changes().tell(std::move(*told));
                return;
            }
            if (app.waitDoneFor(startRetries[attempt]) || scope->done()) return;
        }
    } catch (...) {
        supportlog::note(Kind::error, "verification at start failed");
    }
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
    const bool headless = options.headless || options.noBrowser || !hooks.window;
    supportlog::Installation logging(supportLog());
    supportlog::note(Kind::start, "program started", {{"version", kVersion},
                                                      {"build", kBuild},
                                                      {"platform", kPlatform},
                                                      {"headless", headless},
                                                      {"proxy", options.proxy}});

    // A windowed run is one per user: a second one hands over to the window already open
    // rather than failing on its gateway's port. A claim that cannot be made does not stop
    // the start.
    std::unique_ptr<platform::instanceClaim> instance;
    if (!headless) {
        auto claimed = platform::claimInstance(hooks.instanceName);
        if (!claimed) {
            supportlog::note(Kind::error, "instance claim failed", {{"error", claimed.error()}});
        } else if (!*claimed) {
            // A start with the system leaves the running window as the user left it.
            const bool told = !options.autostart && platform::activateRunningInstance();
            supportlog::note(Kind::stop, "already running", {{"activated", told}});
            return 0;
        } else {
            instance = std::move(*claimed);
        }
    }

    auto gw = gateway::Gateway::New(options.proxy);
    if (!gw) return fatal("无法启动本地代理。请先退出已有的 Vantor，或检查端口是否被占用。\n" + gw.error().message());
    auto control = net::listenTCP("127.0.0.1:0");
    if (!control) return fatal("无法启动本地控制服务：" + control.error().message());

    auto random = crypto::randomBytes(32);
    if (!random) return fatal("无法读取系统随机数：" + random.error().message());
    std::string token = hexEncode(*random);
    crypto::secureWipe(*random);

    auto dataDir = platform::dataDir();
    if (!dataDir) return fatal("无法确定用户配置文件夹：" + dataDir.error().message());
    const auto& studio = *dataDir;
    std::error_code ec;
    auto baseDir = std::filesystem::absolute(
        options.data.empty() ? studio / "browser" : files::pathFromUtf8(options.data), ec);
    if (ec) return fatal("无法确定浏览器数据文件夹：" + ec.message());

    // The tray hears of every change of the guard's state, and once of a lock by a check.
    auto changes = std::make_shared<changeFeed>();
    guard::ServiceOptions guardOptions;
    if (hooks.probe) guardOptions.probe = hooks.probe(*gw);
    guardOptions.changed = [changes](bool lockedByCheck) {
        if (!lockedByCheck) return changes->changed();
        changes->tell({"Vantor 已锁定通道", "出口核验未通过，Claude 的连接已暂停。打开控制台查看原因。", true});
    };
    auto guard = std::make_unique<guard::Service>(*gw, std::move(guardOptions));
    const std::string host = (*control)->address();
    application app(*gw, std::move(guard), token, host, files::utf8FromPath(baseDir));
    app.setChanges(changes);
    app.setPreferences(std::make_shared<preferences>(studio / "preferences.json", systemAutostart()));
    // The transparent manager reads its journal here, so a deployment left applied by an
    // earlier run is known before the first request.
    app.setDesktopManager(desktopManagerFor(desktop::NewManager(files::utf8FromPath(studio / "private-desktop"))));
    const auto claudeOnlyDir = studio / "private-claude-only";
    (void)platform::makePrivateDir(claudeOnlyDir);  // a failure is not fatal here
    auto settingsPath = claudeonly::ClaudeCodeSettingsPath();
    app.setClaudeOnlyManager(std::make_shared<claudeonly::Manager>(
        claudeOnlyDir,
        policyStore(),
        claudeonly::defaultBrowsers(), settingsPath ? *settingsPath : std::filesystem::path(),
        claudeonly::ReadSystemProxy,
        platform::hasRegistry() ? std::make_shared<claudeonly::RegistryStore>(platform::RegistryRoot::localMachine)
                                : nullptr));
    // A profile the user asked to remember is back in memory, the gateway still locked.
    if (auto local = platform::localDataDir())
        app.setRemembered(std::make_shared<rememberedProfile>(*local / "private-profile"));
    app.restoreRemembered();
    const auto startScope = Scope::withCancel(Scope::background());
    std::thread startCheck;
    if (options.autostart) {
        try {
            startCheck = std::thread(verifyAtStart, std::ref(app), startScope);
        } catch (const std::system_error&) {
            verifyAtStart(app, startScope);  // no thread to spare: the start waits for it instead
        }
    }
    std::thread monitor([&app] { app.monitorDesktop(); });
    // Waking from sleep or a network change may move the exit: an open gateway is re-checked.
    auto watch = platform::watchSystemChanges([&app](platform::systemChange) { app.guard().CheckSoon(); });
    if (!watch) supportlog::note(Kind::error, "system change watch failed", {{"error", watch.error()}});

    httpServer server(std::move(*control),
                      [&app](const ScopePtr& scope, const httpRequest& request, httpResponse& response) {
                          app.ServeHTTP(scope, request, response);
                      },
                      serverLimits{},
                      serverHooks{[&app](const httpRequest& head, httpResponse& response) { return app.Screen(head, response); },
                                  &application::Decorate});
    std::thread serving([&] {
        if (!server.serve()) {  // a failed control server ends the program
            supportlog::note(Kind::error, "control server failed");
            app.quit();
        }
    });

    std::atomic<bool> interrupted{false};
    platform::captureInterrupt([&] {
        interrupted = true;
        app.quit();
    });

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
        auto shown = hooks.window(app, windowStart{options.autostart});
        if (!shown) {
            supportlog::note(Kind::error, "desktop window failed", {{"error", shown.error()}});
            platform::showError("桌面窗口无法启动：" + shown.error().message());
        }
        app.quit();
    }

    if (watch) watch->reset();
    startScope->cancel();
    app.cancelDeployment();
    app.guard().Stop();
    server.shutdown(std::chrono::seconds(2));
    serving.join();
    monitor.join();
    if (startCheck.joinable()) startCheck.join();
    (void)app.guard().Close();
    (void)(*gw)->Close();
    // Client tasks hold the gateway, not the program: they get a bounded time to end.
    (void)(*gw)->waitIdleFor(std::chrono::seconds(2));
    platform::releaseInterrupt();
    supportlog::note(Kind::stop, "program stopped", {{"interrupted", interrupted.load()}});
    return 0;
}

}  // namespace vantor::app
