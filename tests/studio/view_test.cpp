#include "studio/view.hpp"

#include <gtest/gtest.h>

using namespace vantor;
using namespace vantor::studio;

// One state, one message: the bold word follows the feedback's tone, never a text prefix,
// and a finished deployment's message is not kept beside a newer feedback.
TEST(StudioActivity, OneStateOneMessage) {
    studioView failedState;
    failedState.state = deriveStudioState({}, {}, {}, {"failed", "verify", "出口验证失败", {}, 0});
    struct Case {
        const char* what;
        studioView v;
        activityLine want;
        std::string text;
    } cases[] = {
        {"a note", [] { studioView v; v.feedback = "先开启 TUN"; return v; }(),
         {studioTone::neutral, "准备就绪", "先开启 TUN", {}}, "准备就绪：先开启 TUN"},
        {"a failure", [] { studioView v; v.feedback = "端口需为 1–65535 的数字"; v.feedbackKind = feedbackTone::failure; return v; }(),
         {studioTone::failure, "未完成", "端口需为 1–65535 的数字", {}}, "未完成：端口需为 1–65535 的数字"},
        {"a failure with its next step",
         [] { studioView v; v.feedback = "exit: bad"; v.feedbackKind = feedbackTone::failure; v.next = "下一步：重试。"; return v; }(),
         {studioTone::failure, "未完成", "exit: bad", "下一步：重试。"}, "未完成：exit: bad 下一步：重试。"},
        {"a text that starts like a failure is still a note",
         [] { studioView v; v.feedback = "未完成的部分已恢复"; return v; }(),
         {studioTone::neutral, "准备就绪", "未完成的部分已恢复", {}}, "准备就绪：未完成的部分已恢复"},
        {"done", [] { studioView v; v.feedback = "出口核验通过"; v.feedbackKind = feedbackTone::done; return v; }(),
         {studioTone::good, "已完成", "出口核验通过", {}}, "已完成：出口核验通过"},
        {"an action under way", [] { studioView v; v.busy = true; v.feedback = "请稍候…"; v.feedbackKind = feedbackTone::working; return v; }(),
         {studioTone::busy, "正在处理", "请稍候…", {}}, "正在处理：请稍候…"},
        {"a deployment's step replaces the waiting text",
         [] { studioView v; v.busy = true; v.progress = "正在核对TUN"; v.feedback = "请稍候…"; v.feedbackKind = feedbackTone::working; return v; }(),
         {studioTone::busy, "正在处理", "正在核对TUN", {}}, "正在处理：正在核对TUN"},
        {"a note beside a failed state",
         [&] { studioView v = failedState; v.feedback = "出口 IP 与上次不同"; return v; }(),
         {studioTone::failure, "部署未完成", "出口 IP 与上次不同", {}}, "部署未完成：出口 IP 与上次不同"},
        {"a success after a failed state",
         [&] { studioView v = failedState; v.feedback = "配置已载入"; v.feedbackKind = feedbackTone::done; return v; }(),
         {studioTone::good, "已完成", "配置已载入", {}}, "已完成：配置已载入"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(activityOf(c.v), c.want);
        EXPECT_EQ(activityText(activityOf(c.v)), c.text);
    }
    EXPECT_EQ(overviewColumn(765), 260);
    EXPECT_EQ(overviewColumn(766), 260);
    EXPECT_EQ(overviewColumn(800), 272);
    EXPECT_EQ(overviewColumn(971), 330);
    EXPECT_EQ(overviewColumn(2000), 330);
}

TEST(StudioOverview, LongNoteTakesTwoLines) {
    const std::string shortNote = "通道锁定，等待出口核验";
    EXPECT_EQ(noteLines(shortNote, 260, 9), std::vector<std::string>{shortNote});
    EXPECT_TRUE(noteLines("", 260, 9).empty());
    const std::string note = "缺少代理软件的运行配置文件，请在高级设置中选择当前运行内核的 YAML 配置，或者开启控制接口后重试";
    const auto lines = noteLines(note, 260, 9);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + lines[1], note) << "nothing is lost";
    EXPECT_LE(studioEstimate(lines[0], 9), 260);
    EXPECT_TRUE(lines[0].ends_with("，")) << lines[0] << " breaks after a comma near the end";
    // No comma near the end: as much as fits, cut between code points.
    const std::string plain(60, 'a');
    const auto cut = noteLines("中" + plain, 100, 9);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0] + cut[1], "中" + plain);
    EXPECT_TRUE(cut[0].starts_with("中"));
}

