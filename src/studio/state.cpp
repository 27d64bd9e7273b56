/*
 * Condenses the guard, desktop, Claude-only and deployment records into one key, title, note, tone
 * and four stage marks, and turns a tone into a palette colour. The derivation is a chain of early
 * returns over one base array of marks, so the order of the tests decides which condition wins
 * when several hold. A running or failed deployment replaces the base marks with ones worked out
 * from its step name.
 */
#include "studio/state.hpp"

namespace vantor::studio {

const std::array<const char*, 4> studioStageLabels = {"载入配置", "内核核对", "出口核验", "应用分流"};

namespace {

// The stage a deployment step belongs to; -1 for none (a cancelled deployment).
int stepIndex(const std::string& step) {
    // The results are positions in studioStageLabels, so both must change together.
    if (step == "preflight" || step == "profile") return 0;
    if (step == "environment" || step == "inspect") return 1;
    if (step == "verify") return 2;
    if (step == "apply" || step == "reconnect") return 3;
    return -1;
}

std::array<studioStage, 4> overridden(std::array<studioStage, 4> base, const std::string& step, studioStage v) {
    // Stages before the step's count as done whatever the records say: "verify" with running gives
    // k = 2 and so done, done, running, pending. An unknown step keeps the base marks.
    const int k = stepIndex(step);
    if (k < 0) return base;
    for (int i = 0; i < 4; ++i) base[i] = i < k ? studioStage::done : (i == k ? v : studioStage::pending);
    return base;
}

}  // namespace

studioState deriveStudioState(const guard::Status& g, const desktop::Status& d, const studioClaudeOnly& c,
                              const app::deploymentState& dep) {
    auto mark = [](bool done) { return done ? studioStage::done : studioStage::pending; };
    // Claude-only mode being active marks both the second and the fourth stage done, without a
    // desktop check.
    const std::array<studioStage, 4> base = {mark(g.Configured), mark((!d.CheckedAt.isZero() && d.TUNEnabled) || c.Active),
                                             mark(g.ClientsAllowed), mark(d.Active || c.Active)};
    auto failedApply = base;
    failedApply[3] = studioStage::failed;

    // Tested first, so a pending restore or a drift stays hidden while a deployment runs.
    if (dep.State == "running")
        return {"deploying", "正在部署", dep.Message.empty() ? "正在执行部署步骤" : dep.Message, studioTone::busy,
                overridden(base, dep.Step, studioStage::running)};
    if (d.NeedsRestore) return {"restore", "需要恢复", "接入规则未完成恢复，私有恢复记录已保留", studioTone::failure, failedApply};
    if (d.Drift || d.RequireGatewayLock)
        return {"drift", "漂移 · 失败锁定", "运行规则与记录不一致，本地通道已锁定", studioTone::failure, failedApply};
    if (d.Active && g.ClientsAllowed) return {"applied", "分流已应用", "限定域名经固定出口；其他流量沿用原规则", studioTone::good, base};
    // Reached only with ClientsAllowed false, as the line above took the other case.
    if (d.Active)
        return {"applied-locked", "分流已应用 · 通道锁定", "规则仍在，出口未放行；可重新核验或恢复", studioTone::locked, base};
    if (c.Active && g.ClientsAllowed) return {"claude-only", "专用模式已启用", "Claude 经固定出口；其他软件不变", studioTone::good, base};
    if (c.Active) return {"claude-only-locked", "专用模式 · 通道锁定", "Claude 暂时无法连接；重新部署或恢复", studioTone::locked, base};
    if (g.ClientsAllowed) return {"verified", "出口已验证", "通道已放行，分流规则尚未应用", studioTone::good, base};
    // A failed deployment shows only when no rules are active and clients are not allowed.
    if (dep.State == "failed")
        return {"failed", "部署未完成", dep.Message.empty() ? "通道保持锁定" : dep.Message, studioTone::failure,
                overridden(base, dep.Step, studioStage::failed)};
    if (g.Configured) return {"configured", "配置已载入", "通道锁定，等待出口核验", studioTone::neutral, base};
    return {"unconfigured", "未配置", "填写出口或导入配置后一键部署", studioTone::neutral, base};
}

Colour toneOnDark(studioTone tone) {
    switch (tone) {
    case studioTone::good: return palette::mint;
    case studioTone::busy:
    case studioTone::locked: return palette::amberOnDark;
    case studioTone::failure: return palette::redOnDark;
    default: return palette::neutralOnDark;
    }
}

Colour toneOnLight(studioTone tone) {
    switch (tone) {
    case studioTone::good: return palette::goodOnLight;
    case studioTone::busy:
    case studioTone::locked: return palette::busyOnLight;
    case studioTone::failure: return palette::failureOnLight;
    default: return palette::neutralOnLight;
    }
}

}  // namespace vantor::studio
