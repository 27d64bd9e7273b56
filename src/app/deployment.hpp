// The deployment flows' shared records and their one sequence: the progress the window
// polls, the request bodies, the transparent-mode operations the application uses, and the
// steps both modes take in the same order (each mode fills in its own stages).
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "app/profile.hpp"
#include "claudeonly/manager.hpp"
#include "desktop/manager.hpp"
#include "desktop/options.hpp"
#include "desktop/status.hpp"
#include "guard/guard.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::app {

// Progress of the current or last deployment of either mode.
struct deploymentState {
    std::string State;  // "running", "ready", "failed"; empty before the first deployment
    std::string Step;
    std::string Message;
    Time UpdatedAt;
    std::int64_t Reconnected = 0;

    template <class V>
    void fields(V& v) {
        v("state", State);
        v("step", Step);
        v("message", Message);
        v("updatedAt", UpdatedAt);
        v("reconnected", Reconnected);
    }
    friend bool operator==(const deploymentState&, const deploymentState&) = default;
};

// The body of a deploy request. Of Target only the core's file, controller and secret are used.
struct deployRequest {
    std::optional<connectionProfile> Profile;  // absent: the loaded profile
    desktop::Options Target;
    bool Reconnect = false;  // close Claude's existing connections after the apply

    template <class V>
    void fields(V& v) {
        v("profile", Profile, json::omitEmpty);
        v("target", Target);
        v("reconnect", Reconnect);
    }
};

// The body of a Claude-only deploy request; the profile's routing preferences are not used.
struct claudeOnlyRequest {
    std::optional<connectionProfile> Profile;
    claudeonly::Settings Settings;

    template <class V>
    void fields(V& v) {
        v("profile", Profile, json::omitEmpty);
        v("settings", Settings);
    }
};

// The transparent-mode manager as the application sees it. Each operation returns the
// state it ended in also when it fails.
class desktopManager {
public:
    virtual ~desktopManager() = default;
    virtual std::pair<desktop::ActionResult, vantor::Result<void>> Apply(const ScopePtr& scope,
                                                                         const desktop::Options& options) = 0;
    virtual std::pair<desktop::Status, vantor::Result<void>> Inspect(const ScopePtr& scope,
                                                                     const desktop::Options& options) = 0;
    virtual std::pair<int, vantor::Result<void>> Reconnect(const ScopePtr& scope, const desktop::Options& options) = 0;
    virtual std::pair<desktop::ActionResult, vantor::Result<void>> Restore(const ScopePtr& scope,
                                                                           const desktop::Options& options) = 0;
    virtual desktop::Status Status() = 0;
};

// The transparent-mode manager behind the application's interface.
std::shared_ptr<desktopManager> desktopManagerFor(std::unique_ptr<desktop::Manager> manager);

// The progress of the current or last deployment and the running one's cancel handle.
// Its lock is held only for a copy or an update, never around a call out.
class deploymentProgress {
public:
    // Ends a run: clears the cancel handle and ends the run's scope.
    using run = std::unique_ptr<deploymentProgress, void (*)(deploymentProgress*)>;
    // Publishes the start of a run (state "running", step "preflight") with scope as its
    // cancel handle; the handle is cleared and the scope ended on every way out.
    [[nodiscard]] run begin(const ScopePtr& scope, std::string message);
    // Cancels the running deployment, if any.
    void cancel();
    // Publishes a new state; Reconnected is left as it is.
    void publish(std::string state, std::string step, std::string message);
    void setReconnected(std::int64_t count);
    deploymentState current() const;

private:
    mutable std::mutex mu_;
    ScopePtr cancel_;
    deploymentState state_;
};

// A step that failed and the text the user reads.
struct stepFailure {
    std::string step;
    std::string message;
};
// A stage's end: nothing when it went through, else the step that failed.
using stageResult = std::optional<stepFailure>;

// How a deployment ended; the control API turns it into an answer.
struct deploymentOutcome {
    bool Complete = false;
    std::string Step;   // the step it failed at, or "complete"
    std::string Error;  // the failure's text
    json::Value Status; // the mode's status at the end (read after the guard stopped)
    // On success, the mode's own members of the answer.
    std::vector<std::pair<std::string, json::Value>> Members;
};

class application;

// One mode's part in the shared sequence. Its stages run in this order, between the
// sequence's own steps: preflight, (profile), prepare, (configure), beforeVerify,
// (verify, cancelled), apply, (still allowed), finish, (complete).
class deploymentMode {
public:
    // The texts the shared steps publish for this mode.
    struct texts {
        std::string start;              // with step "preflight"
        std::string verifyFailed;       // the exit did not verify
        std::string stoppedBeforeApply; // stopped after the verification, before any change
        std::string lockedDuringApply;  // the exit was locked while the changes were made
        std::string complete;           // with state "ready"
        std::string statusLine;         // the status line after success
    };

    virtual ~deploymentMode() = default;
    virtual const texts& words() const = 0;
    // A refusal while this mode or the other one is applied.
    virtual std::optional<std::string> preflight() = 0;
    // Reads what the changes will meet; changes nothing.
    virtual stageResult prepare(const ScopePtr& scope, const connectionProfile& profile) = 0;
    // A last check with the profile installed, before the exit may open.
    virtual stageResult beforeVerify(const ScopePtr&) { return {}; }
    // The changes; a stop noticed here ends the run as cancelled.
    virtual stageResult apply(const ScopePtr& scope) = 0;
    // What follows once the exit is known to be still open.
    virtual stageResult finish(const ScopePtr&) { return {}; }
    // The mode's status now.
    virtual json::Value status() const = 0;
    // Fills in the success answer's members; the check is the verification's.
    virtual void complete(deploymentOutcome& outcome, const guard::Check& check) = 0;
};

// Runs one deployment of mode under a 75-second scope derived from the request's. The profile
// is the request's, else the loaded one. Any failure stops the guard, which locks the gateway.
deploymentOutcome runDeployment(application& app, const ScopePtr& requestScope, deploymentMode& mode,
                                const std::optional<connectionProfile>& requested);

}  // namespace vantor::app
