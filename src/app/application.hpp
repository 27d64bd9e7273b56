// The backend record shared by start-up, the control API, the deployment flows and the
// monitor, and the environment check.
#pragma once

#include "app/api_json.hpp"
#include "app/browser.hpp"
#include "app/control_api.hpp"
#include "app/deployment.hpp"
#include "app/httpserver.hpp"
#include "claudeonly/desktopapp.hpp"
#include "claudeonly/manager.hpp"
#include "claudeonly/monitor.hpp"
#include "desktop/discovery.hpp"
#include "desktop/target.hpp"
#include "app/profile.hpp"
#include "app/events.hpp"
#include "app/preferences.hpp"
#include "app/remembered.hpp"
#include "gateway/gateway.hpp"
#include "guard/guard.hpp"
#include "platform/shell.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor::app {

inline constexpr const char* initialMessage = "尚未部署：填写出口和可选中继，点击一键部署。";
// One mode at a time: a deployment of one is refused while the other is applied.
inline constexpr std::string_view transparentStillApplied =
    "透明模式仍已应用或待恢复。请先恢复透明模式，再启用 Claude 专用模式。";
inline constexpr std::string_view claudeOnlyStillApplied =
    "Claude 专用模式仍启用。请先恢复 Claude 专用模式，再部署透明模式。";

// Answered when transparent mode keeps the gateway from opening (api/test and the
// Claude-only deployment make the same check).
// Said when the program deployed transparent mode again after the proxy software's regeneration.
inline constexpr std::string_view reappliedText = "Clash Verge 重新生成了配置，已自动重新接入。";
inline constexpr std::string_view desktopGateClosed = "桌面规则已变化或未完成恢复。通道保持锁定，请检查桌面接入。";

// The backend record: what the control API, the deployment flows and the monitor share.
class application {
public:
    application(std::shared_ptr<gateway::Gateway> gateway, std::unique_ptr<guard::Service> guard, std::string token,
                std::string host, std::string baseDir);

    // The control API (control_api.hpp).
    void ServeHTTP(const ScopePtr& scope, const httpRequest& request, httpResponse& response) {
        api_.serve(scope, request, response);
    }
    bool Screen(const httpRequest& head, httpResponse& response) const { return api_.screen(head, response); }
    static void Decorate(httpResponse& response) { controlApi::decorate(response); }

    // One state-changing operation at a time: every POST route and each monitor pass hold
    // it across the guard, gateway and manager calls they make.
    [[nodiscard]] std::unique_lock<std::mutex> lockAction() { return std::unique_lock(action_); }

    // The connection profile in memory (under the action lock).
    Result<void> configure(const connectionProfile& profile);
    const std::optional<connectionProfile>& profile() const { return profile_; }
    void dropProfile() { profile_.reset(); }
    void statusMessage(std::string text);
    // The profile kept on this machine when the user asks for it; set once before the
    // control server starts. None: nothing is remembered.
    void setRemembered(std::shared_ptr<rememberedProfile> remembered) { remembered_ = std::move(remembered); }
    rememberedProfile* remembered() const { return remembered_.get(); }
    // The user's choices; set once before the control server starts (default: in memory).
    void setPreferences(std::shared_ptr<preferences> p) { prefs_ = std::move(p); }
    preferences& prefs() const { return *prefs_; }
    // Whether a deployment the proxy software ended is put back: the user's choice, which
    // defaults to whether a profile is remembered.
    bool reapplyChosen() const { return prefs_->autoReapply(remembered_ && remembered_->state().Enabled); }
    preferencesState preferencesNow() const;
    // What listeners (the tray) hear when the status changes; set once before the guard
    // runs its first check (default: the application's own, heard by nobody yet).
    void setChanges(std::shared_ptr<changeFeed> feed) { changes_ = std::move(feed); }
    changeFeed& changes() const { return *changes_; }
    // At start: the remembered profile installed in the guard, which stays locked until a
    // verification; a file that does not open is reported once in the status message.
    void restoreRemembered();
    // After a verification that matched (under the action lock): keeps the profile when
    // the user asked for it. What to tell the user when it could not be kept (also in the
    // remembered state); empty otherwise.
    std::string rememberVerified();
    // The user's "check the exit" (under the action lock): with transparent mode clean, a
    // verification; on a match the gateway opens and a remembered profile is kept.
    struct exitVerification {
        enum class outcome { notConfigured, desktopLocked, failed, matched };
        outcome result = outcome::notConfigured;
        guard::Check check;
        std::string unsaved;  // why a remembered profile could not be kept
        bool told = false;    // the user was already told why (a regeneration met on the way)
    };
    exitVerification verifyExit(const ScopePtr& scope);
    json::Value snapshot() const;
    json::Value report() const;

    // The current or last deployment of either mode.
    deploymentProgress& deployments() { return deployment_; }
    void cancelDeployment() { deployment_.cancel(); }
    // Publishes the deployment's progress; Reconnected is left as it is.
    void progress(std::string state, std::string step, std::string message);
    deploymentState deploymentStatus() const { return deployment_.current(); }

