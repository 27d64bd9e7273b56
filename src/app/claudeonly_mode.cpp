// Claude-only mode from the application's side: its status, the desktop client's launch,
// the connection report and the periodic re-synchronisation with the system proxy.
#include "app/application.hpp"

#include "claudeonly/desktopapp.hpp"

namespace vantor::app {

claudeonly::ModeStatus application::claudeOnlyStatus() const {
    return claudeOnly_ ? claudeOnly_->Status() : claudeonly::ModeStatus{};
}

Result<void> application::launchDesktop(const claudeonly::DesktopPlan& plan) const {
    return launchDesktop_ ? launchDesktop_(plan) : claudeonly::LaunchDesktop(plan);
}

Result<claudeonly::Report> application::claudeSnapshot() const {
    auto gateway = ip::parseAddrPort(gateway_->Addr());
    if (!gateway) return fail(gateway.error());
    return claudeonly::Snapshot(claudeonly::ClaudeProcesses, *gateway, systemView_);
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
