// The backend record shared by start-up, the control API and (later) the deployment
// flows, and the control API's request handler.
#pragma once

#include "app/browser.hpp"
#include "app/deployment.hpp"
#include "app/httpserver.hpp"
#include "claudeonly/desktopapp.hpp"
#include "claudeonly/manager.hpp"
#include "claudeonly/monitor.hpp"
#include "desktop/discovery.hpp"
#include "desktop/target.hpp"
#include "app/profile.hpp"
#include "gateway/gateway.hpp"
#include "guard/guard.hpp"
#include "platform/shell.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantor::app {

inline constexpr const char* initialMessage = "尚未部署：填写出口和可选中继，点击一键部署。";
// One mode at a time: a deployment of one is refused while the other is applied.
inline constexpr std::string_view transparentStillApplied =
    "透明模式仍已应用或待恢复。请先恢复透明模式，再启用 Claude 专用模式。";
inline constexpr std::string_view claudeOnlyStillApplied =
    "Claude 专用模式仍启用。请先恢复 Claude 专用模式，再部署透明模式。";

class application {
public:
    application(std::shared_ptr<gateway::Gateway> gateway, std::unique_ptr<guard::Service> guard, std::string token,
                std::string host, std::string baseDir);

    // The control API: admission, then one route.
    void ServeHTTP(const ScopePtr& scope, const httpRequest& request, httpResponse& response);
    // Admission alone, by the request's head: host, token and route prefix, and for POST
    // the header token, origin and content type. True when it has answered (refused).
    bool Screen(const httpRequest& head, httpResponse& response) const;
    // The security header fields every answer carries.
    static void Decorate(httpResponse& response);

    Result<void> configure(const connectionProfile& profile);
    void statusMessage(std::string text);
    json::Value snapshot() const;

    // Cancels a running deployment, if any.
    void cancelDeployment();
    // Publishes the deployment's progress; Reconnected is left as it is.
    void progress(std::string state, std::string step, std::string message);
    deploymentState deploymentStatus() const;

    // The transparent-mode manager; until one is set its status is the zero record.
    void setDesktopManager(std::shared_ptr<desktopManager> manager) { desktop_ = std::move(manager); }
    desktop::Status desktopStatus() const;
    // Whether transparent mode allows opening the gateway; stops the guard when it does not.
    bool checkDesktopBeforeUnlock(const ScopePtr& scope);
    // How the core's files and pipes are found (replaced in tests).
    void setDiscovery(desktop::Discovery discover) { discover_ = std::move(discover); }
    // Every interval until `done`: while transparent mode is active, locks the gateway when
    // the deployment no longer inspects clean. Runs on its own thread; takes `action_`.
    void monitorDesktop(std::chrono::milliseconds interval = std::chrono::seconds(30));
    // options with the gateway's port and our own executable's name filled in.
    desktop::Options localOptions(desktop::Options options) const;

    // How api/open hands an address to the default browser (replaced in tests).
    using Opener = std::function<Result<void>(const std::string& address)>;
    void setOpener(Opener opener) { opener_ = std::move(opener); }
    // The Claude-only mode manager; set once before the control server starts.
    void setClaudeOnlyManager(std::shared_ptr<claudeonly::Manager> manager) { claudeOnly_ = std::move(manager); }
    claudeonly::ModeStatus claudeOnlyStatus() const;
    // Re-synchronises Claude-only mode with the system proxy; the monitor calls it under `action_`.
    void syncClaudeOnly();
    // How the desktop client is started and the machine is read (replaced in tests).
    using DesktopLauncher = std::function<Result<void>(const claudeonly::DesktopPlan& plan)>;
    void setDesktopLauncher(DesktopLauncher launcher) { launchDesktop_ = std::move(launcher); }
    void setSystemView(claudeonly::SystemView view) { systemView_ = std::move(view); }
    // The Claude processes' connections through the current gateway.
    Result<claudeonly::Report> claudeSnapshot() const;

    // How api/browser starts the dedicated browser (replaced in tests).
    using BrowserLauncher = std::function<Result<void>(std::string_view choice, std::string_view gatewayAddress,
                                                       const std::string& dataDir)>;
    void setBrowserLauncher(BrowserLauncher launcher) { browserLauncher_ = std::move(launcher); }

    // `done`: closed once, by whichever comes first (quit request, window end, server failure).
    void quit();
    bool isDone() const;
    void waitDone() const;
    bool waitDoneFor(std::chrono::milliseconds timeout) const;

