// The program: start-up in a fixed order, the headless wait, and the orderly shutdown.
#pragma once

#include "app/application.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vantor::app {

struct startupHooks {
    // Called once the control server is serving (tests drive the backend from here).
    std::function<void(application&)> started;
    // Runs the desktop window on the calling thread until it closes; none: always headless.
    using windowFunc = std::function<Result<void>(application&)>;
    windowFunc window;
    // The name of the per-user claim a windowed run takes (tests use their own).
    std::string instanceName = "Vantor";
};

// Returns the process exit status.
int runProgram(const std::vector<std::string>& args, const startupHooks& hooks = {});

}  // namespace vantor::app
