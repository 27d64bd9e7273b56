// The dedicated browser: a Chrome or Edge window of its own whose every request, name
// resolution included, goes through the gateway.
#pragma once

#include "base/error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/discovery.hpp"

namespace vantor::app {

// The body of a dedicated-browser request: "auto", "chrome" or "edge".
struct browserRequest {
    std::string Browser;
    template <class V>
    void fields(V& v) {
        v("browser", Browser);
    }
};

// Program paths to try, in order: "" or "auto" gives every Chrome candidate and then
// every Edge candidate, "chrome" or "edge" only that browser's, anything else none.
// Candidates lie below %PROGRAMFILES%, %PROGRAMFILES(X86)% and %LOCALAPPDATA%, in that
// order; an empty variable is skipped.
std::vector<std::string> browserCandidates(std::string_view choice);

// The same, read from env and joined with sep.
std::vector<std::string> browserCandidates(std::string_view choice, const desktop::EnvironmentLookup& env,
                                           char sep = platform::nativeSeparator);

// The ten command-line switches for a window that uses only the gateway at gatewayAddress
// ("127.0.0.1:18789", "[::1]:18789") with its own profile folder.
std::vector<std::string> browserArgs(std::string_view gatewayAddress, const std::string& profileDir);

// The profile folder below dataDir for a browser kind ("chrome" or "edge") and gateway:
// "<kind>-profile-" and 10 hex digits of the address's SHA-256, so each gateway gets its own.
std::string browserProfileDir(std::string_view kind, std::string_view gatewayAddress, const std::string& dataDir);

// Starts the first installed candidate of choice with browserArgs and returns once it runs.
Result<void> launchBrowser(std::string_view choice, std::string_view gatewayAddress, const std::string& dataDir);

// The same with the environment and the process start given (tests).
using ProcessStarter = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;
Result<void> launchBrowser(std::string_view choice, std::string_view gatewayAddress, const std::string& dataDir,
                           const desktop::EnvironmentLookup& env, const ProcessStarter& start);

}  // namespace vantor::app