    // The transparent-mode manager; until one is set its status is the zero record.
    void setDesktopManager(std::shared_ptr<desktopManager> manager) { desktop_ = std::move(manager); }
    desktopManager* transparentManager() const { return desktop_.get(); }
    desktop::Status desktopStatus() const;
    // The options of the last successful transparent operation (under the action lock).
    const desktop::Options& desktopOptions() const { return desktopOptions_; }
    void setDesktopOptions(desktop::Options options) { desktopOptions_ = std::move(options); }
    // What transparent mode's checks look at: the last operation's options, else (after a
    // restart) the recorded target with its controller's secret read from its file again.
    Result<desktop::Options> desktopTarget() const;
    // Whether transparent mode allows opening the gateway; stops the guard when it does not.
    bool checkDesktopBeforeUnlock(const ScopePtr& scope) { return desktopGate(scope) == gate::open; }
    // How the core's files and pipes are found (replaced in tests).
    void setDiscovery(desktop::Discovery discover) { discover_ = std::move(discover); }
    const desktop::Discovery& discovery() const { return discover_; }
    // Every interval until `done`: while transparent mode is active, locks the gateway when
    // the deployment no longer inspects clean. Runs on its own thread; takes the action lock.
    void monitorDesktop(std::chrono::milliseconds interval = std::chrono::seconds(30));
    // One of the monitor's passes; never asks for the user's consent (a prompt nobody asked for).
    void monitorPass();
    // options with the gateway's port and our own executable's name filled in.
    desktop::Options localOptions(desktop::Options options) const;

    // How api/open hands an address to the default browser (replaced in tests).
    using Opener = std::function<Result<void>(const std::string& address)>;
    void setOpener(Opener opener) { opener_ = std::move(opener); }
    const Opener& opener() const { return opener_; }
    // The Claude-only mode manager; set once before the control server starts.
    void setClaudeOnlyManager(std::shared_ptr<claudeonly::Manager> manager) { claudeOnly_ = std::move(manager); }
    claudeonly::Manager* claudeOnlyManager() const { return claudeOnly_.get(); }
    claudeonly::ModeStatus claudeOnlyStatus() const;
    // Re-synchronises Claude-only mode with the system proxy where no consent is needed, and
    // otherwise leaves the mode marked for the user's update; the monitor calls it under the
    // action lock.
    void syncClaudeOnly();
    // How the desktop client is started and the machine is read (replaced in tests).
    using DesktopLauncher = std::function<Result<void>(const claudeonly::DesktopPlan& plan)>;
    void setDesktopLauncher(DesktopLauncher launcher) { launchDesktop_ = std::move(launcher); }
    Result<void> launchDesktop(const claudeonly::DesktopPlan& plan) const;
    void setSystemView(claudeonly::SystemView view) { systemView_ = std::move(view); }
    // The Claude processes' connections through the current gateway.
    Result<claudeonly::Report> claudeSnapshot() const;

    // How api/browser starts the dedicated browser (replaced in tests).
    using BrowserLauncher = std::function<Result<void>(std::string_view choice, std::string_view gatewayAddress,
                                                       const std::string& dataDir)>;
    void setBrowserLauncher(BrowserLauncher launcher) { browserLauncher_ = std::move(launcher); }
    const BrowserLauncher& browserLauncher() const { return browserLauncher_; }

    // `done`: closed once, by whichever comes first (quit request, window end, server failure).
    void quit();
    bool isDone() const;
    void waitDone() const;
    bool waitDoneFor(std::chrono::milliseconds timeout) const;

    gateway::Gateway& gateway() { return *gateway_; }
    guard::Service& guard() { return *guard_; }
    const std::string& token() const { return api_.token(); }
    const std::string& host() const { return api_.host(); }
    const std::string& baseDir() const { return baseDir_; }

private:
    // Lock order: the action lock first; then at most one of the deployment's, messageMu_ and
    // doneMu_, each held only for a short copy or update and never around a call into the
    // guard, the gateway or a manager. The guard takes its lock before the gateway's; the
    // managers take their own locks inside their operations.
    // What transparent mode says of opening the gateway: it may; the proxy software ended the
    // deployment (regenerated its file, nothing of ours left); or it may not for another reason.
    enum class gate { open, regenerated, locked };
    gate desktopGate(const ScopePtr& scope);
    // After the proxy software ended the deployment: deploys again when mayDeploy, the user
    // chose so and a profile is loaded, else says the deployment is lost. True when it is back.
    bool afterRegeneration(bool mayDeploy);

    std::mutex action_;
    std::optional<connectionProfile> profile_;  // under action_
    desktop::Options desktopOptions_;           // under action_

    mutable std::mutex messageMu_;
    std::string message_ = initialMessage;

    mutable std::mutex doneMu_;
    mutable std::condition_variable doneCv_;
    bool done_ = false;

    deploymentProgress deployment_;

    // Set before the control server starts, read-only afterwards.
    std::shared_ptr<gateway::Gateway> gateway_;
    std::unique_ptr<guard::Service> guard_;
    std::shared_ptr<desktopManager> desktop_;
    desktop::Discovery discover_ = desktop::Discover;
    std::shared_ptr<claudeonly::Manager> claudeOnly_;
    std::shared_ptr<rememberedProfile> remembered_;
    std::shared_ptr<preferences> prefs_ = std::make_shared<preferences>();
    std::shared_ptr<changeFeed> changes_ = std::make_shared<changeFeed>();
    DesktopLauncher launchDesktop_;
    claudeonly::SystemView systemView_ = claudeonly::systemView();
    Opener opener_ = platform::openControl;
    BrowserLauncher browserLauncher_ = [](std::string_view choice, std::string_view address, const std::string& dir) {
        return launchBrowser(choice, address, dir);
    };
    const std::string baseDir_;
    controlApi api_;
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

}  // namespace vantor::app