namespace {

studioView checkedExit() {
    studioView v;
    v.gatewayAddr = "127.0.0.1:18789";
    v.lastGuard.Configured = v.lastGuard.ClientsAllowed = true;
    // emplace creates the optional check and returns a reference to it, so the fields are filled
    // in place.
    auto& check = v.lastGuard.LastCheck.emplace();
    check.IP = "203.0.113.8";
    check.Country = "US";
    check.LatencyMS = 182;
    return v;
}

}  // namespace

TEST(StudioOverview, NodesLightsAndTexts) {
    studioView v;
    v.gatewayAddr = "127.0.0.1:18789";
    overviewModel m = overviewOf(v);
    EXPECT_EQ(m.hint, "未匹配的流量沿用原有规则");
    EXPECT_EQ(m.nodes[0].subtitle, "127.0.0.1:18789");
    EXPECT_EQ(m.nodes[1].title, "直连");
    EXPECT_EQ(m.nodes[1].icon, "arrow");
    EXPECT_EQ(m.nodes[2].subtitle, "未核验");
    EXPECT_EQ(m.nodes[3].subtitle, "限定域名");
    for (const auto& n : m.nodes) EXPECT_FALSE(n.lit) << n.title;
    EXPECT_EQ(m.connectors, (std::array{connectorLook::idle, connectorLook::idle, connectorLook::idle}));

    v.lastGuard.Expected.IP = "198.51.100.23";
    v.relayEnabled = true;
    m = overviewOf(v);
    EXPECT_EQ(m.nodes[2].subtitle, "预期 198.51.100.23");
    EXPECT_EQ(m.nodes[1].title, "中继");
    EXPECT_EQ(m.nodes[1].subtitle, "先经已有代理");

    // The exit open and transparent mode applied: every node lit, every connector solid.
    v = checkedExit();
    v.lastDesktop.Active = true;
    v.lastDesktop.RulesAdded = 42;
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, {});
    m = overviewOf(v);
    EXPECT_EQ(m.nodes[2].subtitle, "203.0.113.8 · US");
    EXPECT_EQ(m.nodes[3].subtitle, "限定域名 · 42 条规则");
    for (const auto& n : m.nodes) EXPECT_TRUE(n.lit) << n.title;
    EXPECT_EQ(m.connectors, (std::array{connectorLook::lit, connectorLook::lit, connectorLook::lit}));

    // The exit open, no mode: the first and last nodes stay dark.
    v.lastDesktop.Active = false;
    m = overviewOf(v);
    EXPECT_EQ(m.connectors, (std::array{connectorLook::idle, connectorLook::lit, connectorLook::idle}));

    // Drifted rules fail at Claude's end of the route alone.
    v.lastDesktop.Active = true;
    v.lastDesktop.Drift = true;
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, {});
    m = overviewOf(v);
    EXPECT_EQ(m.failedNode, 3);
    EXPECT_EQ(m.connectors, (std::array{connectorLook::lit, connectorLook::lit, connectorLook::failed}));
}

