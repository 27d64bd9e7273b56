// The five status drawings: brand, side status card, route console, deployment flow
// strip and activity bar. They read a view of the window's state and change nothing.
#pragma once

#include "studio/state.hpp"
#include "studio/widgets_win.hpp"

#include <array>
#include <string>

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

void drawBrand(Canvas& c, int width, int height, const studioView& v);
void drawSideStatus(Canvas& c, int width, int height, const studioView& v);
void drawOverview(Canvas& c, int width, int height, const studioView& v);
void drawFlow(Canvas& c, int width, int height, const studioView& v);
void drawActivity(Canvas& c, int width, int height, const studioView& v);

}  // namespace vantor::studio
