// The transparent deployment flow and the application's other transparent-mode entry points.
#include "app/application.hpp"

#include "desktop/target.hpp"

namespace vantor::app {

namespace {

json::Value errorWithStatus(std::string text, const desktop::Status& status) {
    return sortedObject({{"error", std::move(text)}, {"status", json::toValue(status)}});
}

}  // namespace

namespace {

class managedDesktop : public desktopManager {
public:
    explicit managedDesktop(std::unique_ptr<desktop::Manager> m) : m_(std::move(m)) {}
    std::pair<desktop::ActionResult, Result<void>> Apply(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Apply(s, o);
    }
    std::pair<desktop::Status, Result<void>> Inspect(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Inspect(s, o);
    }
    std::pair<int, Result<void>> Reconnect(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Reconnect(s, o);
    }
    std::pair<desktop::ActionResult, Result<void>> Restore(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Restore(s, o);
    }
    desktop::Status Status() override { return m_->Status(); }

private:
    std::unique_ptr<desktop::Manager> m_;
};

}  // namespace

std::shared_ptr<desktopManager> desktopManagerFor(std::unique_ptr<desktop::Manager> manager) {
    return std::make_shared<managedDesktop>(std::move(manager));
}

application::deploymentRun application::beginDeployment(const ScopePtr& scope, std::string message) {
    std::lock_guard lock(deployMu_);
    deployCancel_ = scope;
    deployment_ = {"running", "preflight", std::move(message), Time::now(), 0};
    return deploymentRun(this, [](application* app) {
        ScopePtr ended;
        {
            std::lock_guard held(app->deployMu_);
            ended = std::move(app->deployCancel_);
            app->deployCancel_.reset();
        }
        if (ended) ended->cancel();
    });
}

void application::failRun(httpResponse& response, const std::string& step, const std::string& message,
                          const char* statusKey, const std::function<json::Value()>& status) {
    guard_->Stop();
    progress("failed", step, message);
    jsonResponse(response, 409,
                 sortedObject({{"error", message},
                               {"deployment", json::toValue(deploymentStatus())},
                               {statusKey, status()}}));
}

void application::failDeployment(httpResponse& response, const std::string& step, const std::string& message) {
    failRun(response, step, message, "status", [this] { return json::toValue(desktopStatus()); });
}

void application::deploy(const ScopePtr& requestScope, const httpRequest& request, httpResponse& response) {
    deployRequest req;
    if (!decodeBody(request, req)) return jsonResponse(response, 400, errorBody("部署参数格式错误。"));

    const ScopePtr scope = Scope::withTimeout(requestScope, std::chrono::seconds(75));
    const deploymentRun run = beginDeployment(scope, "正在检查本机环境");

    auto status = desktopStatus();
    if (status.Active || status.NeedsRestore) {
        return failDeployment(response, "preflight", "存在已应用或待恢复的接入记录。请先恢复，避免重复部署。");
    }
    if (claudeOnlyStatus().Active) return failDeployment(response, "preflight", std::string(claudeOnlyStillApplied));
    std::optional<connectionProfile> profile = req.Profile ? req.Profile : profile_;
    if (!profile) return failDeployment(response, "profile", "请填写代理配置，或先导入加密配置包。");

    desktop::Options options;
    options.Transparent = true;
    if (profile->Routing) {
        options.IncludeShared = profile->Routing->IncludeShared;
        options.ProtectDNS = profile->Routing->ProtectDNS;
        options.ExtraDomains = profile->Routing->ExtraDomains;
    } else {
        options.IncludeShared = true;
        options.ProtectDNS = true;
    }
    options.ConfigPath = req.Target.ConfigPath;
    options.ControllerURL = req.Target.ControllerURL;
    options.PipePath = req.Target.PipePath;
    options.Secret = req.Target.Secret;
    options = localOptions(std::move(options));

    auto [completed, autoErr] = desktop::AutoOptions(std::move(options), discover_);
    if (!autoErr) return failDeployment(response, "environment", autoErr.error().message());
    options = std::move(completed);
    if (scope->done()) return failDeployment(response, "cancelled", "部署已停止。");

    progress("running", "inspect", "正在核对TUN、规则模式和运行配置");
    auto [inspected, inspectErr] = desktop_->Inspect(scope, options);
    if (!inspectErr) return failDeployment(response, "inspect", inspectErr.error().message());
    if (!inspected.SnifferEnabled) statusMessage("部署将为目标域名启用网络域名嗅探。");

    progress("running", "verify", "正在通过中继与出口验证预期IP和国家");
    if (auto r = configure(*profile); !r) {
        return failDeployment(response, "profile", "代理配置未接受：" + r.error().message());
    }
    auto [check, verifyErr] = guard_->Verify(scope);
    if (!verifyErr) {
        return failDeployment(response, "verify", "出口验证失败，未应用规则。请核对中继、协议、认证、预期IP和国家。");
    }
    if (scope->done()) return failDeployment(response, "cancelled", "部署已停止，未应用规则。");

    progress("running", "apply", "正在备份原配置，应用透明分流并核对结果");
    auto [applied, applyErr] = desktop_->Apply(scope, options);
    if (!applyErr) return failDeployment(response, "apply", applyErr.error().message());
    desktopOptions_ = options;
    if (scope->done()) {
        return failDeployment(response, "cancelled", "部署已停止，网关保持锁定。接入记录已保存，可点击恢复。");
    }
    if (!guard_->Status().ClientsAllowed) {
        return failDeployment(response, "verify", "部署期间出口已被锁定；请检查接入状态后重新验证。");
    }

    std::int64_t reconnected = 0;
    std::string warning;
    if (req.Reconnect) {
        progress("running", "reconnect", "正在重连已识别的Claude连接");
        auto [count, reconnectErr] = desktop_->Reconnect(scope, options);
        reconnected = count;
        if (!reconnectErr) warning = reconnectErr.error().message();
    }
    if (scope->done()) {
        return failDeployment(response, "cancelled", "部署已停止，网关已锁定。接入规则尚在，可点击恢复。");
    }
    auto [final, finalErr] = desktop_->Inspect(scope, options);
    if (!finalErr) return failDeployment(response, "inspect", finalErr.error().message());

    {
        std::lock_guard lock(deployMu_);
        deployment_.Reconnected = reconnected;
    }
    progress("ready", "complete", "透明分流已部署。请使用原浏览器打开或刷新Claude，并核对实际连接。");
    statusMessage("透明分流已部署：已识别连接走指定出口，其他流量保留原规则。");
    const deploymentState done = deploymentStatus();
    jsonResponse(response, 200,
                 sortedObject({{"message", done.Message},
                               {"deployment", json::toValue(done)},
                               {"status", json::toValue(desktopStatus())},
                               {"backupPath", applied.BackupPath},
                               {"check", json::toValue(check)},
                               {"warning", warning}}));
}

void application::desktopAction(const ScopePtr& scope, const httpRequest& request, httpResponse& response,
                                std::string_view route) {
    desktop::Options options;
    if (!decodeBody(request, options)) return jsonResponse(response, 400, errorBody("桌面接入参数不正确。"));
    options = localOptions(std::move(options));
    if (route == "api/desktop/restore") {
        const auto status = desktopStatus();
        if (options.ConfigPath.empty()) options.ConfigPath = status.ConfigPath;
        if (options.ControllerURL.empty() && options.PipePath.empty()) {
            options.ControllerURL = status.ControllerURL;
            options.PipePath = status.PipePath;
        }
    }
    auto [completed, autoErr] = desktop::AutoOptions(std::move(options), discover_);
    if (!autoErr) return jsonResponse(response, 409, errorBody(autoErr.error().message()));
    options = std::move(completed);

    desktop::ActionResult result;
    Result<void> r;
    if (route == "api/desktop/apply") {
        if (!guard_->Status().ClientsAllowed) {
            return jsonResponse(response, 409, errorBody("请先验证固定出口，再接入桌面版。"));
        }
        std::tie(result, r) = desktop_->Apply(scope, options);
    } else if (route == "api/desktop/inspect") {
        std::tie(result.Status, r) = desktop_->Inspect(scope, options);
    } else {
        guard_->Stop();
        std::tie(result, r) = desktop_->Restore(scope, options);
    }
    if (result.Status.RequireGatewayLock) guard_->Stop();
    if (!r) return jsonResponse(response, 409, errorWithStatus(r.error().message(), result.Status));
    options.ConfigPath = result.Status.ConfigPath;
    options.ControllerURL = result.Status.ControllerURL;
    options.PipePath = result.Status.PipePath;
    desktopOptions_ = options;
    jsonResponse(response, 200, json::toValue(result));
}

void application::refreshConnections(const ScopePtr& scope, httpResponse& response) {
    desktop::Options options = desktopOptions_;
    if (options.ConfigPath.empty()) {
        const auto status = desktopStatus();
        options.ConfigPath = status.ConfigPath;
        options.ControllerURL = status.ControllerURL;
        options.PipePath = status.PipePath;
        auto [completed, autoErr] = desktop::AutoOptions(localOptions(std::move(options)), discover_);
        if (!autoErr) return jsonResponse(response, 409, errorBody(autoErr.error().message()));
        options = std::move(completed);
    }
    auto [status, r] = desktop_->Inspect(scope, options);
    if (!r || status.RequireGatewayLock) guard_->Stop();
    if (!r) return jsonResponse(response, 409, errorWithStatus(r.error().message(), status));
    desktopOptions_ = options;
    jsonResponse(response, 200, sortedObject({{"status", json::toValue(status)}}));
}

void application::apiReconnect(const ScopePtr& scope, httpResponse& response) {
    auto [count, r] = desktop_->Reconnect(scope, desktopOptions_);
    if (!r) {
        if (desktopStatus().RequireGatewayLock) guard_->Stop();
        return jsonResponse(response, 409, errorBody(r.error().message()));
    }
    jsonResponse(response, 200, sortedObject({{"count", count}, {"message", "已重连识别到的受保护连接。"}}));
}

void application::monitorDesktop(std::chrono::milliseconds interval) {
    while (!waitDoneFor(interval)) {
        std::lock_guard lock(action_);
        if (desktopStatus().Active) {
            const ScopePtr scope = Scope::withTimeout(Scope::background(), std::chrono::seconds(10));
            checkDesktopBeforeUnlock(scope);
            scope->cancel();
        }
        syncClaudeOnly();
    }
}

}  // namespace vantor::app
