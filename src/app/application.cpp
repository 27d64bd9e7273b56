#include "app/application.hpp"
#include "app/transparent_flow.hpp"

#include "app/browser.hpp"
#include "desktop/catalog.hpp"
#include "desktop/discovery.hpp"
#include "base/ip.hpp"
#include "base/supportlog.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

#include <algorithm>
#include <span>

namespace vantor::app {

namespace {

// From the build: the project's version and the system and processor it builds for.
const char* const kVersion = VANTOR_VERSION;
const char* const kPlatform = VANTOR_PLATFORM;

// Firefox is looked for separately and only under PROGRAMFILES; where that variable is empty, the
// candidate paths alone decide.
bool browserInstalled() {
    for (const auto& path : browserCandidates("")) {
        if (platform::isRegularFile(path)) return true;
    }
    std::string programFiles = platform::environmentVariable("PROGRAMFILES");
    return !programFiles.empty() && platform::isRegularFile(platform::joinPath(programFiles, {"Mozilla Firefox", "firefox.exe"}));
}

// The environment check's rows; detect tells whether the row's software is present (no
// detector: we cannot tell, and say not detected).
struct requirementRow {
    std::string_view id;
    std::string_view name;
    bool required;
    std::string_view url;
    std::string_view helpURL;
    std::string_view note;
    // A plain function pointer, so the lambdas in the table must capture nothing; what they need
    // comes through found.
    bool (*detect)(const desktop::Suggestions& found);
};

const requirementRow requirementRows[] = {
    {"clash", "Clash Verge Rev / Mihomo", true, "https://github.com/clash-verge-rev/clash-verge-rev/releases/latest",
     "https://www.clashverge.dev/guide/quickstart.html",
     "透明模式需要已运行的 Mihomo：启用服务模式、TUN 和规则模式。已有兼容软件可直接复用，无需重复安装。",
     [](const desktop::Suggestions& found) { return !found.ConfigPaths.empty(); }},
    {"browser", "网页浏览器", true, "https://www.google.com/chrome/", "https://www.microsoft.com/edge/download",
     "继续使用现有浏览器和登录状态。Chrome、Edge、Firefox、Safari 等均可使用透明分流；这里只自动检测 Chrome/Edge。",
     [](const desktop::Suggestions&) { return browserInstalled(); }},
    {"claude", "Claude 桌面客户端", false, "https://claude.ai/download", "", "仅使用网页版时无需安装。", nullptr},
    {"mihomo", "Mihomo 内核（高级用户）", false, "https://github.com/MetaCubeX/mihomo/releases/latest", "",
     "Clash Verge Rev 通常已包含内核，无需另装。", nullptr},
    {"webview2", "Microsoft Edge WebView2（按需）", false, "https://developer.microsoft.com/microsoft-edge/webview2/", "",
     "仅 Windows 上 Clash Verge 安装程序提示缺少运行组件时需要。本程序本身无需此运行库。", nullptr},
};

const std::string_view setupInstructions[] = {
    "安装并启动一个 Mihomo 客户端，首次按其提示安装服务、开启 TUN，切换规则模式",
    "输入出口和可选中继，填写预期公网出口 IP 和国家",
    "点击一键部署；浏览器仍用原窗口，重新加载 Claude 后查看实际连接",
    "在另一台电脑使用时复制程序并导入加密配置，仍需本机网络组件和系统授权",
};

// What the connection report says it does not prove.
const std::string_view reportLimitations[] = {
    "仅覆盖明确接入的连接；不是系统级防火墙",
    "出口 IP 检查不证明账号或地区使用资格",
    "不会复制登录会话或修改设备指纹",
    "未对 Claude 全部客户端版本进行流量覆盖验证",
};

json::Value textArray(std::span<const std::string_view> texts) {
    json::Value out = json::Value::array();
    for (std::string_view t : texts) out.push_back(std::string(t));
    return out;
}


}  // namespace

// Discovery runs once per check, and its suggestions serve both the answer and the row detectors.
environmentCheck checkEnvironment() {
    environmentCheck out;
    out.Suggestions = desktop::Discover();
    for (const requirementRow& r : requirementRows) {
        // The null test on detect comes first and short-circuits, so rows without a detector are
        // never called through.
        out.Requirements.push_back({std::string(r.id), std::string(r.name), r.required,
                                    r.detect && r.detect(out.Suggestions), std::string(r.url), std::string(r.helpURL),
                                    std::string(r.note)});
    }
    return out;
}

json::Value environment() {
    auto check = checkEnvironment();
    return sortedObject({
        {"platform", kPlatform},
        {"suggestions", json::toValue(check.Suggestions)},
        {"requirements", json::toValue(check.Requirements)},
        {"runtimeRequired", false},
        {"instructions", textArray(setupInstructions)},
    });
}

// Members are built in the order of their declaration, not of this list. api_ is declared last, so
// the record it refers to is otherwise complete; on destruction it goes first, and guard_ goes
// before gateway_.
application::application(std::shared_ptr<gateway::Gateway> gateway, std::unique_ptr<guard::Service> guard,
                         std::string token, std::string host, std::string baseDir)
    : gateway_(std::move(gateway)),
      guard_(std::move(guard)),
      baseDir_(std::move(baseDir)),
      api_(*this, std::move(token), std::move(host)) {}

void application::statusMessage(std::string text) {
    {
        std::lock_guard lock(messageMu_);
        if (message_ == text) return;
        message_ = std::move(text);
    }
    changes_->changed();
}

void application::progress(std::string state, std::string step, std::string message) {
    deployment_.publish(std::move(state), std::move(step), std::move(message));
    changes_->changed();
}

// Without a manager this is a default status, which checkDesktopBeforeUnlock relies on to return
// before it uses desktop_.
desktop::Status application::desktopStatus() const { return desktop_ ? desktop_->Status() : desktop::Status{}; }

// Takes options by value and returns the changed copy. A name that cannot be found becomes an
// empty string instead of an error.
desktop::Options application::localOptions(desktop::Options options) const {
    options.GatewayPort = gateway_->Port();
    auto name = platform::executableName();
    options.SelfProcessName = name ? *name : "";
    return options;
}

Result<desktop::Options> application::desktopTarget() const {
    if (!desktopOptions_.ConfigPath.empty()) return desktopOptions_;
    const auto status = desktopStatus();
    desktop::Options options;
    options.ConfigPath = status.ConfigPath;
    options.ControllerURL = status.ControllerURL;
    options.PipePath = status.PipePath;
    auto [completed, r] = desktop::AutoOptions(localOptions(std::move(options)), discover_);
    if (!r) return std::unexpected(r.error());
    return completed;
}

application::gate application::desktopGate(const ScopePtr& scope) {
    auto status = desktopStatus();
    if (!status.Active && !status.NeedsRestore && !status.RequireGatewayLock) return gate::open;
    auto target = desktopTarget();
    if (!target) {
        guard_->Stop();
        statusMessage("桌面规则检查失败，已锁定本地通道：" + target.error().message());
        return gate::locked;
    }
    auto [inspected, r] = desktop_->Inspect(scope, *target);
    if (r || (status.NeedsRestore && !inspected.NeedsRestore)) desktopOptions_ = *target;
    if (r && !inspected.RequireGatewayLock && !inspected.Drift) return gate::open;
    guard_->Stop();
    // A deployment the proxy software ended (its record retired) is told in the manager's
    // words: the user can act on them.
    if (status.NeedsRestore && !inspected.NeedsRestore) {
        statusMessage(inspected.Message);
        return gate::regenerated;
    }
    statusMessage("桌面规则检查失败，已锁定本地通道。请检查接入状态和恢复备份。");
    return gate::locked;
}

bool application::afterRegeneration(bool mayDeploy) {
    if (!mayDeploy || !reapplyChosen() || !profile_) {
        changes_->tell({"Claude 的接入已失效", "Clash Verge 重新生成了配置，接入规则已不在，通道已锁定。请打开控制台重新部署。", true});
        return false;
    }
    supportlog::note(supportlog::Kind::start, "redeploying after the proxy software regenerated its file");
    deployRequest request;
    request.Target.ConfigPath = desktopOptions_.ConfigPath;
    request.Target.ControllerURL = desktopOptions_.ControllerURL;
    request.Target.PipePath = desktopOptions_.PipePath;
    request.Target.Secret = desktopOptions_.Secret;
    transparentDeployment deployment(*this, request);
    const deploymentOutcome outcome = deployment.run(Scope::background());
    if (outcome.Complete) {
        statusMessage(std::string(reappliedText));
        changes_->tell({"Vantor 已自动重新接入", std::string(reappliedText), false});
        return true;
    }
    statusMessage("Clash Verge 重新生成了配置，自动重新接入未完成，通道已锁定：" + outcome.Error);
    changes_->tell({"Vantor 自动重新接入未完成", outcome.Error + " 通道已锁定，请打开控制台查看。", true});
    return false;
}

// Repeated calls are harmless, as the flag only ever goes to true. It is set under the lock, so a
// waiter cannot miss it between testing and sleeping.
void application::quit() {
    std::lock_guard lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
}

bool application::isDone() const {
    std::lock_guard lock(doneMu_);
    return done_;
}

// The predicate covers spurious wake-ups and returns at once when quit ran earlier.
void application::waitDone() const {
    std::unique_lock lock(doneMu_);
    doneCv_.wait(lock, [&] { return done_; });
}

// True means done, false means the timeout passed; monitorDesktop takes false as its signal to run
// a pass.
bool application::waitDoneFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(doneMu_);
    return doneCv_.wait_for(lock, timeout, [&] { return done_; });
}

