#include "studio/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vantor;
using namespace vantor::studio;

namespace {

// Holds the four records with their defaults, so a test names only the fields that matter to it.
struct Inputs {
    guard::Status g;
    desktop::Status d;
    studioClaudeOnly c;
    app::deploymentState dep;

    studioState derive() const { return deriveStudioState(g, d, c, dep); }
};

// Tones and stage marks written as their numbers: tones 0 neutral to 4 failure, marks 0
// pending, 1 done, 2 running, 3 failed.
using Stages = std::array<int, 4>;

// Converts the marks to plain numbers so that a whole row can be compared and printed at once.
Stages marks(const studioState& s) {
    Stages out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<int>(s.Stages[i]);
    return out;
}

struct Want {
    std::string Key, Title, Note;
    int Tone;
    Stages stageMarks;
};

// EXPECT rather than ASSERT lets one bad case report all its differing fields, and what tells the
// cases of a loop apart.
void expectState(const studioState& got, const Want& want, const std::string& what) {
    EXPECT_EQ(got.Key, want.Key) << what;
    EXPECT_EQ(got.Title, want.Title) << what;
    EXPECT_EQ(got.Note, want.Note) << what;
    EXPECT_EQ(static_cast<int>(got.Tone), want.Tone) << what;
    EXPECT_EQ(marks(got), want.stageMarks) << what;
}

}  // namespace

TEST(StudioState, EmptyInputsAreUnconfigured) {
    const studioState s = Inputs{}.derive();
    expectState(s, {"unconfigured", "未配置", "填写出口或导入配置后一键部署", 0, {0, 0, 0, 0}}, "empty");
}

