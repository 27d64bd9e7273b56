// The program: start-up in a fixed order, the headless wait, and the orderly shutdown.
#pragma once

#include "app/application.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vantor::app {

// How the window starts.
struct windowStart {
    // Started with Windows: the window stays hidden in the tray until the user opens it.
    bool hidden = false;
};

struct startupHooks {
    // Called once the control server is serving (tests drive the backend from here).
    std::function<void(application&)> started;
    // Runs the desktop window on the calling thread until it closes; none: always headless.
    using windowFunc = std::function<Result<void>(application&, const windowStart&)>;
    windowFunc window;
    // The name of the per-user claim a windowed run takes (tests use their own).
    std::string instanceName = "Vantor";
    // How the guard asks what the exit is, given the gateway (tests ask their own trace
    // service); none: the trace service through the gateway.
    std::function<guard::ProbeFunc(const std::shared_ptr<gateway::Gateway>&)> probe;
};

// Returns the process exit status.
int runProgram(const std::vector<std::string>& args, const startupHooks& hooks = {});

}  // namespace vantor::app
