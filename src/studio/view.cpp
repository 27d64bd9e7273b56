/*
 * Works out the words, marks and lights of the status drawings from a studioView, without drawing
 * anything or keeping state between calls. overviewOf puts together the route nodes, the
 * connectors between them and the key/value strip, and overviewName turns the same model into
 * spoken text, so the picture and its accessible name agree. activityOf picks one line for the
 * activity bar and activityText flattens it. noteLines breaks a note by estimated width, so it
 * needs no device context.
 */
#include "studio/view.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vantor::studio {

namespace {

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// A latency counts only beside an exit IP: a check without an IP, or with a negative time, shows
// the dash, while 0 shows as "0 ms".
std::string latency(const studioView& v) {
    const auto& c = v.lastGuard.LastCheck;
    if (c && !c->IP.empty() && c->LatencyMS >= 0) return std::to_string(c->LatencyMS) + " ms";
    return "—";
}

// The hop a failed state is at: the core check at this machine, the exit check at the relay
// or the exit (by the check's cause), applying the routes at Claude; none for a refused profile.
int failedNode(const studioView& v) {
    if (v.state.Tone != studioTone::failure) return -1;
    const auto& st = v.state.Stages;
    // The stages are tested in order, so the earliest failed one decides. Stage 0 has no hop of
    // its own and ends at -1.
    if (st[1] == studioStage::failed) return 0;
    if (st[2] == studioStage::failed) {
        const std::string cause = v.lastGuard.LastCheck ? v.lastGuard.LastCheck->Cause : "";
        // Without the relay this same cause falls through to the exit, node 2, because node 1 is
        // then only the direct arrow.
        const bool firstHop = cause.starts_with("cannot connect to upstream proxy");
        if (v.relayEnabled && (firstHop || cause.starts_with("relay handshake failed"))) return 1;
        return 2;
    }
    if (st[3] == studioStage::failed) return 3;
    return -1;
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

// 34 percent of the width in whole numbers, held between 260 and 330: 900 gives 306, 600 gives 204
// and so 260, 1000 gives 340 and so 330.
int overviewColumn(int width) { return std::clamp(width * 34 / 100, 260, 330); }

activityLine activityOf(const studioView& v) {
    // Being busy wins over any older feedback. The message is the progress text, else the
    // feedback, else a plain request to wait.
    if (v.busy || v.state.Tone == studioTone::busy || v.feedbackKind == feedbackTone::working)
        return {studioTone::busy, "正在处理", !v.progress.empty() ? v.progress : v.feedback.empty() ? "请稍候…" : v.feedback, {}};
    // The working kind has returned above, so the default case is left with plain notes.
    switch (v.feedbackKind) {
    case feedbackTone::failure: return {studioTone::failure, "未完成", v.feedback, v.next};
    case feedbackTone::done: return {studioTone::good, "已完成", v.feedback, {}};
    default: break;
    }
    // A note beside a failed state does not call the console ready.
    if (v.state.Tone == studioTone::failure) return {studioTone::failure, v.state.Title, v.feedback, {}};
    return {studioTone::neutral, "准备就绪", v.feedback, {}};
}

std::string activityText(const activityLine& a) {
    std::string text = a.label;
    if (!a.message.empty()) text += "：" + a.message;
    if (!a.next.empty()) text += " " + a.next;
    return text;
}

namespace {

// The length of the UTF-8 sequence that starts with byte b.
std::size_t sequenceLength(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

}  // namespace

std::vector<std::string> noteLines(const std::string& note, int width, double points) {
    if (note.empty()) return {};
    if (studioEstimate(note, points) <= width) return {note};
    // The longest prefix that fits, and the last comma-like break within it.
    std::size_t fit = 0, comma = 0;
    // Steps by whole UTF-8 characters, so a cut cannot split one. The min keeps a sequence that is
    // cut short at the end from reaching past the string.
    for (std::size_t i = 0; i < note.size();) {
        const std::size_t next = std::min(note.size(), i + sequenceLength(static_cast<unsigned char>(note[i])));
        if (studioEstimate(std::string_view(note).substr(0, next), points) > width) break;
        const std::string_view piece = std::string_view(note).substr(i, next - i);
        // The break is set after the mark, so the comma or space stays on the first line.
        if (piece == "，" || piece == "；" || piece == "。" || piece == "、" || piece == " ") comma = next;
        fit = i = next;
    }
    // Not even the first character fits. One overlong line is returned instead of an empty first
    // line.
    if (fit == 0) return {note};
    // The break is taken when it keeps at least two thirds of the bytes that fit: with fit 30, a
    // comma at 20 is used (60 >= 60), one at 19 is not and the cut falls at 30.
    const std::size_t cut = comma * 3 >= fit * 2 ? comma : fit;
    return {note.substr(0, cut), note.substr(cut)};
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
    // With no IP seen yet, the expected one stands in, marked as expected.
    if (exitText.empty()) exitText = v.lastGuard.Expected.IP.empty() ? "未核验" : "预期 " + v.lastGuard.Expected.IP;
    m.nodes = {overviewNode{"本机", v.gatewayAddr, modeActive, "monitor"},
               v.relayEnabled ? overviewNode{"中继", "先经已有代理", allowed, "server"}
                              : overviewNode{"直连", "未使用中继", allowed, "arrow"},
               overviewNode{"固定出口", exitText, allowed, "globe"},
               overviewNode{"Claude", routeText(v), modeActive && allowed, "chat"}};
    m.failedNode = failedNode(v);
    for (std::size_t i = 0; i < 3; ++i) {
        // Connector i joins nodes i and i + 1 and fails with the node it leads into: a failure at
        // node 2 marks connector 1, and one at node 0 marks none.
        const bool intoFailure = static_cast<int>(i) + 1 == m.failedNode;
        m.connectors[i] = intoFailure ? connectorLook::failed
                                      : (m.nodes[i].lit && m.nodes[i + 1].lit ? connectorLook::lit : connectorLook::idle);
    }
    if (v.claudeOnlyMode) {
        m.cells = {{{"网页", onOff(v.lastClaudeOnly.Browser)}, {"Code", onOff(v.lastClaudeOnly.ClaudeCode)}, {"DNS", "出口解析"}, {}}};
    } else {
        // Before the first check the zero time gives dashes, so an unknown TUN state does not read
        // as OFF.
        const bool checked = !v.lastDesktop.CheckedAt.isZero();
        m.cells = {{{"TUN", checked ? onOff(v.lastDesktop.TUNEnabled) : "—"},
                    {"内核", checked && !v.lastDesktop.CoreMode.empty() ? upper(v.lastDesktop.CoreMode) : "—"},
                    {"DNS", v.lastDesktop.DNSProtected ? "限定 DoH" : "未限定"},
                    {}}};
    }
    // Both branches leave the fourth cell empty for the latency, which does not depend on the
    // mode.
    m.cells[3] = {"延迟", latency(v)};
    return m;
}

std::string overviewName(const studioView& v) {
    std::string name = "路由控制台：" + v.state.Title;
    if (!v.state.Note.empty()) name += "，" + v.state.Note;
    for (std::size_t i = 0; i < v.state.Stages.size(); ++i)
        if (v.state.Stages[i] == studioStage::failed) name += "；未通过的步骤：" + std::string(studioStageLabels[i]);
    const overviewModel m = overviewOf(v);
    if (m.failedNode >= 0) name += "；出错的一段：" + m.nodes[static_cast<std::size_t>(m.failedNode)].title;
    return name;
}

}  // namespace vantor::studio
