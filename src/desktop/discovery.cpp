/*
 * Lists configuration paths where a Mihomo core may keep its file, keeps those that exist, and
 * picks the controller pipes out of the system's pipe names. Discover passes the real environment,
 * home folder and file check to discoverConfigs, then adds what discoverPipes returns. Those
 * lookups arrive as functions, so the path logic itself makes no system calls. Nothing is cached:
 * another call looks at the machine again.
 */
#include "desktop/discovery.hpp"

#include <algorithm>
#include <chrono>

#include "base/encoding.hpp"
#include "platform/pipe.hpp"
#include "platform/environment.hpp"

namespace vantor::desktop {

namespace {

// Clash Verge Rev's application identifier: the name of its folder under %APPDATA%.
constexpr std::string_view appIdentifier = "io.github.clash-verge-rev.clash-verge-rev";
constexpr std::string_view appIdentifierDev = "io.github.clash-verge-rev.clash-verge-rev.dev";

constexpr std::string_view pipePrefix = "verge-mihomo-production-";
// The pipe Clash Verge Rev starts its core with (release and alpha cores alike).
constexpr std::string_view fixedPipeName = "verge-mihomo";
// How long a probe waits for a busy pipe instance to become free.
constexpr std::chrono::milliseconds probeWait{100};

}  // namespace

// An unset APPDATA or an unknown home drops its own group and leaves the other. With both known
// the list has five entries, two under APPDATA and then three under home.
std::vector<std::string> configCandidates(const EnvironmentLookup& env, std::string_view home, char sep) {
    std::vector<std::string> out;
    const std::string appData = env ? env("APPDATA") : std::string();
    if (!appData.empty()) {
        out.push_back(platform::joinPath(appData, {appIdentifier, "clash-verge.yaml"}, sep));
        out.push_back(platform::joinPath(appData, {appIdentifierDev, "clash-verge.yaml"}, sep));
    }
    if (!home.empty()) {
        out.push_back(platform::joinPath(home, {"Library", "Application Support", appIdentifier, "clash-verge.yaml"}, sep));
        out.push_back(platform::joinPath(home, {".config", "clash-verge", "clash-verge.yaml"}, sep));
        out.push_back(platform::joinPath(home, {".config", "mihomo", "config.yaml"}, sep));
    }
    return out;
}

std::vector<std::string> discoverConfigs(const EnvironmentLookup& env, std::string_view home, const FileCheck& exists,
                                         char sep) {
    std::vector<std::string> out;
    for (std::string& path : configCandidates(env, home, sep)) {
        if (exists && exists(path)) out.push_back(std::move(path));
    }
    return out;
}

// Only the enumerated name is lowered, so pipePrefix must stay in lower case.
// "Verge-Mihomo-Production-7" matches; "verge-mihomo-2" does not, being neither the fixed name nor
// as long as the prefix.
bool isControllerPipe(std::string_view name) {
    if (equalFoldASCII(name, fixedPipeName)) return true;
    if (name.size() < pipePrefix.size()) return false;
    for (std::size_t i = 0; i < pipePrefix.size(); ++i) {
        if (lowerASCII(name[i]) != pipePrefix[i]) return false;
    }
    return true;
}

std::vector<std::string> controllerPipePaths(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (isControllerPipe(name)) out.push_back("\\\\.\\pipe\\" + name);
    }
    return out;
}

std::vector<std::string> discoverPipes() {
    auto found = controllerPipePaths(platform::namedPipes());
    if (!found.empty()) return found;
    // Enumeration can fail (it always does under Wine): ask for the fixed name directly.
    std::string fixed = "\\\\.\\pipe\\" + std::string(fixedPipeName);
    // Reached only when no listed name matched, so a successful listing never pays for the probe's
    // wait.
    if (platform::pipeAnswers(fixed, probeWait)) found.push_back(std::move(fixed));
    return found;
}

Suggestions Discover() {
    Suggestions s;
    s.ConfigPaths = discoverConfigs(platform::environmentVariable, platform::homeFolder(), platform::isRegularFile);
    s.PipePaths = discoverPipes();
    // Gives the ascending order Suggestions promises, whatever order the enumeration used.
    std::sort(s.PipePaths.begin(), s.PipePaths.end());
    return s;
}

}  // namespace vantor::desktop