// A failed deployment marks the hop its stage is at: the core check this machine, the exit
// check the relay or the exit by the check's cause, the apply Claude; a refused profile none.
TEST(StudioOverview, FailedDeploymentMarksOnlyItsHop) {
    struct Case {
        const char* step;
        bool relay;
        std::string cause;
        int node;
        std::array<connectorLook, 3> connectors;
        std::string name;
    } cases[] = {
        {"environment", false, "", 0, {connectorLook::idle, connectorLook::idle, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：内核核对；出错的一段：本机"},
        {"inspect", true, "", 0, {connectorLook::idle, connectorLook::idle, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：内核核对；出错的一段：本机"},
        {"verify", false, "exit handshake failed: auth", 2, {connectorLook::idle, connectorLook::failed, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：出口核验；出错的一段：固定出口"},
        {"verify", false, "cannot connect to upstream proxy", 2,
         {connectorLook::idle, connectorLook::failed, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：出口核验；出错的一段：固定出口"},
        {"verify", true, "cannot connect to upstream proxy", 1,
         {connectorLook::failed, connectorLook::idle, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：出口核验；出错的一段：中继"},
        {"verify", true, "relay handshake failed: refused", 1, {connectorLook::failed, connectorLook::idle, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：出口核验；出错的一段：中继"},
        {"verify", true, "the exit was seen as 203.0.113.9 in US, expected 198.51.100.9 in US", 2,
         {connectorLook::idle, connectorLook::failed, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：出口核验；出错的一段：固定出口"},
        {"apply", false, "", 3, {connectorLook::idle, connectorLook::idle, connectorLook::failed},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：应用分流；出错的一段：Claude"},
        {"profile", false, "", -1, {connectorLook::idle, connectorLook::idle, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核；未通过的步骤：载入配置"},
        {"cancelled", false, "", -1, {connectorLook::idle, connectorLook::idle, connectorLook::idle},
         "路由控制台：部署未完成，未找到内核"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.cause);
        studioView v;
        v.relayEnabled = c.relay;
        v.lastGuard.Configured = true;
        if (!c.cause.empty()) v.lastGuard.LastCheck.emplace().Cause = c.cause;
        v.state = deriveStudioState(v.lastGuard, {}, {}, {"failed", c.step, "未找到内核", {}, 0});
        const overviewModel m = overviewOf(v);
        EXPECT_EQ(m.failedNode, c.node);
        EXPECT_EQ(m.connectors, c.connectors);
        EXPECT_EQ(overviewName(v), c.name);
    }
    // A state without a failure marks no hop.
    studioView v;
    v.state = deriveStudioState({}, {}, {}, {});
    EXPECT_EQ(overviewOf(v).failedNode, -1);
    EXPECT_EQ(overviewName(v), "路由控制台：未配置，填写出口或导入配置后一键部署");
}

TEST(StudioOverview, KeyValueStripOfEachMode) {
    using Cells = std::array<std::pair<std::string, std::string>, 4>;
    studioView v;
    EXPECT_EQ(overviewOf(v).cells, (Cells{{{"TUN", "—"}, {"内核", "—"}, {"DNS", "未限定"}, {"延迟", "—"}}}));
    v = checkedExit();
    v.lastDesktop.CheckedAt = Time::fromUnix(1765800000);
    v.lastDesktop.TUNEnabled = true;
    v.lastDesktop.CoreMode = "rule";
    v.lastDesktop.DNSProtected = true;
    EXPECT_EQ(overviewOf(v).cells, (Cells{{{"TUN", "ON"}, {"内核", "RULE"}, {"DNS", "限定 DoH"}, {"延迟", "182 ms"}}}));
    // An empty core mode and a negative latency both show a dash, not a blank or "-1 ms".
    v.lastDesktop.CoreMode.clear();
    v.lastGuard.LastCheck->LatencyMS = -1;
    EXPECT_EQ(overviewOf(v).cells[1].second, "—");
    EXPECT_EQ(overviewOf(v).cells[3].second, "—");

    // This mode swaps the first three cells, while latency still comes from the guard's check,
    // which is -1 by now.
    v.claudeOnlyMode = true;
    v.lastClaudeOnly.Browser = true;
    EXPECT_EQ(overviewOf(v).cells, (Cells{{{"网页", "ON"}, {"Code", "OFF"}, {"DNS", "出口解析"}, {"延迟", "—"}}}));
    EXPECT_EQ(overviewOf(v).hint, "其他网站和软件保持原样");
    EXPECT_EQ(overviewOf(v).nodes[3].subtitle, "网页 · 桌面 · Code");
    // A known host count replaces the list of targets in the last node.
    v.lastClaudeOnly.Hosts = 12;
    EXPECT_EQ(overviewOf(v).nodes[3].subtitle, "专用模式 · 12 个域名");
}

TEST(StudioOverview, FlowSteps) {
    // The accessible name joins the three steps with "；", so a screen reader gets them as one
    // sentence. The flag switches the last step to the browser and Claude Code wording.
    EXPECT_EQ(flowAccessibleName(false),
              "一键部署将依次执行：核对 TUN、规则模式与运行配置；经中继与出口核验预期 IP 和国家；备份原配置，应用限定域名分流");
    EXPECT_EQ(studioFlowSteps(true)[2], "写入浏览器策略和 Claude Code 设置");
}
