// The deployment flows' shared records: the progress the window polls and the set of
// transparent-mode operations the application uses.
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "app/profile.hpp"
#include "desktop/options.hpp"
#include "desktop/status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace vantor::app