Result<void> application::configure(const connectionProfile& given) {
    // The copy is made before the reset, so given may refer to the stored profile itself. After
    // the reset, each failure path below leaves no profile in memory.
    connectionProfile profile = given;
    profile_.reset();
    if (profile.Routing) {
        auto extra = desktop::ValidateExtraDomains(profile.Routing->ExtraDomains);
        // The guard has not seen the new profile yet, so it has to be stopped here; otherwise it
        // would go on serving the previous exit.
        if (!extra) {
            guard_->Stop();
            return fail(extra.error());
        }
        profile.Routing->ExtraDomains = std::move(*extra);
    }
    if (auto r = guard_->Configure(profile.Expected.IP, profile.Expected.Country, profile.chain()); !r) return r;
    // Read back from the guard, so the stored profile, and an export made from it, carry the
    // expected values as the guard holds them.
    profile.Expected = guard_->Status().Expected;
    profile_ = std::move(profile);
    return {};
}

void application::restoreRemembered() {
    if (!remembered_) return;
    const auto lock = lockAction();
    auto profile = remembered_->load();
    if (profile) {
        if (configure(*profile)) {
            statusMessage("已载入本机保存的配置，通道保持锁定。检查实际出口匹配后才会放行。");
            return;
        }
        guard_->Stop();
        profile_.reset();
    }
    if (auto problem = remembered_->state().Problem; !problem.empty()) statusMessage(std::move(problem));
}

