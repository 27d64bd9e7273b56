/*
 * Puts transparent split routing in place by supplying the steps that runDeployment drives. run()
 * hands the object over, and the overrides do the work when they are called back. prepare()
 * settles options_, which apply() and finish() then pass to the manager, so it has to succeed
 * before either of them. Steps report success as nullopt and failure as a stepFailure with a step
 * name and a text, checking the scope between manager calls so that a stop is reported as a
 * cancellation. backupPath_ and warning_ gather details that complete() puts into the outcome.
 */
#include "app/transparent_flow.hpp"

#include "app/application.hpp"
#include "desktop/target.hpp"

namespace vantor::app {

// The manager pointer is dereferenced without a check, and the request is held by reference, so it
// must outlive this object.
transparentDeployment::transparentDeployment(application& app, const deployRequest& request)
    : app_(app), manager_(*app.transparentManager()), request_(request) {}

deploymentOutcome transparentDeployment::run(const ScopePtr& requestScope) {
    return runDeployment(app_, requestScope, *this, request_.Profile);
}

// The table is static, so the returned reference stays valid after the call.
const deploymentMode::texts& transparentDeployment::words() const {
    static const texts words{
        .start = "正在检查本机环境",
        .verifyFailed = "出口验证失败，未应用规则。请核对中继、协议、认证、预期IP和国家。",
        .stoppedBeforeApply = "部署已停止，未应用规则。",
        .lockedDuringApply = "部署期间出口已被锁定；请检查接入状态后重新验证。",
        .complete = "透明分流已部署。请使用原浏览器打开或刷新Claude，并核对实际连接。",
        .statusLine = "透明分流已部署：已识别连接走指定出口，其他流量保留原规则。",
    };
    return words;
}

// A returned text is the reason not to deploy; nullopt means no objection. A record still waiting
// to be restored blocks just as an active one does.
std::optional<std::string> transparentDeployment::preflight() {
    auto status = app_.desktopStatus();
    if (status.Active || status.NeedsRestore) return "存在已应用或待恢复的接入记录。请先恢复，避免重复部署。";
    if (app_.claudeOnlyStatus().Active) return std::string(claudeOnlyStillApplied);
    return std::nullopt;
}

stageResult transparentDeployment::prepare(const ScopePtr& scope, const connectionProfile& profile) {
    desktop::Options options;
    options.Transparent = true;
    // Without routing settings in the profile both switches default to on; with them, even an
    // explicit false is kept.
    if (profile.Routing) {
        options.IncludeShared = profile.Routing->IncludeShared;
        options.ProtectDNS = profile.Routing->ProtectDNS;
        options.ExtraDomains = profile.Routing->ExtraDomains;
    } else {
        options.IncludeShared = true;
        options.ProtectDNS = true;
    }
    options.ConfigPath = request_.Target.ConfigPath;
    options.ControllerURL = request_.Target.ControllerURL;
    options.PipePath = request_.Target.PipePath;
    options.Secret = request_.Target.Secret;

    // Despite its name, autoErr tests true on success, as do the other *Err results here. options_
    // is assigned only after that test, so a failure leaves it unchanged.
    auto [completed, autoErr] = desktop::AutoOptions(app_.localOptions(std::move(options)), app_.discovery());
    if (!autoErr) return stepFailure{"environment", autoErr.error().message()};
    options_ = std::move(completed);
    if (scope->done()) return stepFailure{"cancelled", "部署已停止。"};

    app_.progress("running", "inspect", "正在核对TUN、规则模式和运行配置");
    auto [inspected, inspectErr] = manager_.Inspect(scope, options_);
    if (!inspectErr) return stepFailure{"inspect", inspectErr.error().message()};
    if (!inspected.SnifferEnabled) app_.statusMessage("部署将为目标域名启用网络域名嗅探。");
    return std::nullopt;
}

stageResult transparentDeployment::apply(const ScopePtr& scope) {
    app_.progress("running", "apply", "正在备份原配置，应用透明分流并核对结果");
    auto [applied, applyErr] = manager_.Apply(scope, options_);
    if (!applyErr) return stepFailure{"apply", applyErr.error().message()};
    // The rules are in place from here on, so the backup path and options are stored before the
    // stop check; a stop below reports a failure but undoes nothing.
    backupPath_ = applied.BackupPath;
    app_.setDesktopOptions(options_);
    if (scope->done()) return stepFailure{"cancelled", "部署已停止，网关保持锁定。接入记录已保存，可点击恢复。"};
    return std::nullopt;
}

stageResult transparentDeployment::finish(const ScopePtr& scope) {
    std::int64_t reconnected = 0;
    if (request_.Reconnect) {
        app_.progress("running", "reconnect", "正在重连已识别的Claude连接");
        auto [count, reconnectErr] = manager_.Reconnect(scope, options_);
        reconnected = count;
        // A failed reconnect is not fatal: its text becomes a warning, the count is still used,
        // and the step goes on.
        if (!reconnectErr) warning_ = reconnectErr.error().message();
    }
    if (scope->done()) return stepFailure{"cancelled", "部署已停止，网关已锁定。接入规则尚在，可点击恢复。"};
    // Only the success of this second inspection matters; its value is not used. The reconnect
    // count, 0 if none was requested, is published only after it passes.
    auto [final, finalErr] = manager_.Inspect(scope, options_);
    if (!finalErr) return stepFailure{"inspect", finalErr.error().message()};
    app_.deployments().setReconnected(reconnected);
    return std::nullopt;
}

json::Value transparentDeployment::status() const { return json::toValue(app_.desktopStatus()); }

void transparentDeployment::complete(deploymentOutcome& outcome, const guard::Check& check) {
    outcome.Members = {{"backupPath", backupPath_}, {"check", json::toValue(check)}, {"warning", warning_}};
}

}  // namespace vantor::app