    gateway::Gateway& gateway() { return *gateway_; }
    guard::Service& guard() { return *guard_; }
    const std::string& token() const { return token_; }
    const std::string& host() const { return host_; }
    const std::string& baseDir() const { return baseDir_; }

private:
    struct apiCall;
    struct apiRoute;
    // The control API's routes: method, path, whether the guard stops first, what it needs, handler.
    static std::span<const apiRoute> apiRoutes();
    void route(const ScopePtr& scope, const std::string& path, const httpRequest& request, httpResponse& response);
    void apiStop(httpResponse& response);
    void apiQuit(httpResponse& response);
    void apiOpen(httpResponse& response);
    void apiBrowser(const httpRequest& request, httpResponse& response);
    json::Value report() const;
    void apiConfig(const httpRequest& request, httpResponse& response);
    void apiTest(const ScopePtr& scope, httpResponse& response);
    void apiExport(const httpRequest& request, httpResponse& response);
    void apiImport(const httpRequest& request, httpResponse& response);
    // Publishes the start of a deployment (state "running", step "preflight") with scope as
    // its cancel handle; ending the run clears the handle and ends the scope, on every way out.
    using deploymentRun = std::unique_ptr<application, void (*)(application*)>;
    deploymentRun beginDeployment(const ScopePtr& scope, std::string message);
    // The transparent flow and its direct entry points.
    void deploy(const ScopePtr& scope, const httpRequest& request, httpResponse& response);
    void failDeployment(httpResponse& response, const std::string& step, const std::string& message);
    // Stops the guard, publishes the failed step and answers 409 with the error, the
    // deployment and the mode's status (read after the stop) under statusKey.
    void failRun(httpResponse& response, const std::string& step, const std::string& message,
                 const char* statusKey, const std::function<json::Value()>& status);
    void desktopAction(const ScopePtr& scope, const httpRequest& request, httpResponse& response,
                       std::string_view route);
    void refreshConnections(const ScopePtr& scope, httpResponse& response);
    void apiReconnect(const ScopePtr& scope, httpResponse& response);
    // Claude-only mode.
    void deployClaudeOnly(const ScopePtr& scope, const httpRequest& request, httpResponse& response);
    void failClaudeOnly(httpResponse& response, const std::string& step, const std::string& message);
    void restoreClaudeOnly(httpResponse& response);
    void launchClaudeDesktop(httpResponse& response);
    void apiClaudeMonitor(httpResponse& response);

    // Lock order: action_ first; then at most one of deployMu_, messageMu_ and doneMu_, each
    // held only for a short copy or update and never around a call into the guard, the
    // gateway or a manager. The guard takes its lock before the gateway's; the managers take
    // their own locks inside their operations.

    // One state-changing operation at a time: every POST route and each monitor pass, held
    // across the guard, gateway and manager calls they make.
    std::mutex action_;
    std::optional<connectionProfile> profile_;  // under action_
    desktop::Options desktopOptions_;           // under action_: of the last successful transparent operation

    mutable std::mutex messageMu_;
    std::string message_ = initialMessage;

    mutable std::mutex doneMu_;
    mutable std::condition_variable doneCv_;
    bool done_ = false;

    mutable std::mutex deployMu_;  // the running deployment's cancel handle and its published state
    ScopePtr deployCancel_;
    deploymentState deployment_;

    // Set before the control server starts, read-only afterwards.
    std::shared_ptr<gateway::Gateway> gateway_;
    std::unique_ptr<guard::Service> guard_;
    std::shared_ptr<desktopManager> desktop_;
    desktop::Discovery discover_ = desktop::Discover;
    std::shared_ptr<claudeonly::Manager> claudeOnly_;
    DesktopLauncher launchDesktop_;
    claudeonly::SystemView systemView_ = claudeonly::systemView();
    Opener opener_ = platform::openControl;
    BrowserLauncher browserLauncher_ = [](std::string_view choice, std::string_view address, const std::string& dir) {
        return launchBrowser(choice, address, dir);
    };
    const std::string token_;
    const std::string host_;
    const std::string baseDir_;
};

// One row of the environment check.
struct requirement {
    std::string ID;
    std::string Name;
    bool Required = false;
    bool Detected = false;
    std::string URL;
    std::string HelpURL;
    std::string Note;

    template <class V>
    void fields(V& v) {
        v("id", ID);
        v("name", Name);
        v("required", Required);
        v("detected", Detected);
        v("url", URL);
        v("helpURL", HelpURL, json::omitEmpty);
        v("note", Note);
    }
};

// The environment check: what discovery suggests and the software the modes need.
struct environmentCheck {
    desktop::Suggestions Suggestions;
    std::vector<requirement> Requirements;
};
environmentCheck checkEnvironment();
// The same as the control API answers it.
json::Value environment();

// Writes value as JSON plus a line feed with the JSON content type.
void jsonResponse(httpResponse& response, int status, const json::Value& value);
// {"error": text} and {"message": text}, the bodies of most answers.
json::Value errorBody(std::string text);
json::Value messageBody(std::string text);
// Decodes exactly one JSON value of at most 64 KiB into target, refusing unknown keys.
template <class T>
Result<void> decodeBody(const httpRequest& request, T& target) {
    return json::decodeStrict(request.body(), target, 65536);
}
// An ad-hoc object with its keys in ascending byte order.
json::Value sortedObject(std::vector<std::pair<std::string, json::Value>> members);

}  // namespace vantor::app
