// Starting the Claude desktop client through the gateway, and the firewall scripts that can
// hold it to loopback as a fallback. This program never changes the firewall itself.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::claudeonly {

struct DesktopPlan {
    std::string Command;
    std::vector<std::string> Args;
    std::vector<std::string> Env;  // NAME=value entries added to our environment
    std::vector<std::string> Notes;

    template <class V>
    void fields(V& v) {
        v("command", Command);
        v("args", Args);
        v("env", Env);
        v("notes", Notes);
    }
    friend bool operator==(const DesktopPlan&, const DesktopPlan&) = default;
};

// The plan for the gateway at gatewayAddress; localAppData is where the store app's
// execution alias lives (empty: %LOCALAPPDATA%).
std::pair<DesktopPlan, Result<void>> DesktopLaunchPlan(std::string_view gatewayAddress, std::string localAppData = "");

// base followed by the plan's entries, a plan entry replacing a base entry of the same name
// (names compared without regard to case, as Windows does).
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base, const std::vector<std::string>& plan);

using Starter = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& environment)>;
Result<void> LaunchDesktop(const DesktopPlan& plan);
Result<void> LaunchDesktop(const DesktopPlan& plan, const Starter& start);

// The store client's Claude.exe, found through its package's install folder (Windows
// PowerShell, started by powerShellPath, asks for it); empty when it is not installed or
// cannot be asked.
std::vector<std::string> DesktopExecutables();
// The same with run in place of platform::runForOutput (tests).
using OutputRunner =
    std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& args, int timeoutMs)>;
std::vector<std::string> DesktopExecutables(const OutputRunner& run);
// The same from PowerShell's answer (tests).
std::vector<std::string> desktopExecutablesFrom(const Result<std::string>& installLocation);
// Windows PowerShell's full path in the system folder
// (<system folder>\WindowsPowerShell\v1.0\powershell.exe); an error where there is none.
Result<std::string> powerShellPath();

// netsh commands (netsh named by its full path, %SystemRoot%\System32\netsh.exe) that add
// and remove the rules; programs is sorted in place.
std::pair<std::pair<std::vector<std::string>, std::vector<std::string>>, Result<void>> FirewallCommands(
    std::vector<std::string>& programs, const std::vector<std::int64_t>& ports, std::int64_t gatewayPort);
// "firewall-apply.cmd" and "firewall-remove.cmd" contents: delayed expansion off, the UTF-8
// code page (chcp by its full path), the commands, then a pause.
std::pair<std::pair<std::string, std::string>, Result<void>> FirewallFiles(std::vector<std::string>& programs,
                                                                           const std::vector<std::int64_t>& ports,
                                                                           std::int64_t gatewayPort);

}  // namespace vantor::claudeonly
