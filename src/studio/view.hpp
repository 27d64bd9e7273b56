// What the status drawings show, worked out apart from drawing: the window's view of the
// backend, the texts, marks and lights of the route console, the deployment steps and
// the activity bar's tone.
#pragma once

#include "studio/state.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace vantor::studio {

// What the last feedback is: a note, an action under way, an action done, or one that failed.
enum class feedbackTone : int { note, working, done, failure };

// What the drawings read from the window.
struct studioView {
    studioState state = deriveStudioState({}, {}, {}, {});
    guard::Status lastGuard;
    desktop::Status lastDesktop;
    studioClaudeOnly lastClaudeOnly;
    std::string gatewayAddr;
    bool busy = false;
    std::string progress;
    std::string feedback;
    feedbackTone feedbackKind = feedbackTone::note;
    std::string next;  // after a failure: what to do next
    bool relayEnabled = false;    // the relay check box
    bool claudeOnlyMode = false;  // the Claude-only radio button
};

// The three steps of a deployment in the chosen mode.
std::array<std::string, 3> studioFlowSteps(bool claudeOnlyMode);
// "一键部署将依次执行：" and the steps joined with "；".
std::string flowAccessibleName(bool claudeOnlyMode);
// Left column width of the route console for a width.
int overviewColumn(int width);

// The activity bar: one state (its dot and bold word), one message, and after a failure
// what to do next. A running action or deployment speaks first, then the last feedback.
struct activityLine {
    studioTone tone = studioTone::neutral;
    std::string label;  // 准备就绪, 正在处理, 已完成, 未完成, or a failed state's title
    std::string message;
    std::string next;
    friend bool operator==(const activityLine&, const activityLine&) = default;
};
activityLine activityOf(const studioView& v);
// "label：message", then a space and the next step; the bar's accessible name.
std::string activityText(const activityLine& a);
// The status note in at most two lines of a width (device-independent pixels) at a point
// size, broken where the estimate says the text no longer fits, after a comma where one is near.
std::vector<std::string> noteLines(const std::string& note, int width, double points);
// The last check's "IP · country", or empty when no check has seen an IP.
std::string lastExitText(const studioView& v);

// The route console's content.
enum class connectorLook : int { idle, lit, failed };  // dashed, solid, dashed red
struct overviewNode {
    std::string title, subtitle;
    bool lit = false;
    std::string icon;
};
struct overviewModel {
    std::string hint;  // the right-aligned header text
    std::array<overviewNode, 4> nodes;
    std::array<connectorLook, 3> connectors{};
    int failedNode = -1;  // the hop a failure is at, drawn in the failure colours; -1 none
    std::array<std::pair<std::string, std::string>, 4> cells;  // the key/value strip
};
overviewModel overviewOf(const studioView& v);
// The route console's accessible name: the state, the failed stage and the failed hop.
std::string overviewName(const studioView& v);

}  // namespace vantor::studio
