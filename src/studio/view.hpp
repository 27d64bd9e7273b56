// What the status drawings show, worked out apart from drawing: the window's view of the
// backend, the texts, marks and lights of the route console, the deployment steps and
// the activity bar's tone.
#pragma once

#include "studio/state.hpp"

#include <array>
#include <string>
#include <utility>

namespace vantor::studio {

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
    bool relayEnabled = false;    // the relay check box
    bool claudeOnlyMode = false;  // the Claude-only radio button
};

// The three steps of a deployment in the chosen mode.
std::array<std::string, 3> studioFlowSteps(bool claudeOnlyMode);
// "一键部署将依次执行：" and the steps joined with "；".
std::string flowAccessibleName(bool claudeOnlyMode);
// Left column width of the route console for a width.
int overviewColumn(int width);
// True when a feedback text reports a failure.
bool feedbackFailed(const std::string& feedback);
studioTone activityTone(const studioView& v);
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
    bool failed = false;  // tone 4 draws every node in the failure colours
    std::array<std::pair<std::string, std::string>, 4> cells;  // the key/value strip
};
overviewModel overviewOf(const studioView& v);

}  // namespace vantor::studio
