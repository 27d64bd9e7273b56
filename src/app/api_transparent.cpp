// The control API's transparent-mode routes: the deployment, the direct apply, inspect and
// restore, the connection refresh and the reconnect.
#include "app/api_json.hpp"
#include "app/api_routes.hpp"
#include "app/application.hpp"
#include "app/transparent_flow.hpp"
#include "desktop/target.hpp"

namespace vantor::app {

namespace {

// Failures carry the manager's status beside the text, so the page can show the state the failed
// step left.
json::Value errorWithStatus(std::string text, const desktop::Status& status) {
    return sortedObject({{"error", std::move(text)}, {"status", json::toValue(status)}});
}

enum class directAction { apply, inspect, restore };

// Shared path of the three direct routes: decode the options, complete them, run one manager
// operation, lock the gateway if its status asks for that, and remember the options only on
// success.
void desktopAction(const apiCall& c, directAction action) {
    application& app = c.app;
    desktop::Options options;
    if (!decodeBody(c.request, options)) return jsonResponse(c.response, 400, errorBody("桌面接入参数不正确。"));
    // Overwrites the port and the process name, so values for them in the request have no effect.
    options = app.localOptions(std::move(options));
    // A restore must reach the core that was deployed to, so blanks are filled from the recorded
    // status. URL and pipe are filled as a pair, only when both are blank: a request naming just a
    // pipe keeps it and does not gain the recorded URL.
    if (action == directAction::restore) {
        const auto status = app.desktopStatus();
        if (options.ConfigPath.empty()) options.ConfigPath = status.ConfigPath;
        if (options.ControllerURL.empty() && options.PipePath.empty()) {
            options.ControllerURL = status.ControllerURL;
            options.PipePath = status.PipePath;
        }
    }
    // options is moved from here and must not be read again until completed is assigned back.
    auto [completed, autoErr] = desktop::AutoOptions(std::move(options), app.discovery());
    if (!autoErr) return jsonResponse(c.response, 409, errorBody(autoErr.error().message()));
    options = std::move(completed);

    desktopManager& manager = *app.transparentManager();
    desktop::ActionResult result;
    Result<void> r;
    switch (action) {
    case directAction::apply:
        // Rules are applied only behind a verified exit; otherwise traffic would be steered into a
        // locked gateway.
        if (!app.guard().Status().ClientsAllowed) {
            return jsonResponse(c.response, 409, errorBody("请先验证固定出口，再接入桌面版。"));
        }
        std::tie(result, r) = manager.Apply(c.scope, options);
        break;
    case directAction::inspect:
        // Inspect yields only a status, so the other fields of result keep their defaults.
        std::tie(result.Status, r) = manager.Inspect(c.scope, options);
        break;
    case directAction::restore:
        // The gateway closes before the rules are removed and stays closed whether or not Restore
        // succeeds.
        app.guard().Stop();
        std::tie(result, r) = manager.Restore(c.scope, options);
        break;
    }
    // Tested before the error, so an operation that failed can still lock the gateway.
    if (result.Status.RequireGatewayLock) app.guard().Stop();
    if (!r) return jsonResponse(c.response, 409, errorWithStatus(r.error().message(), result.Status));
    // The paths the manager reports replace the requested ones; traffic, reconnect and the
    // monitor's check use them from now on.
    options.ConfigPath = result.Status.ConfigPath;
    options.ControllerURL = result.Status.ControllerURL;
    options.PipePath = result.Status.PipePath;
    app.setDesktopOptions(options);
    jsonResponse(c.response, 200, json::toValue(result));
}

}  // namespace

namespace routes {

void deploy(const apiCall& c) {
    deployRequest request;
    if (!decodeBody(c.request, request)) return jsonResponse(c.response, 400, errorBody("部署参数格式错误。"));
    answerDeployment(c, transparentDeployment(c.app, request).run(c.scope), "status");
}

void desktopApply(const apiCall& c) { desktopAction(c, directAction::apply); }
void desktopInspect(const apiCall& c) { desktopAction(c, directAction::inspect); }
void desktopRestore(const apiCall& c) { desktopAction(c, directAction::restore); }

void traffic(const apiCall& c) {
    application& app = c.app;
    auto target = app.desktopTarget();
    if (!target) return jsonResponse(c.response, 409, errorBody(target.error().message()));
    const desktop::Options& options = *target;
    auto [status, r] = app.transparentManager()->Inspect(c.scope, options);
    if (!r || status.RequireGatewayLock) app.guard().Stop();
    if (!r) return jsonResponse(c.response, 409, errorWithStatus(r.error().message(), status));
    app.setDesktopOptions(options);
    jsonResponse(c.response, 200, sortedObject({{"status", json::toValue(status)}}));
}

// Uses the remembered options as they are, without discovery. A failure locks the gateway only if
// the manager's status calls for it, unlike in traffic, where any failed inspection does.
void reconnect(const apiCall& c) {
    auto [count, r] = c.app.transparentManager()->Reconnect(c.scope, c.app.desktopOptions());
    if (!r) {
        if (c.app.desktopStatus().RequireGatewayLock) c.app.guard().Stop();
        return jsonResponse(c.response, 409, errorBody(r.error().message()));
    }
    jsonResponse(c.response, 200, sortedObject({{"count", count}, {"message", "已重连识别到的受保护连接。"}}));
}

}  // namespace routes

}  // namespace vantor::app
