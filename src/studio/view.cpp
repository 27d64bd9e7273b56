/*
 * Turns the window's snapshot of the backend into plain texts and flags, so that drawing code has
 * no decisions left to take. The functions are stateless: what they return depends on their
 * arguments alone. overviewOf is the centre: it builds the four nodes first, derives the
 * connectors between them from their lights, then fills the value strip for the chosen mode with
 * help from the small text helpers above it. The step texts and the tone stand apart from it.
 */
#include "studio/view.hpp"

#include <algorithm>
#include <cctype>

namespace vantor::studio {

namespace {

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string latency(const studioView& v) {
    const auto& c = v.lastGuard.LastCheck;
    // A check that saw no IP or carries a negative latency counts as no measurement and shows the
    // dash.
    if (c && !c->IP.empty() && c->LatencyMS >= 0) return std::to_string(c->LatencyMS) + " ms";
    return "—";
}

std::string onOff(bool on) { return on ? "ON" : "OFF"; }

std::string routeText(const studioView& v) {
    if (v.claudeOnlyMode)
        return v.lastClaudeOnly.Hosts > 0 ? "专用模式 · " + std::to_string(v.lastClaudeOnly.Hosts) + " 个域名" : "网页 · 桌面 · Code";
    return v.lastDesktop.RulesAdded > 0 ? "限定域名 · " + std::to_string(v.lastDesktop.RulesAdded) + " 条规则" : "限定域名";
}

}  // namespace

std::array<std::string, 3> studioFlowSteps(bool claudeOnlyMode) {
    if (claudeOnlyMode) return {"读取系统代理与已有策略", "经中继与出口核验预期 IP 和国家", "写入浏览器策略和 Claude Code 设置"};
    return {"核对 TUN、规则模式与运行配置", "经中继与出口核验预期 IP 和国家", "备份原配置，应用限定域名分流"};
}

std::string flowAccessibleName(bool claudeOnlyMode) {
    const auto s = studioFlowSteps(claudeOnlyMode);
    return "一键部署将依次执行：" + s[0] + "；" + s[1] + "；" + s[2];
}

// About a third of the width within fixed bounds: 900 gives 306, 700 gives 238 and is raised to
// 260, 1000 gives 340 and is cut to 330.
int overviewColumn(int width) { return std::clamp(width * 34 / 100, 260, 330); }

bool feedbackFailed(const std::string& feedback) { return feedback.size() > 8 && feedback.starts_with("未完成"); }

studioTone activityTone(const studioView& v) {
    // Busy is tested first, so a failure text left from an earlier run does not colour the run in
    // progress.
    if (v.busy || v.state.Tone == studioTone::busy) return studioTone::busy;
    if (feedbackFailed(v.feedback) || v.state.Tone == studioTone::failure) return studioTone::failure;
    return studioTone::good;
}

std::string lastExitText(const studioView& v) {
    if (v.lastGuard.LastCheck && !v.lastGuard.LastCheck->IP.empty())
        return v.lastGuard.LastCheck->IP + " · " + v.lastGuard.LastCheck->Country;
    return {};
}

overviewModel overviewOf(const studioView& v) {
    overviewModel m;
    m.hint = v.claudeOnlyMode ? "其他网站和软件保持原样" : "未匹配的流量沿用原有规则";
    const bool allowed = v.lastGuard.ClientsAllowed;
    const bool modeActive = v.lastDesktop.Active || v.lastClaudeOnly.Active;
    std::string exitText = lastExitText(v);
    if (exitText.empty()) exitText = v.lastGuard.Expected.IP.empty() ? "未核验" : "预期 " + v.lastGuard.Expected.IP;
    m.nodes = {overviewNode{"本机", v.gatewayAddr, modeActive, "monitor"},
               v.relayEnabled ? overviewNode{"中继", "先经已有代理", allowed, "server"}
                              : overviewNode{"直连", "未使用中继", allowed, "arrow"},
               overviewNode{"固定出口", exitText, allowed, "globe"},
               overviewNode{"Claude", routeText(v), modeActive && allowed, "chat"}};
    m.failed = v.state.Tone == studioTone::failure;
    // Connector i joins nodes i and i + 1, hence three for four nodes. A failure overrides the
    // lights on every connector.
    for (std::size_t i = 0; i < 3; ++i)
        m.connectors[i] = m.failed ? connectorLook::failed
                                   : (m.nodes[i].lit && m.nodes[i + 1].lit ? connectorLook::lit : connectorLook::idle);
    if (v.claudeOnlyMode) {
        m.cells = {{{"网页", onOff(v.lastClaudeOnly.Browser)}, {"Code", onOff(v.lastClaudeOnly.ClaudeCode)}, {"DNS", "出口解析"}, {}}};
    } else {
        // Before the first check the flags hold only defaults, so a dash is shown instead of a
        // misleading OFF.
        const bool checked = !v.lastDesktop.CheckedAt.isZero();
        m.cells = {{{"TUN", checked ? onOff(v.lastDesktop.TUNEnabled) : "—"},
                    {"内核", checked && !v.lastDesktop.CoreMode.empty() ? upper(v.lastDesktop.CoreMode) : "—"},
                    {"DNS", v.lastDesktop.DNSProtected ? "限定 DoH" : "未限定"},
                    {}}};
    }
    m.cells[3] = {"延迟", latency(v)};
    return m;
}

}  // namespace vantor::studio
