// The control API's Claude-only routes: the deployment, restore, the update for a changed
// system proxy, the desktop client's launch and the connection report.
#include "app/api_json.hpp"
#include "app/api_routes.hpp"
#include "app/application.hpp"
#include "app/claudeonly_flow.hpp"
#include "claudeonly/desktopapp.hpp"

namespace vantor::app {

namespace routes {

void claudeOnlyDeploy(const apiCall& c) {
    claudeOnlyRequest request;
    // A body that does not decode ends here, before a deployment is built or run.
    if (!decodeBody(c.request, request)) return jsonResponse(c.response, 400, errorBody("部署参数格式错误。"));
    answerDeployment(c, claudeOnlyDeployment(c.app, request).run(c.scope), "claudeOnly");
}

void claudeOnlyRestore(const apiCall& c) {
    // The status in either answer is read after Restore() has returned, so a failed attempt still
    // reports the state it left. Only success replaces the program's status message.
    if (auto r = c.app.claudeOnlyManager()->Restore(); !r) {
        return jsonResponse(c.response, 409,
                            sortedObject({{"error", r.error().message()},
                                          {"claudeOnly", json::toValue(c.app.claudeOnlyStatus())}}));
    }
    c.app.statusMessage("Claude 专用模式已恢复：浏览器策略和 Claude Code 设置已还原。");
    jsonResponse(c.response, 200,
                 sortedObject({{"message", "浏览器策略和 Claude Code 设置已还原。已打开的浏览器请重新启动，以免仍用旧的代理脚本。"},
                               {"claudeOnly", json::toValue(c.app.claudeOnlyStatus())}}));
}

// The user's answer to the mark the monitor leaves: this may ask for consent.
void claudeOnlyUpdate(const apiCall& c) {
    // A failed update answers 409 with the current status and leaves the status message as it was.
    if (auto r = c.app.claudeOnlyManager()->Update(); !r) {
        return jsonResponse(c.response, 409,
                            sortedObject({{"error", r.error().message()},
                                          {"claudeOnly", json::toValue(c.app.claudeOnlyStatus())}}));
    }
    const std::string done = "已更新浏览器策略中其他网站的路线；Claude 仍只走网关。";
    c.app.statusMessage(done);
    jsonResponse(c.response, 200,
                 sortedObject({{"message", done}, {"claudeOnly", json::toValue(c.app.claudeOnlyStatus())}}));
}

void claudeOnlyLaunch(const apiCall& c) {
    application& app = c.app;
    // Both are required: the guard must admit clients and the mode must be active. Otherwise the
    // request ends before any process is looked at.
    if (!app.guard().Status().ClientsAllowed || !app.claudeOnlyStatus().Active) {
        return jsonResponse(c.response, 409, errorBody("请先启用 Claude 专用模式并通过出口核验。"));
    }
    // A failed snapshot does not block the launch; the search for a running client is then simply
    // skipped.
    if (auto report = app.claudeSnapshot()) {
        for (const claudeonly::Proc& p : report->Processes) {
            // Proxied has three states. Without a value the process is passed over; the first one
            // with a value decides the answer. For unset, false, true the result is 409, because
            // the false entry is reached before the true one.
            if (!p.Proxied) continue;
            if (*p.Proxied) return jsonResponse(c.response, 200, messageBody("Claude 桌面客户端已在专用模式下运行。"));
            return jsonResponse(
                c.response, 409,
                errorBody("Claude 正在运行，但不是经网关启动的。请先完全退出 Claude（包括托盘图标），再点击此按钮。"));
        }
    }
    // The plan is built from the gateway's current address and may be used only once planned has
    // been checked.
    auto [plan, planned] = claudeonly::DesktopLaunchPlan(app.gateway().Addr());
    if (!planned) return jsonResponse(c.response, 400, errorBody(planned.error().message()));
    if (auto launched = app.launchDesktop(plan); !launched) {
        return jsonResponse(c.response, 400, errorBody(launched.error().message()));
    }
    jsonResponse(c.response, 200, messageBody("已启动 Claude 桌面客户端。稍后在下方连接监测中核对。"));
}

void claudeOnlyMonitor(const apiCall& c) {
    auto report = c.app.claudeSnapshot();
    // Here a failed snapshot is an error of its own, unlike in claudeOnlyLaunch, which carries on
    // without it.
    if (!report) return jsonResponse(c.response, 409, errorBody(report.error().message()));
    jsonResponse(c.response, 200, json::toValue(*report));
}

}  // namespace routes

}  // namespace vantor::app
