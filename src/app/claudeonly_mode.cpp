// Claude-only mode from the application's side: the deployment, restore, desktop launch,
// connection report and the periodic re-synchronisation with the system proxy.
#include "app/application.hpp"

#include "claudeonly/desktopapp.hpp"

namespace vantor::app {

namespace {

constexpr std::string_view stoppedUnchanged = "部署已停止，未做任何修改。";

}  // namespace

claudeonly::ModeStatus application::claudeOnlyStatus() const {
    return claudeOnly_ ? claudeOnly_->Status() : claudeonly::ModeStatus{};
}

void application::failClaudeOnly(httpResponse& response, const std::string& step, const std::string& message) {
    failRun(response, step, message, "claudeOnly", [this] { return json::toValue(claudeOnlyStatus()); });
}

void application::deployClaudeOnly(const ScopePtr& requestScope, const httpRequest& request, httpResponse& response) {
    claudeOnlyRequest req;
    if (!decodeBody(request, req)) return jsonResponse(response, 400, errorBody("部署参数格式错误。"));

    const ScopePtr scope = Scope::withTimeout(requestScope, std::chrono::seconds(75));
    const deploymentRun run = beginDeployment(
        scope, req.Settings.Browser ? "正在检查专用模式设置；写入浏览器策略时 Windows 会弹出管理员授权提示"
                                    : "正在检查专用模式设置");

    if (auto other = desktopStatus(); other.Active || other.NeedsRestore) {
        return failClaudeOnly(response, "preflight", std::string(transparentStillApplied));
    }
    std::optional<connectionProfile> profile = req.Profile ? req.Profile : profile_;
    if (!profile) return failClaudeOnly(response, "profile", "请填写代理配置，或先导入加密配置包。");

    progress("running", "inspect", "正在读取系统代理、浏览器策略和 Claude Code 设置");
    const std::string gatewayAddress = gateway_->Addr();
    if (auto r = claudeOnly_->Check(gatewayAddress, req.Settings); !r) {
        return failClaudeOnly(response, "inspect", r.error().message());
    }

    progress("running", "verify", "正在通过中继与出口验证预期IP和国家");
    if (auto r = configure(*profile); !r) {
        return failClaudeOnly(response, "profile", "代理配置未接受：" + r.error().message());
    }
    // The same check that api/test makes before the gateway may open.
    if (!checkDesktopBeforeUnlock(scope)) {
        return failClaudeOnly(response, "verify", "桌面规则已变化或未完成恢复。通道保持锁定，请检查桌面接入。");
    }
    auto [check, verified] = guard_->Verify(scope);
    if (!verified) {
        return failClaudeOnly(response, "verify", "出口验证失败，未做任何修改。请核对中继、协议、认证、预期IP和国家。");
    }
    if (scope->done()) return failClaudeOnly(response, "cancelled", std::string(stoppedUnchanged));

    progress("running", "apply",
             req.Settings.Browser ? "正在写入浏览器策略和 Claude Code 设置；Windows 会弹出管理员授权提示，请确认"
                                  : "正在写入浏览器策略和 Claude Code 设置");
    // A stop that arrives after the check above still ends the run before the first write.
    bool stopped = false;
    auto [mode, applied] = claudeOnly_->Apply(gatewayAddress, req.Settings, [&]() -> Result<void> {
        stopped = scope->done() || !guard_->Status().ClientsAllowed;
        if (stopped) return fail(std::string(stoppedUnchanged));
        return {};
    });
    if (stopped) return failClaudeOnly(response, "cancelled", std::string(stoppedUnchanged));
    if (!applied) return failClaudeOnly(response, "apply", applied.error().message());
    if (!guard_->Status().ClientsAllowed) {
        return failClaudeOnly(response, "verify", "部署期间出口已被锁定；Claude 暂时无法连接，请重新核验。");
    }

    progress("ready", "complete",
             req.Settings.Browser
                 ? "Claude 专用模式已启用。浏览器中的 Claude 经固定出口（已打开的浏览器请完全关闭后重新打开）；桌面客户端请在“Claude 专用”页启动。"
                 : "Claude 专用模式已启用。浏览器中的 Claude 经固定出口；桌面客户端请在“Claude 专用”页启动。");
    statusMessage("Claude 专用模式已启用：只有 Claude 经固定出口，其他网站和软件不变。");
    const deploymentState done = deploymentStatus();
    jsonResponse(response, 200,
                 sortedObject({{"message", done.Message},
                               {"deployment", json::toValue(done)},
                               {"claudeOnly", json::toValue(mode)},
                               {"check", json::toValue(check)}}));
}

void application::restoreClaudeOnly(httpResponse& response) {
    if (auto r = claudeOnly_->Restore(); !r) {
        return jsonResponse(response, 409,
                            sortedObject({{"error", r.error().message()},
                                          {"claudeOnly", json::toValue(claudeOnlyStatus())}}));
    }
    statusMessage("Claude 专用模式已恢复：浏览器策略和 Claude Code 设置已还原。");
    jsonResponse(response, 200,
                 sortedObject({{"message", "浏览器策略和 Claude Code 设置已还原。已打开的浏览器请重新启动，以免仍用旧的代理脚本。"},
                               {"claudeOnly", json::toValue(claudeOnlyStatus())}}));
}

Result<claudeonly::Report> application::claudeSnapshot() const {
    auto gateway = ip::parseAddrPort(gateway_->Addr());
    if (!gateway) return fail(gateway.error());
    return claudeonly::Snapshot(claudeonly::ClaudeProcesses, *gateway, systemView_);
}

void application::launchClaudeDesktop(httpResponse& response) {
    if (!guard_->Status().ClientsAllowed || !claudeOnlyStatus().Active) {
        return jsonResponse(response, 409, errorBody("请先启用 Claude 专用模式并通过出口核验。"));
    }
    if (auto report = claudeSnapshot()) {
        for (const claudeonly::Proc& p : report->Processes) {
            if (!p.Proxied) continue;
            if (*p.Proxied) return jsonResponse(response, 200, messageBody("Claude 桌面客户端已在专用模式下运行。"));
            return jsonResponse(
                response, 409,
                errorBody("Claude 正在运行，但不是经网关启动的。请先完全退出 Claude（包括托盘图标），再点击此按钮。"));
        }
    }
    auto [plan, planned] = claudeonly::DesktopLaunchPlan(gateway_->Addr());
    if (!planned) return jsonResponse(response, 400, errorBody(planned.error().message()));
    auto launched = launchDesktop_ ? launchDesktop_(plan) : claudeonly::LaunchDesktop(plan);
    if (!launched) return jsonResponse(response, 400, errorBody(launched.error().message()));
    jsonResponse(response, 200, messageBody("已启动 Claude 桌面客户端。稍后在下方连接监测中核对。"));
}

void application::apiClaudeMonitor(httpResponse& response) {
    auto report = claudeSnapshot();
    if (!report) return jsonResponse(response, 409, errorBody(report.error().message()));
    jsonResponse(response, 200, json::toValue(*report));
}

void application::syncClaudeOnly() {
    if (!claudeOnly_ || !claudeOnly_->Status().Browser) return;
    auto [changed, r] = claudeOnly_->Sync();
    if (!r) {
        statusMessage("系统代理已变化但无法合并：" + r.error().message() + "。Claude 仍只走网关，其他网站可能需要手动恢复。");
    } else if (changed) {
        statusMessage("系统代理已变化，已更新浏览器策略中其他网站的路线；Claude 仍只走网关。");
    }
}

}  // namespace vantor::app
