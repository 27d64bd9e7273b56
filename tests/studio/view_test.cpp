/*
 * Checks how a studioView is turned into what the overview page shows: tone, nodes, connectors,
 * key-value cells and flow steps. Each test fills in view fields, calls overviewOf or a sibling
 * function and compares the result. The model is a snapshot, so it is built again after each
 * change to the view. The view's state is a separate input, which the tests refresh with
 * deriveStudioState when guard or desktop results should show in it.
 */
#include "studio/view.hpp"

#include <gtest/gtest.h>

using namespace vantor;
using namespace vantor::studio;

TEST(StudioActivity, FeedbackAndTones) {
    studioView v;
    EXPECT_EQ(activityTone(v), studioTone::good);
    // The failure prefix has to be at the very start; a leading space defeats it. Busy outranks
    // failed feedback, which outranks the state's own tone.
    v.feedback = "未完成：出口不匹配";
    EXPECT_TRUE(feedbackFailed(v.feedback));
    EXPECT_EQ(activityTone(v), studioTone::failure);  // red even when the state is good
    v.state.Tone = studioTone::good;
    EXPECT_EQ(activityTone(v), studioTone::failure);
    v.busy = true;
    EXPECT_EQ(activityTone(v), studioTone::busy);  // amber while busy
    EXPECT_TRUE(feedbackFailed("未完成"));
    EXPECT_FALSE(feedbackFailed(" 未完成：前面有空格"));
    EXPECT_FALSE(feedbackFailed("已完成：好"));
    // The results fit 34 percent of the width held between 260 and 330: 800 gives 272, and 971
    // gives 330.14, cut to 330.
    EXPECT_EQ(overviewColumn(765), 260);
    EXPECT_EQ(overviewColumn(766), 260);
    EXPECT_EQ(overviewColumn(800), 272);
    EXPECT_EQ(overviewColumn(971), 330);
    EXPECT_EQ(overviewColumn(2000), 330);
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
    // Four nodes have three connectors between them, each joining a node to the next.
    EXPECT_EQ(m.connectors, (std::array{connectorLook::idle, connectorLook::idle, connectorLook::idle}));

    // With no check made yet, the expected address stands in for the verified one and is marked as
    // expected.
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
    // The model takes its failure from v.state, so the state is derived again after the guard and
    // desktop fields are set.
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, {});
    m = overviewOf(v);
    EXPECT_EQ(m.nodes[2].subtitle, "203.0.113.8 · US");
    EXPECT_EQ(m.nodes[3].subtitle, "限定域名 · 42 条规则");
    for (const auto& n : m.nodes) EXPECT_TRUE(n.lit) << n.title;
    EXPECT_EQ(m.connectors, (std::array{connectorLook::lit, connectorLook::lit, connectorLook::lit}));

    // The exit open, no mode: the first and last nodes stay dark.
    v.lastDesktop.Active = false;
    m = overviewOf(v);
    // A connector is lit when both its ends are: with nodes 1 and 2 lit, just the middle one
    // qualifies.
    EXPECT_EQ(m.connectors, (std::array{connectorLook::idle, connectorLook::lit, connectorLook::idle}));

    // A failure dashes every connector red, lit or not.
    v.lastDesktop.Active = true;
    // Drift while the mode is active is what makes the derived state a failure here.
    v.lastDesktop.Drift = true;
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, {});
    m = overviewOf(v);
    EXPECT_TRUE(m.failed);
    EXPECT_EQ(m.connectors, (std::array{connectorLook::failed, connectorLook::failed, connectorLook::failed}));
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
