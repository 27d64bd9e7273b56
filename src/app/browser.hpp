// The dedicated browser: which Chrome or Edge programs may be started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/discovery.hpp"

namespace vantor::app {

// Program paths to try, in order: "" or "auto" gives every Chrome candidate and then
// every Edge candidate, "chrome" or "edge" only that browser's, anything else none.
// Candidates lie below %PROGRAMFILES%, %PROGRAMFILES(X86)% and %LOCALAPPDATA%, in that
// order; an empty variable is skipped.
std::vector<std::string> browserCandidates(std::string_view choice);

// The same, read from env and joined with sep.
std::vector<std::string> browserCandidates(std::string_view choice, const desktop::EnvironmentLookup& env,
                                           char sep = platform::nativeSeparator);

}  // namespace vantor::app