std::string application::rememberVerified() {
    if (!remembered_ || !profile_) return {};
    auto r = remembered_->keep(*profile_);
    return r ? std::string() : r.error().message();
}

application::exitVerification application::verifyExit(const ScopePtr& scope) {
    using outcome = exitVerification::outcome;
    if (!guard_->Status().Configured) return {};
    // A start with Windows usually meets a file the proxy software regenerated meanwhile.
    if (const gate g = desktopGate(scope); g != gate::open) {
        if (g != gate::regenerated) return {outcome::desktopLocked, {}, {}};
        if (!afterRegeneration(true)) return {outcome::desktopLocked, {}, {}, true};
        return {outcome::matched, guard_->Status().LastCheck.value_or(guard::Check{}), {}, true};
    }
    auto [check, r] = guard_->Verify(scope);
    if (!r) return {outcome::failed, std::move(check), {}};
    std::string unsaved = rememberVerified();
    statusMessage("实际出口IP和国家符合预期，已放行接入网关的连接。" + unsaved);
    return {outcome::matched, std::move(check), std::move(unsaved)};
}

preferencesState application::preferencesNow() const {
    auto autostart = prefs_->autostart();
    return {reapplyChosen(), autostart && *autostart, prefs_->autostartAvailable(), prefs_->closeToTray(),
            autostart ? prefs_->problem() : autostart.error().message()};
}

