#include "studio/state.hpp"

namespace vantor::studio {

const std::array<const char*, 4> studioStageLabels = {"载入配置", "内核核对", "出口核验", "应用分流"};

namespace {

int stepIndex(const std::string& step) {
    if (step == "preflight") return 0;
    if (step == "inspect") return 1;
    if (step == "verify") return 2;
    if (step == "apply" || step == "reconnect") return 3;
    return -1;
}

std::array<studioStage, 4> overridden(std::array<studioStage, 4> base, const std::string& step, studioStage v) {
    const int k = stepIndex(step);
    if (k < 0) return base;
    for (int i = 0; i < 4; ++i) base[i] = i < k ? 1 : (i == k ? v : 0);
    return base;
}

}  // namespace

studioState deriveStudioState(const guard::Status& g, const desktop::Status& d, const studioClaudeOnly& c,
                              const app::deploymentState& dep) {
    std::array<studioStage, 4> base{};
    base[0] = g.Configured ? 1 : 0;
    base[1] = ((!d.CheckedAt.isZero() && d.TUNEnabled) || c.Active) ? 1 : 0;
    base[2] = g.ClientsAllowed ? 1 : 0;
    base[3] = (d.Active || c.Active) ? 1 : 0;
    auto failedApply = base;
    failedApply[3] = 3;

    if (dep.State == "running")
        return {"deploying", "正在部署", dep.Message.empty() ? "正在执行部署步骤" : dep.Message, 2,
                overridden(base, dep.Step, 2)};
    if (d.NeedsRestore) return {"restore", "需要恢复", "接入规则未完成恢复，私有恢复记录已保留", 4, failedApply};
    if (d.Drift || d.RequireGatewayLock)
        return {"drift", "漂移 · 失败锁定", "运行规则与记录不一致，本地通道已锁定", 4, failedApply};
    if (d.Active && g.ClientsAllowed) return {"applied", "分流已应用", "限定域名经固定出口；其他流量沿用原规则", 1, base};
    if (d.Active)
        return {"applied-locked", "分流已应用 · 通道锁定", "规则仍在，出口未放行；可重新核验或恢复", 3, base};
    if (c.Active && g.ClientsAllowed) return {"claude-only", "专用模式已启用", "Claude 经固定出口；其他软件不变", 1, base};
    if (c.Active) return {"claude-only-locked", "专用模式 · 通道锁定", "Claude 暂时无法连接；重新部署或恢复", 3, base};
    if (g.ClientsAllowed) return {"verified", "出口已验证", "通道已放行，分流规则尚未应用", 1, base};
    if (dep.State == "failed")
        return {"failed", "部署未完成", dep.Message.empty() ? "通道保持锁定" : dep.Message, 4,
                overridden(base, dep.Step, 3)};
    if (g.Configured) return {"configured", "配置已载入", "通道锁定，等待出口核验", 0, base};
    return {"unconfigured", "未配置", "填写出口或导入配置后一键部署", 0, base};
}

Colour toneOnDark(studioTone tone) {
    switch (tone) {
    case 1: return hex(0x5EDCAA);
    case 2:
    case 3: return hex(0xF0BA5C);
    case 4: return hex(0xEF8A7A);
    default: return hex(0x8CA8A6);
    }
}

Colour toneOnLight(studioTone tone) {
    switch (tone) {
    case 1: return hex(0x22A678);
    case 2:
    case 3: return hex(0xD69628);
    case 4: return hex(0xDC6050);
    default: return hex(0x96A4A2);
    }
}

}  // namespace vantor::studio
