#include "app/application.hpp"

#include "app/adapter.hpp"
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

void plainResponse(httpResponse& response, http::status status, std::string_view text) {
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::string(text) + "\n";
}

void securityHeaders(httpResponse& response) {
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::x_frame_options, "DENY");
    response.set("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
                 "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request target's path, percent-decoded; nothing when an escape is malformed.
std::optional<std::string> decodedPath(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            out += target[i];
            continue;
        }
        if (i + 2 >= target.size()) return std::nullopt;
        int hi = hexDigit(target[i + 1]), lo = hexDigit(target[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string_view headerValue(const httpRequest& request, http::field field) {
    auto it = request.find(field);
    if (it == request.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
}

struct passwordBody {
    std::string Password;
    template <class V>
    void fields(V& v) {
        v("password", Password);
    }
};

struct importBody {
    std::string Password;
    encryptedProfile Envelope;
    template <class V>
    void fields(V& v) {
        v("password", Password);
        v("envelope", Envelope);
    }
};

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
    bool (*detect)(const desktop::Suggestions& found);
};

const requirementRow requirementRows[] = {
    {"clash", "Clash Verge Rev / Mihomo", true, "https://github.com/clash-verge-rev/clash-verge-rev/releases/latest",
     "https://www.clashverge.dev/guide/quickstart.html",
     "透明模式需要已运行的 Mihomo：启用服务模式、TUN 和规则模式。已有兼容软件可直接复用，无需重复安装。",
     [](const desktop::Suggestions& found) { return !found.ConfigPaths.empty(); }},
    {"browser", "网页浏览器", true, "https://www.google.com/chrome/", "https://www.microsoft.com/edge/download",
     "继续使用现有浏览器和登录状态。Chrome、Edge、Firefox、Safari等均可使用透明分流；这里只自动检测Chrome/Edge。",
     [](const desktop::Suggestions&) { return browserInstalled(); }},
    {"claude", "Claude 桌面客户端", false, "https://claude.ai/download", "", "仅使用网页版时无需安装。", nullptr},
    {"mihomo", "Mihomo 内核（高级用户）", false, "https://github.com/MetaCubeX/mihomo/releases/latest", "",
     "Clash Verge Rev通常已包含内核，无需另装。", nullptr},
    {"webview2", "Microsoft Edge WebView2（按需）", false, "https://developer.microsoft.com/microsoft-edge/webview2/", "",
     "仅Windows上Clash Verge安装程序提示缺少运行组件时需要。本程序本身无需此运行库。", nullptr},
};

const std::string_view setupInstructions[] = {
    "安装并启动一个Mihomo客户端，首次按其提示安装服务、开启TUN，切换规则模式",
    "输入出口和可选中继，填写预期公网出口IP和国家",
    "点击一键部署；浏览器仍用原窗口，重新加载Claude后查看实际连接",
    "在另一台电脑使用时复制程序并导入加密配置，仍需本机网络组件和系统授权",
};

// What the connection report says it does not prove.
const std::string_view reportLimitations[] = {
    "仅覆盖明确接入的连接；不是系统级防火墙",
    "出口IP检查不证明账号或地区使用资格",
    "不会复制登录会话或修改设备指纹",
    "未对Claude全部客户端版本进行流量覆盖验证",
};

json::Value textArray(std::span<const std::string_view> texts) {
    json::Value out = json::Value::array();
    for (std::string_view t : texts) out.push_back(std::string(t));
    return out;
}


}  // namespace

environmentCheck checkEnvironment() {
    environmentCheck out;
    out.Suggestions = desktop::Discover();
    for (const requirementRow& r : requirementRows) {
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

json::Value sortedObject(std::vector<std::pair<std::string, json::Value>> members) {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value out = json::Value::object();
    for (auto& [k, v] : members) out[k] = std::move(v);
    return out;
}

json::Value errorBody(std::string text) { return json::Value{{"error", std::move(text)}}; }
json::Value messageBody(std::string text) { return json::Value{{"message", std::move(text)}}; }

void jsonResponse(httpResponse& response, int status, const json::Value& value) {
    response.result(static_cast<unsigned>(status));
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.body() = json::encode(value) + "\n";
}

application::application(std::shared_ptr<gateway::Gateway> gateway, std::unique_ptr<guard::Service> guard,
                         std::string token, std::string host, std::string baseDir)
    : gateway_(std::move(gateway)),
      guard_(std::move(guard)),
      token_(std::move(token)),
      host_(std::move(host)),
      baseDir_(std::move(baseDir)) {}

void application::statusMessage(std::string text) {
    std::lock_guard lock(messageMu_);
    message_ = std::move(text);
}

void application::cancelDeployment() {
    std::lock_guard lock(deployMu_);
    if (deployCancel_) deployCancel_->cancel();
}

void application::progress(std::string state, std::string step, std::string message) {
    std::lock_guard lock(deployMu_);
    deployment_.State = std::move(state);
    deployment_.Step = std::move(step);
    deployment_.Message = std::move(message);
    deployment_.UpdatedAt = Time::now();
}

deploymentState application::deploymentStatus() const {
    std::lock_guard lock(deployMu_);
    return deployment_;
}

desktop::Status application::desktopStatus() const { return desktop_ ? desktop_->Status() : desktop::Status{}; }

desktop::Options application::localOptions(desktop::Options options) const {
    options.GatewayPort = gateway_->Port();
    auto name = platform::executableName();
    options.SelfProcessName = name ? *name : "";
    return options;
}

bool application::checkDesktopBeforeUnlock(const ScopePtr& scope) {
    auto status = desktopStatus();
    if (!status.Active && !status.NeedsRestore && !status.RequireGatewayLock) return true;
    if (desktopOptions_.ConfigPath.empty()) {
        guard_->Stop();
        return false;
    }
    auto [inspected, r] = desktop_->Inspect(scope, desktopOptions_);
    if (r && !inspected.RequireGatewayLock && !inspected.Drift) return true;
    guard_->Stop();
    // A deployment the proxy software ended (its record retired) is told in the manager's
    // words: the user can act on them.
    const bool ended = status.NeedsRestore && !inspected.NeedsRestore;
    statusMessage(ended ? inspected.Message : "桌面规则检查失败，已锁定本地通道。请检查接入状态和恢复备份。");
    return false;
}

void application::quit() {
    std::lock_guard lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
}

bool application::isDone() const {
    std::lock_guard lock(doneMu_);
    return done_;
}

void application::waitDone() const {
    std::unique_lock lock(doneMu_);
    doneCv_.wait(lock, [&] { return done_; });
}

bool application::waitDoneFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(doneMu_);
    return doneCv_.wait_for(lock, timeout, [&] { return done_; });
}

Result<void> application::configure(const connectionProfile& given) {
    connectionProfile profile = given;
    profile_.reset();
    if (profile.Routing) {
        auto extra = desktop::ValidateExtraDomains(profile.Routing->ExtraDomains);
        if (!extra) {
            guard_->Stop();
            return fail(extra.error());
        }
        profile.Routing->ExtraDomains = std::move(*extra);
    }
    if (auto r = guard_->Configure(profile.Expected.IP, profile.Expected.Country, profile.chain()); !r) return r;
    profile.Expected = guard_->Status().Expected;
    profile_ = std::move(profile);
    return {};
}

json::Value application::snapshot() const {
    auto gw = gateway_->Status();
    std::string message;
    {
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

namespace {

// Compares a secret without an early exit, so the time taken tells nothing of where a
// guess goes wrong (its length is no secret).
bool sameSecret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return diff == 0;
}

}  // namespace

void application::Decorate(httpResponse& response) { securityHeaders(response); }

bool application::Screen(const httpRequest& request, httpResponse& response) const {
    securityHeaders(response);
    if (headerValue(request, http::field::host) != host_) {
        plainResponse(response, http::status::forbidden, "Invalid host");
        return true;
    }
    auto path = decodedPath(std::string_view(request.target().data(), request.target().size()));
    const std::size_t prefix = token_.size() + 2;
    if (!path || path->size() < prefix || (*path)[0] != '/' || (*path)[prefix - 1] != '/' ||
        !sameSecret(std::string_view(*path).substr(1, token_.size()), token_)) {
        plainResponse(response, http::status::not_found, "404 page not found");
        return true;
    }
    if (request.method() == http::verb::post) {
        auto given = request["X-Vantor"];
        if (!sameSecret(std::string_view(given.data(), given.size()), token_)) {
            jsonResponse(response, 403, errorBody("控制令牌不匹配。"));
            return true;
        }
        if (request.find(http::field::origin) != request.end() &&
            headerValue(request, http::field::origin) != "http://" + host_) {
            jsonResponse(response, 403, errorBody("不允许外部网页操作。"));
            return true;
        }
        if (!headerValue(request, http::field::content_type).starts_with("application/json")) {
            jsonResponse(response, 415, errorBody("需要 JSON 请求。"));
            return true;
        }
    }
    return false;
}

void application::ServeHTTP(const ScopePtr& scope, const httpRequest& request, httpResponse& response) {
    if (Screen(request, response)) return;
    auto path = decodedPath(std::string_view(request.target().data(), request.target().size()));
    route(scope, path->substr(token_.size() + 2), request, response);
}

// One request as the route handlers see it.
struct application::apiCall {
    const ScopePtr& scope;
    const std::string& path;
    const httpRequest& request;
    httpResponse& response;
};

// One route of the control API. GET routes take no lock. POST routes run one at a time under
// action_; those that stop the guard first cancel a running deployment and lock the gateway
// before waiting for it, so a user can always interrupt.
struct application::apiRoute {
    enum class needs { nothing, desktopManager, claudeOnlyManager };

    http::verb method;
    std::string_view path;
    bool stopsGuardFirst;
    needs manager;  // answered with 409 when the application has none
    void (*handler)(application& app, const apiCall& call);
};

std::span<const application::apiRoute> application::apiRoutes() {
    using enum apiRoute::needs;
    constexpr auto get = http::verb::get;
    constexpr auto post = http::verb::post;
    static const apiRoute routes[] = {
        {get, "api/status", false, nothing,
         [](application& app, const apiCall& c) { jsonResponse(c.response, 200, app.snapshot()); }},
        {get, "api/environment", false, nothing,
         [](application&, const apiCall& c) { jsonResponse(c.response, 200, environment()); }},
        {get, "api/catalog", false, nothing,
         [](application&, const apiCall& c) { jsonResponse(c.response, 200, json::toValue(desktop::catalogRows())); }},
        {get, "api/deployment", false, nothing,
         [](application& app, const apiCall& c) {
             jsonResponse(c.response, 200, json::toValue(app.deploymentStatus()));
         }},
        {get, "api/report", false, nothing,
         [](application& app, const apiCall& c) {
             jsonResponse(c.response, 200, app.report());
             c.response.set(http::field::content_disposition, "attachment; filename=Vantor-report.json");
         }},
        {get, "api/desktop/discover", false, nothing,
         [](application& app, const apiCall& c) { jsonResponse(c.response, 200, json::toValue(app.discover_())); }},
        {get, "api/export", false, nothing,
         [](application& app, const apiCall& c) {
             c.response.result(http::status::ok);
             c.response.set(http::field::content_type, "application/javascript; charset=utf-8");
             c.response.set(http::field::content_disposition, "attachment; filename=Vantor-ClashVerge.js");
             c.response.body() = adapterScript(app.gateway_->Addr());
         }},

        {post, "api/stop", true, nothing, [](application& app, const apiCall& c) { app.apiStop(c.response); }},
        {post, "api/quit", true, nothing, [](application& app, const apiCall& c) { app.apiQuit(c.response); }},
        {post, "api/config", false, nothing,
         [](application& app, const apiCall& c) { app.apiConfig(c.request, c.response); }},
        {post, "api/test", false, nothing, [](application& app, const apiCall& c) { app.apiTest(c.scope, c.response); }},
        {post, "api/open", false, nothing, [](application& app, const apiCall& c) { app.apiOpen(c.response); }},
        {post, "api/profile/export", false, nothing,
         [](application& app, const apiCall& c) { app.apiExport(c.request, c.response); }},
        {post, "api/profile/import", true, nothing,
         [](application& app, const apiCall& c) { app.apiImport(c.request, c.response); }},
        {post, "api/browser", false, nothing,
         [](application& app, const apiCall& c) { app.apiBrowser(c.request, c.response); }},

        {post, "api/claudeonly/deploy", false, claudeOnlyManager,
         [](application& app, const apiCall& c) { app.deployClaudeOnly(c.scope, c.request, c.response); }},
        {post, "api/claudeonly/restore", true, claudeOnlyManager,
         [](application& app, const apiCall& c) { app.restoreClaudeOnly(c.response); }},
        {post, "api/claudeonly/launch", false, claudeOnlyManager,
         [](application& app, const apiCall& c) { app.launchClaudeDesktop(c.response); }},
        {post, "api/claudeonly/monitor", false, claudeOnlyManager,
         [](application& app, const apiCall& c) { app.apiClaudeMonitor(c.response); }},

        {post, "api/deploy", false, desktopManager,
         [](application& app, const apiCall& c) { app.deploy(c.scope, c.request, c.response); }},
        {post, "api/desktop/apply", false, desktopManager,
         [](application& app, const apiCall& c) { app.desktopAction(c.scope, c.request, c.response, c.path); }},
        {post, "api/desktop/inspect", false, desktopManager,
         [](application& app, const apiCall& c) { app.desktopAction(c.scope, c.request, c.response, c.path); }},
        {post, "api/desktop/restore", true, desktopManager,
         [](application& app, const apiCall& c) { app.desktopAction(c.scope, c.request, c.response, c.path); }},
        {post, "api/traffic", false, desktopManager,
         [](application& app, const apiCall& c) { app.refreshConnections(c.scope, c.response); }},
        {post, "api/reconnect", false, desktopManager,
         [](application& app, const apiCall& c) { app.apiReconnect(c.scope, c.response); }},
    };
    return routes;
}

void application::route(const ScopePtr& scope, const std::string& path, const httpRequest& request,
                        httpResponse& response) {
    const auto routes = apiRoutes();
    auto found = std::find_if(routes.begin(), routes.end(), [&](const apiRoute& r) {
        return r.method == request.method() && r.path == path;
    });
    const apiRoute* row = found == routes.end() ? nullptr : &*found;
    const apiCall call{scope, path, request, response};
    if (request.method() != http::verb::post) {
        if (!row) return plainResponse(response, http::status::not_found, "404 page not found");
        return row->handler(*this, call);
    }
    if (row && row->stopsGuardFirst) {
        cancelDeployment();
        guard_->Stop();
    }
    std::lock_guard lock(action_);
    if (!row) return plainResponse(response, http::status::not_found, "404 page not found");
    if (row->manager == apiRoute::needs::claudeOnlyManager && !claudeOnly_)
        return jsonResponse(response, 409, errorBody(std::string(claudeonly::windowsOnly)));
    if (row->manager == apiRoute::needs::desktopManager && !desktop_)
        return jsonResponse(response, 409, errorBody("桌面接入功能不可用。"));
    row->handler(*this, call);
}

void application::apiStop(httpResponse& response) {
    guard_->Stop();
    profile_.reset();
    statusMessage("通道已停止；通过本地代理的连接将失败。");
    jsonResponse(response, 200, messageBody("已停止、关闭现有代理连接并清除内存连接配置。再次使用前请重新配置或导入。"));
}

void application::apiQuit(httpResponse& response) {
    guard_->Stop();
    auto desktop = desktopStatus();
    if (desktop.Active || desktop.NeedsRestore) {
        return jsonResponse(response, 409,
                            errorBody("桌面接入尚未恢复。请先点击恢复，再退出；直接关闭程序会保留接入规则和恢复备份。"));
    }
    if (claudeOnlyStatus().Active) {
        return jsonResponse(response, 409,
                            errorBody("Claude 专用模式仍启用。退出后 Claude 将无法连接；请先点击恢复，再退出。"));
    }
    jsonResponse(response, 200, messageBody("程序正在退出。"));
    quit();
}

void application::apiConfig(const httpRequest& request, httpResponse& response) {
    connectionProfile profile;
    if (!decodeBody(request, profile)) {
        guard_->Stop();
        profile_.reset();
        return jsonResponse(response, 400, errorBody("配置格式错误，请检查地址、端口和字段。"));
    }
    if (auto r = configure(profile); !r) return jsonResponse(response, 400, errorBody("配置未接受：" + r.error().message()));
    statusMessage("配置已载入并锁定。检查实际出口匹配后才会放行。");
    jsonResponse(response, 200, messageBody("配置已载入；请检查出口解锁。凭据只保存在内存中，除非主动加密导出。"));
}

void application::apiTest(const ScopePtr& scope, httpResponse& response) {
    if (!guard_->Status().Configured) return jsonResponse(response, 400, errorBody("请先载入连接配置。"));
    if (!checkDesktopBeforeUnlock(scope)) {
        return jsonResponse(response, 409, errorBody("桌面规则已变化或未完成恢复。通道保持锁定，请检查桌面接入。"));
    }
    auto [check, r] = guard_->Verify(scope);
    if (!r) {
        return jsonResponse(response, 502,
                            sortedObject({{"error", "出口检查未通过，连接已锁定。请核对预期IP、国家、中继和认证。"},
                                          {"check", json::toValue(check)}}));
    }
    statusMessage("实际出口IP和国家符合预期，已放行接入网关的连接。");
    jsonResponse(response, 200,
                 sortedObject({{"checkedAt", formatRFC3339(check.CheckedAt)},
                               {"ip", check.IP},
                               {"country", check.Country},
                               {"colo", check.Colo},
                               {"latencyMS", check.LatencyMS},
                               {"matched", check.Matched},
                               {"egressIP", check.IP},
                               {"elapsedMs", check.LatencyMS}}));
}

void application::apiBrowser(const httpRequest& request, httpResponse& response) {
    if (!guard_->Status().ClientsAllowed) {
        return jsonResponse(response, 400, errorBody("请先检查出口，匹配通过后再启动浏览器。"));
    }
    browserRequest body;
    if (!decodeBody(request, body)) return jsonResponse(response, 400, errorBody("浏览器参数不正确。"));
    if (auto r = browserLauncher_(body.Browser, gateway_->Addr(), baseDir_); !r) {
        return jsonResponse(response, 400, errorBody(r.error().message()));
    }
    jsonResponse(response, 200, messageBody("已发送专用窗口启动命令。请在新窗口内自行登录；桌面版和模拟器需另行接入。"));
}

void application::apiOpen(httpResponse& response) {
    if (!guard_->Status().ClientsAllowed || !(desktopStatus().Active || claudeOnlyStatus().Browser)) {
        return jsonResponse(response, 409, errorBody("请先完成部署并验证出口。"));
    }
    if (!opener_(std::string(desktop::claudeWebAddress))) {
        return jsonResponse(response, 400,
                            errorBody("无法打开默认浏览器，请在原浏览器访问" + std::string(desktop::claudeWebDomain) + "。"));
    }
    jsonResponse(response, 200, messageBody("已请求在默认浏览器打开Claude，请核对连接列表。"));
}

json::Value application::report() const {
    std::vector<std::pair<std::string, json::Value>> members;
    const json::Value status = snapshot();
    for (const auto& [key, value] : status.items()) members.emplace_back(key, value);
    auto desktop = desktopStatus();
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

void application::apiExport(const httpRequest& request, httpResponse& response) {
    passwordBody body;
    if (!decodeBody(request, body)) return jsonResponse(response, 400, errorBody("导出参数不正确。"));
    if (!profile_) return jsonResponse(response, 400, errorBody("请先载入连接配置。"));
    auto envelope = encryptProfile(body.Password, *profile_);
    if (!envelope) return jsonResponse(response, 400, errorBody(envelope.error().message()));
    jsonResponse(response, 200, json::toValue(*envelope));
}

void application::apiImport(const httpRequest& request, httpResponse& response) {
    guard_->Stop();
    profile_.reset();
    importBody body;
    if (!decodeBody(request, body)) return jsonResponse(response, 400, errorBody("导入参数不正确。"));
    auto profile = decryptProfile(body.Password, body.Envelope);
    if (!profile) return jsonResponse(response, 400, errorBody(profile.error().message()));
    if (!configure(*profile)) return jsonResponse(response, 400, errorBody("配置无法载入。"));
    statusMessage("加密配置已导入；请重新检查出口解锁。");
    jsonResponse(response, 200,
                 sortedObject({{"message", "已导入并锁定，尚未放行。请点击一键部署。"},
                               {"expected", json::toValue(profile->Expected)},
                               {"routing", profile->Routing ? json::toValue(*profile->Routing) : json::Value(nullptr)}}));
}

}  // namespace vantor::app