// The parts are read one after another with no common lock taken here, so the counters and the
// statuses may be from slightly different moments.
json::Value application::snapshot() const {
    auto gw = gateway_->Status();
    std::string message;
    {
        // Only the copy is made under this lock. It is released before the guard and the managers
        // are asked, which keeps the lock order.
        std::lock_guard lock(messageMu_);
        message = message_;
    }
    return sortedObject({
        {"version", kVersion},
        {"enabled", gw.Enabled},
        {"active", gw.Active},
        {"completed", gw.Completed},
        {"failed", gw.Failed},
        {"address", gateway_->Addr()},
        {"platform", kPlatform},
        {"message", message},
        {"guard", json::toValue(guard_->Status())},
        {"desktop", json::toValue(desktopStatus())},
        {"deployment", json::toValue(deploymentStatus())},
        {"claudeOnly", json::toValue(claudeOnlyStatus())},
    });
}

json::Value application::report() const {
    std::vector<std::pair<std::string, json::Value>> members;
    // Kept in a named value because the loop walks its items, which must outlive the whole
    // iteration.
    const json::Value status = snapshot();
    for (const auto& [key, value] : status.items()) members.emplace_back(key, value);
    auto desktop = desktopStatus();
    // The full record has to go before the short one is added, since sortedObject does not settle
    // which of two equal keys wins. The short one leaves out the configuration path, controller
    // URL and pipe path.
    std::erase_if(members, [](const auto& m) { return m.first == "desktop"; });
    members.emplace_back("desktop", sortedObject({
        {"active", desktop.Active},
        {"needsRestore", desktop.NeedsRestore},
        {"drift", desktop.Drift},
        {"coreMode", desktop.CoreMode},
        {"tunEnabled", desktop.TUNEnabled},
        {"rulesAdded", desktop.RulesAdded},
        {"checkedAt", json::toValue(desktop.CheckedAt)},
    }));
    members.emplace_back("limitations", textArray(reportLimitations));
    // The support log's newest lines, so one file tells what happened.
    json::Value log = json::Value::array();
    for (auto& line : supportlog::tail(200)) log.push_back(std::move(line));
    members.emplace_back("log", std::move(log));
    return sortedObject(std::move(members));
}

void application::monitorDesktop(std::chrono::milliseconds interval) {
    while (!waitDoneFor(interval)) monitorPass();
}

void application::monitorPass() {
    const auto lock = lockAction();
    if (desktopStatus().Active) {
        // Only an exit that was verified and open is put back by itself: a gateway the user
        // stopped, or a check locked, stays as it is.
        const bool wasOpen = guard_->Status().ClientsAllowed;
        const ScopePtr scope = Scope::withTimeout(Scope::background(), std::chrono::seconds(10));
        const gate g = desktopGate(scope);
        scope->cancel();
        if (g == gate::regenerated) {
            afterRegeneration(wasOpen);
        } else if (g == gate::locked && wasOpen) {
            changes_->tell({"Vantor 已锁定通道", "桌面规则检查失败，Claude 的连接已暂停。请打开控制台检查接入状态。", true});
        }
    }
    syncClaudeOnly();
}

}  // namespace vantor::app
