/*
 * Paints five status panels onto a canvas from a read-only view. Each function first covers its
 * whole rectangle, then lays shapes and text over it from back to front, so a fill moved later
 * would hide what is already drawn. Positions are worked out from width and height on each call
 * and nothing is kept here between calls, so the panels do not depend on one another's order.
 * Helpers on the view supply the wording, tones and route nodes; the code here turns them into
 * colours and coordinates.
 */
#include "studio/drawings_win.hpp"

#include <algorithm>

namespace vantor::studio {

namespace {

// DrawText honours DT_VCENTER only together with DT_SINGLELINE, so the two are kept as one value;
// callers add the horizontal alignment.
constexpr UINT single = DT_VCENTER | DT_SINGLELINE;

}  // namespace

// The view is ignored, so the brand looks the same in every state.
void drawBrand(Canvas& c, int width, int height, const studioView&) {
    studioFill(c, palette::night, 0, 0, width, height, 0);
    studioDrawTile(c, 2, 10, 38);
    studioTextAs(c, faceDisplay, "Vantor", 13, true, palette::brandTitle, DT_LEFT | single, 52, 8, width - 52, 24);
    studioTextAs(c, faceText, "Claude 网络路由控制台", 8, false, palette::brandNote, DT_LEFT | single, 52, 30, width - 52, 18);
}

void drawSideStatus(Canvas& c, int width, int height, const studioView& v) {
    studioFill(c, palette::night, 0, 0, width, height, 0);
    // Fill and outline share one box and corner value, so they must be changed together or the
    // outline leaves the card's edge.
    studioFill(c, palette::nightRaised, 0, 0, width - 1, height - 1, 12);
    studioRoundStroke(c, palette::nightLine, 0, 0, width - 1, height - 1, 12);
    studioFill(c, toneOnDark(v.state.Tone), 16, 19, 8, 8, 8);
    studioTextAs(c, faceText, "当前状态", 8, true, palette::brandNote, DT_LEFT | single, 32, 12, width - 44, 22);
    studioTextAs(c, faceDisplay, v.state.Title, 11, true, palette::brandTitle, DT_LEFT | single, 16, 34, width - 30, 24);
    const std::string exitText = lastExitText(v);
    // An empty exit text is replaced by a "not verified" label, while the gateway address is shown
    // as it stands.
    const std::pair<const char*, std::string> rows[] = {{"出口", exitText.empty() ? "未核验" : exitText},
                                                        {"本机", v.gatewayAddr}};
    int y = 60;
    for (const auto& [label, value] : rows) {
        studioTextAs(c, faceText, label, 8, false, palette::sideLabel, DT_LEFT | single, 16, y, 32, 18);
        studioTextAs(c, faceNumeric, value, 9, false, palette::nightText, DT_LEFT | single, 48, y, width - 62, 18);
        y += 18;
    }
}

void drawOverview(Canvas& c, int width, int height, const studioView& v) {
    studioFill(c, palette::canvas, 0, 0, width, height, 0);
    studioFill(c, palette::consoleCard, 0, 0, width, height, 16);
    // This strip is rounded on all its corners. The square fill below runs from b to width - 24
    // and covers the strip's left half, so the panel ends up rounded only on the right. With width
    // 800 the strip spans 752 to 800 and the square fill stops at 776.
    studioFill(c, palette::consolePanel, width - 48, 0, 48, height, 16);
    const int b = overviewColumn(width), cw = width - b;
    studioFill(c, palette::consolePanel, b, 0, cw - 24, height, 0);

    const studioState& s = v.state;
    studioTextAs(c, faceText, "路由状态", 8, true, palette::consoleLabel, DT_LEFT | single, 24, 14, b - 48, 20);
    // A neutral tone gets the brighter title colour instead of its tone colour; the other tones
    // colour the title themselves.
    const Colour title = s.Tone == studioTone::neutral ? palette::consoleTitle : toneOnDark(s.Tone);
    studioTextAs(c, faceDisplay, s.Title, 15, true, title, DT_LEFT | single, 23, 36, b - 40, 30);
    // A long note takes a second line above the stage bars.
    const auto lines = noteLines(s.Note, b - 42, 9);
    // A single line sits at 66 in a box 20 high. Two lines start at 62 and 78, 16 high each, and
    // so end at 94, just above the bars at 98.
    for (std::size_t i = 0; i < lines.size(); ++i)
        studioTextAs(c, faceText, lines[i], 9, false, palette::consoleNote, DT_LEFT | single | DT_END_ELLIPSIS, 24,
                     lines.size() == 1 ? 66 : 62 + static_cast<int>(i) * 16, b - 42, lines.size() == 1 ? 20 : 16);
    // The 66 is a margin of 24 on both sides plus three gaps of 6. With b = 346 each bar is 70
    // wide, they start at 24, 100, 176 and 252, and the last ends at 322, 24 short of b.
    const int seg = (b - 66) / 4;
    for (int i = 0; i < 4; ++i) {
        const int x = 24 + (seg + 6) * i;
        Colour bar = palette::stagePending, label = palette::stagePendingText;
        // Stages other than done, running or failed keep the pending colours set above.
        switch (s.Stages[static_cast<std::size_t>(i)]) {
        case studioStage::done: bar = palette::mint, label = palette::stageDoneText; break;
        case studioStage::running: bar = label = palette::amberOnDark; break;
        case studioStage::failed: bar = palette::redOnDark, label = palette::stageFailedText; break;
        default: break;
        }
        studioFill(c, bar, x, 98, seg, 3, 3);
        studioTextAs(c, faceText, studioStageLabels[static_cast<std::size_t>(i)], 8, false, label, DT_LEFT | single, x, 106,
                     seg + 6, 18);
    }

    studioTextAs(c, faceText, "路由路径", 8, true, palette::consoleLabel, DT_LEFT | single, b + 28, 14, 120, 20);
    const overviewModel m = overviewOf(v);
    studioTextAs(c, faceText, m.hint, 8, false, palette::consoleHint, DT_RIGHT | single, b + 148, 14, cw - 176, 20);
    // u is the step from one node to the next. The 92 is 31 before the first circle, its own width
    // of 30, and 31 after the last one, so the row is inset equally up to rounding.
    const int u = (cw - 92) / 3;
    for (int i = 0; i < 3; ++i) {
        // Connectors keep 4 clear of the circles at both ends. With u = 120 the first runs from b
        // + 65 to b + 147, between circles ending at b + 61 and starting at b + 151. The dash
        // takes its end position but the fill takes a width, hence u - 38.
        const int x0 = b + u * i + 65, x1 = b + u * (i + 1) + 27;
        switch (m.connectors[static_cast<std::size_t>(i)]) {
        case connectorLook::failed: studioDash(c, palette::redOnDark, x0, 53, x1); break;
        case connectorLook::lit: studioFill(c, palette::mint, x0, 53, u - 38, 2, 0); break;
        default: studioDash(c, palette::connectorIdle, x0, 53, x1); break;
        }
    }
    // Caption width is u - 8, held between 72 and 170: u = 120 gives 112, and from u = 178 on it
    // stays 170.
    const int G = std::max(72, u < 179 ? u - 8 : 170);
    for (int j = 0; j < 4; ++j) {
        const int x = b + u * j;
        const overviewNode& node = m.nodes[static_cast<std::size_t>(j)];
        Colour fill = palette::consolePanel, outline = palette::nodeOutline, icon = palette::nodeIcon;
        if (node.lit) fill = palette::nodeLit, outline = icon = palette::mint;
        // Tested after the lit case so that a failure overrides it. A failedNode outside 0 to 3
        // marks no node.
        if (j == m.failedNode) outline = palette::redOnDark, fill = palette::consolePanel, icon = palette::stageFailedText;
        studioFill(c, fill, x + 31, 39, 30, 30, 30);
        studioRoundStroke(c, outline, x + 31, 39, 30, 30, 30);
        studioIcon(c, node.icon, 16, icon, x + 31, 39, 30, 30);
        int lx;
        UINT align;
        // The end captions line up with the outer edges of their circles and grow inwards, so they
        // stay inside the panel; the middle ones are centred on x + 46, the centre of the circle.
        if (j == 0) {
            lx = x + 30, align = DT_LEFT;
        } else if (j == 3) {
            lx = x + 62 - G, align = DT_RIGHT;
        } else {
            lx = x + 46 - G / 2, align = DT_CENTER;
        }
        studioTextAs(c, faceText, node.title, 9, true, palette::nodeTitle, align | single, lx, 73, G, 18);
        studioTextAs(c, faceNumeric, node.subtitle, 8, false, palette::nodeNote, align | single, lx, 90, G, 16);
    }

    studioFill(c, palette::stripLine, b + 28, 110, cw - 56, 1, 0);
    const int q = (cw - 56) / 4;
    for (int j = 0; j < 4; ++j) {
        const int x = b + q * j;
        const auto& [key, value] = m.cells[static_cast<std::size_t>(j)];
        // The value is placed after the key's estimated width k. With q = 100 and k = 20 the key
        // starts at 28, the value at 56, and its box ends at 122, 6 before the next key.
        const int k = static_cast<int>(studioEstimate(key, 8));
        studioTextAs(c, faceText, key, 8, false, palette::consoleLabel, DT_LEFT | single, x + 28, 116, k + 8, 18);
        studioTextAs(c, faceNumeric, value, 10, false, palette::stripValue, DT_LEFT | single, x + k + 36, 116, q - k - 14, 18);
    }
}

void drawFlow(Canvas& c, int width, int height, const studioView& v) {
    studioFill(c, palette::white, 0, 0, width, height, 0);
    studioFill(c, palette::field, 0, 0, width - 1, height - 1, 10);
    studioRoundStroke(c, palette::line, 0, 0, width - 1, height - 1, 10);
    studioTextAs(c, faceText, "一键部署将依次执行", 8, true, palette::green, DT_LEFT | single, 18, 8, width - 36, 20);
    const auto steps = studioFlowSteps(v.claudeOnlyMode);
    const int w = (width - 36) / 3;
    for (int i = 0; i < 3; ++i) {
        const int x = w * i;
        // The line must be drawn before the label's patch, which hides the part behind the text.
        // It stops 8 short of the next badge, and the last step has none.
        if (i < 2) studioFill(c, palette::line, x + 44, 47, w - 34, 1, 0);
        studioFill(c, palette::greenTint, x + 18, 36, 22, 22, 22);
        studioTextAs(c, faceNumeric, std::to_string(i + 1), 9, false, palette::green, DT_CENTER | single, x + 18, 36, 22, 22);
        // The cap of w - 40 keeps the patch off the next badge: with w = 140, t is at most 100,
        // the patch ends at x + 154 and the badge starts at x + 158.
        const int t = std::min(w - 40, static_cast<int>(studioEstimate(steps[static_cast<std::size_t>(i)], 9)) + 8);
        studioFill(c, palette::field, x + 46, 36, t + 8, 22, 0);
        studioTextAs(c, faceText, steps[static_cast<std::size_t>(i)], 9, false, palette::ink, DT_LEFT | single, x + 48, 36,
                     t + 4, 22);
    }
}

void drawActivity(Canvas& c, int width, int height, const studioView& v) {
    studioFill(c, palette::white, 0, 0, width, height, 0);
    studioFill(c, palette::line, 0, 0, width, 1, 0);
    const activityLine a = activityOf(v);
    const bool failed = a.tone == studioTone::failure;
    const Colour tone = toneOnLight(a.tone);
    studioFill(c, tone, 32, height / 2 - 4, 8, 8, 8);
    // The estimate is given no weight although the label is bold, so it is widened by 7 percent
    // plus 8, up to a third of the bar. An estimate of 60 gives p = 72, which puts the separator
    // at 128 and the message at 142.
    const int p = std::min(static_cast<int>(studioEstimate(a.label, 9) * 1.07 + 8), width / 3);
    studioTextAs(c, faceText, a.label, 9, true, failed ? palette::red : palette::ink, DT_LEFT | single | DT_END_ELLIPSIS, 50,
                 0, p, height);
    studioFill(c, palette::line, p + 56, height / 2 - 7, 1, 14, 0);
    // The message, and after a failure the next step on a line of its own beneath it.
    const int x = p + 70, w = width - p - 100;
    const Colour ink = failed ? palette::red : palette::muted;
    const UINT format = DT_LEFT | single | DT_END_ELLIPSIS;
    // Without a next step the message is centred over the full height.
    if (a.next.empty()) return studioTextAs(c, faceText, a.message, 9, false, ink, format, x, 0, w, height);
    // With height 44 the message box spans 3 to 23 and the next step's 21 to 41; each text is
    // centred in its own box.
    studioTextAs(c, faceText, a.message, 9, false, ink, format, x, 3, w, height / 2 - 2);
    studioTextAs(c, faceText, a.next, 9, false, palette::ink, format, x, height / 2 - 1, w, height / 2 - 2);
}

}  // namespace vantor::studio
