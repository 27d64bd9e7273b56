// Finding the Mihomo core on this machine: its running configuration files and its
// controller pipes. Nothing here fails; a source that cannot be read adds nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"

namespace vantor::desktop {

// What discovery found, as the control API sends it. Every list is written as a list,
// [] when empty.
struct Suggestions {
    std::vector<std::string> ConfigPaths;  // existing candidate files, in candidate order
    std::vector<std::string> PipePaths;    // controller pipes, ascending byte order
    std::vector<std::string> Controllers;  // always empty: no HTTP address is guessed

    template <class V>
    void fields(V& v) {
        v("configPaths", ConfigPaths);
        v("pipePaths", PipePaths);
        v("controllers", Controllers);
    }
};

Suggestions Discover();

// Named pipes called "verge-mihomo" or whose names start with "verge-mihomo-production-"
// (any case), as "\\.\pipe\<name>" in the enumeration's order. When enumeration finds
// none, the fixed "\\.\pipe\verge-mihomo" is listed if it answers a direct probe.
std::vector<std::string> discoverPipes();

// ---- Pieces of the above, exposed so the path logic can be checked with a fake machine.

// An environment variable's value in UTF-8; empty when it is unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;
// Whether a path (UTF-8) names an existing regular file, links followed.
using FileCheck = std::function<bool(const std::string& path)>;

// The candidate configuration files in the order they are tried; home is empty when unknown.
std::vector<std::string> configCandidates(const EnvironmentLookup& env, std::string_view home,
                                          char sep = platform::nativeSeparator);
// The candidates that pass exists.
std::vector<std::string> discoverConfigs(const EnvironmentLookup& env, std::string_view home, const FileCheck& exists,
                                         char sep = platform::nativeSeparator);

// Whether an enumerated pipe name is a Clash Verge Rev controller pipe.
bool isControllerPipe(std::string_view name);
// The pipe paths for the controller pipes among names, in their order.
std::vector<std::string> controllerPipePaths(const std::vector<std::string>& names);

}  // namespace vantor::desktop
