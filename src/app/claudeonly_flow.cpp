/*
 * Supplies the Claude-only steps that runDeployment calls in its shared sequence. Before the exit
 * is verified, it refuses to run beside the other mode, records the gateway address and lets the
 * manager check the settings. After verification it has the manager write them, with a last chance
 * to stop just before. The address recorded by prepare and the mode returned by apply are kept as
 * members, so the steps depend on being called in that order.
 */
#include "app/claudeonly_flow.hpp"

#include "app/application.hpp"

namespace vantor::app {

namespace {

// Used both for a stop noticed right after verification and for one noticed inside apply, so the
// user reads the same text in either case.
constexpr std::string_view stoppedUnchanged = "部署已停止，未做任何修改。";

// Writing browser policies asks for an administrator's consent: the texts say so up front.
deploymentMode::texts wordsFor(const claudeonly::Settings& settings) {
    return {
        .start = settings.Browser ? "正在检查专用模式设置；写入浏览器策略时 Windows 会弹出管理员授权提示"
                                  : "正在检查专用模式设置",
        .verifyFailed = "出口验证失败，未做任何修改。请核对中继、协议、认证、预期IP和国家。",
        .stoppedBeforeApply = std::string(stoppedUnchanged),
        .lockedDuringApply = "部署期间出口已被锁定；Claude 暂时无法连接，请重新核验。",
        .complete = settings.Browser
                        ? "Claude 专用模式已启用。浏览器中的 Claude 经固定出口（已打开的浏览器请完全关闭后重新打开）；桌面客户端请在“Claude 专用”页启动。"
                        : "Claude 专用模式已启用。浏览器中的 Claude 经固定出口；桌面客户端请在“Claude 专用”页启动。",
        .statusLine = "Claude 专用模式已启用：只有 Claude 经固定出口，其他网站和软件不变。",
    };
}

}  // namespace

// Keeps references to app, its manager and request, so all three must outlive this object. The
// texts are built once here, from the Browser setting.
claudeOnlyDeployment::claudeOnlyDeployment(application& app, const claudeOnlyRequest& request)
    : app_(app), manager_(*app.claudeOnlyManager()), request_(request), words_(wordsFor(request.Settings)) {}

deploymentOutcome claudeOnlyDeployment::run(const ScopePtr& requestScope) {
    return runDeployment(app_, requestScope, *this, request_.Profile);
}

std::optional<std::string> claudeOnlyDeployment::preflight() {
    // A mode that is inactive but still needs restoring also blocks the run, so two sets of
    // changes are not stacked on each other.
    if (auto other = app_.desktopStatus(); other.Active || other.NeedsRestore) return std::string(transparentStillApplied);
    return std::nullopt;
}

stageResult claudeOnlyDeployment::prepare(const ScopePtr&, const connectionProfile&) {
    app_.progress("running", "inspect", "正在读取系统代理、浏览器策略和 Claude Code 设置");
    // apply reuses this stored address, so what is written is the same address that Check
    // examined.
    gateway_ = app_.gateway().Addr();
    if (auto r = manager_.Check(gateway_, request_.Settings); !r) return stepFailure{"inspect", r.error().message()};
    return std::nullopt;
}

// The same check that api/test makes before the gateway may open.
stageResult claudeOnlyDeployment::beforeVerify(const ScopePtr& scope) {
    if (!app_.checkDesktopBeforeUnlock(scope)) return stepFailure{"verify", std::string(desktopGateClosed)};
    return std::nullopt;
}

stageResult claudeOnlyDeployment::apply(const ScopePtr& scope) {
    app_.progress("running", "apply",
                  request_.Settings.Browser ? "正在写入浏览器策略和 Claude Code 设置；Windows 会弹出管理员授权提示，请确认"
                                            : "正在写入浏览器策略和 Claude Code 设置");
    // A stop that arrives after the verification still ends the run before the first write.
    bool stopped = false;
    // The callback records its refusal in stopped, which tells a user's stop apart from a failed
    // write.
    auto [mode, applied] = manager_.Apply(gateway_, request_.Settings, [&]() -> Result<void> {
        stopped = scope->done() || !app_.guard().Status().ClientsAllowed;
        if (stopped) return fail(std::string(stoppedUnchanged));
        return {};
    });
    // Has to be tested before applied: in the other order, a stop that also made Apply fail would
    // be reported as step "apply" instead of "cancelled".
    if (stopped) return stepFailure{"cancelled", std::string(stoppedUnchanged)};
    if (!applied) return stepFailure{"apply", applied.error().message()};
    applied_ = std::move(mode);
    return std::nullopt;
}

json::Value claudeOnlyDeployment::status() const { return json::toValue(app_.claudeOnlyStatus()); }

// The answer carries the mode as its Apply left it.
void claudeOnlyDeployment::complete(deploymentOutcome& outcome, const guard::Check& check) {
    // runDeployment has already filled Status from status(); this replaces it with the value apply
    // stored.
    outcome.Status = json::toValue(applied_);
    outcome.Members = {{"check", json::toValue(check)}};
}

}  // namespace vantor::app