TEST(StudioState, EveryRow) {
    struct Case {
        const char* what;
        std::function<void(Inputs&)> set;
        Want want;
    };
    // Without a deployment step the marks come from the records. In these rows Configured sets the
    // first, TUN with a check time or an active Claude-only record the second, ClientsAllowed the
    // third and an active mode the fourth. Locked Claude-only mode sets only Active, which gives
    // 0, 1, 0, 1.
    const Case cases[] = {
        {"running", [](Inputs& in) { in.dep = {"running", "inspect", "正在核对内核", {}, 0}; },
         {"deploying", "正在部署", "正在核对内核", 2, {1, 2, 0, 0}}},
        {"running without message",
         [](Inputs& in) {
             in.dep.State = "running";
             in.dep.Step = "preflight";
         },
         {"deploying", "正在部署", "正在执行部署步骤", 2, {2, 0, 0, 0}}},
        {"restore",
         [](Inputs& in) {
             in.g.Configured = true;
             in.d.NeedsRestore = true;
         },
         {"restore", "需要恢复", "接入规则未完成恢复，私有恢复记录已保留", 4, {1, 0, 0, 3}}},
        {"drift", [](Inputs& in) { in.d.Drift = true; },
         {"drift", "漂移 · 失败锁定", "运行规则与记录不一致，本地通道已锁定", 4, {0, 0, 0, 3}}},
        {"require lock", [](Inputs& in) { in.d.RequireGatewayLock = true; },
         {"drift", "漂移 · 失败锁定", "运行规则与记录不一致，本地通道已锁定", 4, {0, 0, 0, 3}}},
        {"applied",
         [](Inputs& in) {
             in.g.Configured = in.g.ClientsAllowed = true;
             in.d.Active = in.d.TUNEnabled = true;
             in.d.CheckedAt = Time::fromUnix(1700000000);
         },
         {"applied", "分流已应用", "限定域名经固定出口；其他流量沿用原规则", 1, {1, 1, 1, 1}}},
        {"applied, locked",
         [](Inputs& in) {
             in.g.Configured = true;
             in.d.Active = true;
             in.d.TUNEnabled = true;  // no check time yet: stage 1 stays pending
         },
         {"applied-locked", "分流已应用 · 通道锁定", "规则仍在，出口未放行；可重新核验或恢复", 3, {1, 0, 0, 1}}},
        {"claude-only",
         [](Inputs& in) {
             in.g.Configured = in.g.ClientsAllowed = true;
             in.c.Active = true;
         },
         {"claude-only", "专用模式已启用", "Claude 经固定出口；其他软件不变", 1, {1, 1, 1, 1}}},
        {"claude-only, locked", [](Inputs& in) { in.c.Active = true; },
         {"claude-only-locked", "专用模式 · 通道锁定", "Claude 暂时无法连接；重新部署或恢复", 3, {0, 1, 0, 1}}},
        {"verified",
         [](Inputs& in) {
             in.g.Configured = in.g.ClientsAllowed = true;
             in.d.CheckedAt = Time::fromUnix(1700000000);  // TUN off: stage 1 pending
         },
         {"verified", "出口已验证", "通道已放行，分流规则尚未应用", 1, {1, 0, 1, 0}}},
        {"failed", [](Inputs& in) { in.dep = {"failed", "apply", "配置未接受：bad", {}, 0}; },
         {"failed", "部署未完成", "配置未接受：bad", 4, {1, 1, 1, 3}}},
        {"failed without step or message",
         [](Inputs& in) {
             // With no step there is no stage to mark as failed, so the marks stay as the records
             // give them, and the note falls back to a fixed text.
             in.g.Configured = true;
             in.dep.State = "failed";
         },
         {"failed", "部署未完成", "通道保持锁定", 4, {1, 0, 0, 0}}},
        {"configured",
         [](Inputs& in) {
             in.g.Configured = true;
             // "ready" is neither running nor failed, so the step is ignored and Configured alone
             // decides.
             in.dep.State = "ready";
             in.dep.Step = "complete";
         },
         {"configured", "配置已载入", "通道锁定，等待出口核验", 0, {1, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        Inputs in;
        c.set(in);
        expectState(in.derive(), c.want, c.what);
    }
}

TEST(StudioState, Precedence) {
    // A running deployment wins over rules that need restoring.
    Inputs a;
    a.d.NeedsRestore = a.d.Drift = true;
    a.dep.State = "running";
    a.dep.Step = "apply";
    EXPECT_EQ(a.derive().Key, "deploying");
    EXPECT_EQ(marks(a.derive()), (Stages{1, 1, 1, 2}));  // stages before apply done, apply running
    a.dep.State = "";
    EXPECT_EQ(a.derive().Key, "restore");  // restore wins over drift

    // The guard allowing clients wins over a failed deployment.
    Inputs b;
    b.g.Configured = b.g.ClientsAllowed = true;
    b.dep = {"failed", "verify", "出口不匹配", {}, 0};
    EXPECT_EQ(b.derive().Key, "verified");
    // Only the guard flag changes, so the failed deployment that was hidden before now shows.
    b.g.ClientsAllowed = false;
    EXPECT_EQ(b.derive().Key, "failed");
    EXPECT_EQ(marks(b.derive()), (Stages{1, 1, 3, 0}));

    // Transparent mode wins over Claude-only mode.
    Inputs c;
    c.d.Active = c.c.Active = true;
    EXPECT_EQ(c.derive().Key, "applied-locked");
    EXPECT_EQ(c.derive().Tone, studioTone::locked);
}

TEST(StudioState, StepOverrides) {
    struct Case {
        const char* step;
        Stages running, failed;
    } cases[] = {
        {"preflight", {2, 0, 0, 0}, {3, 0, 0, 0}}, {"profile", {2, 0, 0, 0}, {3, 0, 0, 0}},
        {"environment", {1, 2, 0, 0}, {1, 3, 0, 0}}, {"inspect", {1, 2, 0, 0}, {1, 3, 0, 0}},
        {"verify", {1, 1, 2, 0}, {1, 1, 3, 0}},    {"apply", {1, 1, 1, 2}, {1, 1, 1, 3}},
        {"reconnect", {1, 1, 1, 2}, {1, 1, 1, 3}}, {"complete", {1, 1, 1, 1}, {1, 1, 1, 1}},
        {"", {1, 1, 1, 1}, {1, 1, 1, 1}}, {"cancelled", {1, 1, 1, 1}, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        Inputs in;
        // Base marks all done, so a step without an index leaves them.
        in.g.Configured = in.g.ClientsAllowed = true;
        in.c.Active = true;
        in.d.Active = true;
        in.dep = {"running", c.step, "", {}, 0};
        EXPECT_EQ(marks(in.derive()), c.running) << c.step;
        // A failed deployment only shows when nothing above it in the table matches.
        Inputs f;
        f.g.Configured = true;
        f.dep = {"failed", c.step, "", {}, 0};
        Stages want = c.failed;
        if (std::string(c.step) == "complete" || std::string(c.step) == "cancelled" || std::string(c.step).empty())
            want = {1, 0, 0, 0};
        EXPECT_EQ(marks(f.derive()), want) << c.step;
    }
}

TEST(StudioState, Tones) {
    EXPECT_EQ(toneOnLight(studioTone{1}), hex(0x22A678));
    EXPECT_EQ(toneOnLight(studioTone{2}), hex(0xD69628));
    EXPECT_EQ(toneOnLight(studioTone{3}), hex(0xD69628));
    EXPECT_EQ(toneOnLight(studioTone{4}), hex(0xDC6050));
    EXPECT_EQ(toneOnLight(studioTone{0}), hex(0x96A4A2));
    // A number outside the named tones gets the neutral colour.
    EXPECT_EQ(toneOnLight(studioTone{9}), hex(0x96A4A2));
    EXPECT_EQ(toneOnDark(studioTone{1}), hex(0x5EDCAA));
    EXPECT_EQ(toneOnDark(studioTone{3}), hex(0xF0BA5C));
    EXPECT_EQ(toneOnDark(studioTone{4}), hex(0xEF8A7A));
    EXPECT_EQ(toneOnDark(studioTone{0}), hex(0x8CA8A6));
    // Ties the label order to the marks: index 2 is the stage that "verify" runs in.
    EXPECT_STREQ(studioStageLabels[2], "出口核验");
}
