#include "app/browser.hpp"

#include "platform/environment.hpp"

namespace vantor::app {

std::vector<std::string> browserCandidates(std::string_view choice, const desktop::EnvironmentLookup& env,
                                           char sep) {
    const bool chrome = choice.empty() || choice == "auto" || choice == "chrome";
    const bool edge = choice.empty() || choice == "auto" || choice == "edge";
    std::vector<std::string> bases;
    for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
        std::string value = env ? env(name) : std::string();
        if (!value.empty()) bases.push_back(std::move(value));
    }
    std::vector<std::string> out;
    if (chrome) {
        for (const std::string& base : bases) {
            out.push_back(platform::joinPath(base, {"Google", "Chrome", "Application", "chrome.exe"}, sep));
        }
    }
    if (edge) {
        for (const std::string& base : bases) {
            out.push_back(platform::joinPath(base, {"Microsoft", "Edge", "Application", "msedge.exe"}, sep));
        }
    }
    return out;
}

std::vector<std::string> browserCandidates(std::string_view choice) {
    return browserCandidates(choice, platform::environmentVariable);
}

}  // namespace vantor::app
