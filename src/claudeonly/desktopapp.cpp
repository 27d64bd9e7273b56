#include "claudeonly/desktopapp.hpp"

#include "base/encoding.hpp"
#include "claudeonly/claudecode.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <algorithm>

namespace vantor::claudeonly {

namespace {

// Without a '=' the whole entry is the name. Windows entries such as "=C:=C:\dir" yield an empty
// name, so a named plan entry does not replace them.
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::pair<DesktopPlan, Result<void>> DesktopLaunchPlan(std::string_view gatewayAddress, std::string localAppData) {
    // This applies the gateway's loopback check as well, so a plan never points at a remote proxy.
    auto url = ClaudeCodeProxyURL(gatewayAddress);
    if (!url) return {DesktopPlan{}, fail(url.error())};
    if (localAppData.empty()) localAppData = platform::environmentVariable("LOCALAPPDATA");
    DesktopPlan plan;
    plan.Command = platform::joinPath(localAppData, {"Microsoft", "WindowsApps", "claude-desktop.exe"}, '\\');
    // In Chromium, disable_non_proxied_udp keeps WebRTC from sending UDP that does not pass
    // through the proxy.
    plan.Args = {"--proxy-server=" + *url, "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
    // The NO_PROXY list has the same text as defaultNoProxy in claudecode.hpp but is written out
    // here, so a change there does not reach it.
    plan.Env = {"HTTPS_PROXY=" + *url, "HTTP_PROXY=" + *url, "NO_PROXY=localhost,127.0.0.1,::1"};
    plan.Notes = {
        "Claude 已在运行时，单实例机制会忽略新参数：先完全退出 Claude（含托盘），再由本程序启动。",
        "开机自启和开始菜单启动都不会带这些参数；连接监测会把这种情况标为未接管。",
        "环境变量是否能经执行别名传进商店版应用，需要在测试机上确认；参数部分由 Electron 官方支持。",
        "--force-webrtc-ip-handling-policy 是 Chromium 参数，Electron 是否接受需要实测。",
    };
    return {std::move(plan), {}};
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base, const std::vector<std::string>& plan) {
    std::vector<std::string> out;
    for (const std::string& entry : base) {
        // Matching base entries are dropped and the plan's are appended at the end: base "Path=x",
        // "http_proxy=a" with plan "HTTP_PROXY=b" gives "Path=x", "HTTP_PROXY=b".
        const bool replaced = std::any_of(plan.begin(), plan.end(),
                                          [&](const std::string& p) { return equalFoldASCII(envName(p), envName(entry)); });
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), plan.begin(), plan.end());
    return out;
}

Result<void> LaunchDesktop(const DesktopPlan& plan, const Starter& start) {
    // The execution alias is a reparse point; any existing entry that is not a folder will do.
    if (!platform::isFileEntry(plan.Command)) return fail("未找到 Claude 桌面客户端的启动入口 claude-desktop.exe");
    // The starter's own error is not passed on; the caller gets the fixed message below.
    if (!start(plan.Command, plan.Args, mergeEnvironment(platform::currentEnvironment(), plan.Env))) {
        return fail("Claude 桌面客户端启动失败");
    }
    return {};
}

Result<void> LaunchDesktop(const DesktopPlan& plan) {
    return LaunchDesktop(plan, [](const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& environment) {
        return platform::startProcess(program, args, environment);
    });
}

std::vector<std::string> desktopExecutablesFrom(const Result<std::string>& installLocation) {
    if (!installLocation) return {};
    const std::string folder(trimASCIISpace(*installLocation));
    // The trim has already removed the line break that ends the output. One that is left means
    // several lines, from which no single folder can be taken.
    if (folder.empty() || folder.find_first_of("\r\n") != std::string::npos) return {};
    const std::string candidate = platform::joinPath(folder, {"app", "Claude.exe"});
    if (!platform::isRegularFile(candidate)) return {};
    return {candidate};
}

Result<std::string> powerShellPath() {
    auto system = platform::systemDirectory();
    if (!system) return fail(system.error());
    return platform::joinPath(*system, {"WindowsPowerShell", "v1.0", "powershell.exe"}, '\\');
}

std::vector<std::string> DesktopExecutables(const OutputRunner& run) {
    // By its full path: a bare "powershell.exe" is looked for in the current folder only,
    // where the real one never is and a planted one might be.
    auto powershell = powerShellPath();
    if (!powershell) return {};
    return desktopExecutablesFrom(
        run(*powershell, {"-NoProfile", "-NonInteractive", "-Command", "(Get-AppxPackage -Name Claude).InstallLocation"}, 30000));
}

std::vector<std::string> DesktopExecutables() { return DesktopExecutables(platform::runForOutput); }

std::pair<std::pair<std::vector<std::string>, std::vector<std::string>>, Result<void>> FirewallCommands(
    std::vector<std::string>& programs, const std::vector<std::int64_t>& ports, std::int64_t gatewayPort) {
    using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
    if (programs.empty()) return {Lists{}, fail("没有找到 Claude 程序路径")};
    for (std::int64_t port : ports) {
        if (port < 1 || port > 65535) return {Lists{}, fail("端口无效")};
        if (port == gatewayPort) return {Lists{}, fail("不能封锁网关自身的端口")};
    }
    // Loopback stays open only to the gateway: every other local port (a system proxy's
    // mixed port, a local relay, the given ports among them) is blocked.
    std::string otherPorts;
    if (gatewayPort > 1) otherPorts = "1-" + std::to_string(gatewayPort - 1);
    if (gatewayPort < 65535) otherPorts += (otherPorts.empty() ? "" : ",") + std::to_string(gatewayPort + 1) + "-65535";
    std::sort(programs.begin(), programs.end());

    // netsh by its full path: cmd looks for a bare name in the current folder first, then PATH.
    const std::string netsh = "\"%SystemRoot%\\System32\\netsh.exe\" advfirewall firewall ";
    Lists lists;
    auto& [apply, remove] = lists;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const std::string& path = programs[i];
        // The path lands inside a quoted netsh argument in a script run as administrator.
        if (!platform::absoluteWindowsPath(path) || path.find_first_of("\"\r\n") != std::string::npos) {
            return {Lists{}, fail("程序路径无效：" + path)};
        }
        // cmd expands %NAME% even inside quotes; %% is a literal percent sign.
        std::string quoted;
        for (char c : path) quoted += c == '%' ? std::string("%%") : std::string(1, c);
        const std::string base = "Vantor-ClaudeOnly-" + std::to_string(i + 1);
        apply.push_back(
            netsh + "add rule name=\"" + base + "-remote\" dir=out action=block program=\"" + quoted +
            "\" remoteip=0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff enable=yes");
        if (!otherPorts.empty()) {
            apply.push_back(netsh + "add rule name=\"" + base + "-localproxy\" dir=out action=block program=\"" + quoted +
                            "\" protocol=tcp remoteip=127.0.0.0/8,::1 remoteport=" + otherPorts + " enable=yes");
        }
        remove.push_back(netsh + "delete rule name=\"" + base + "-remote\"");
        if (!otherPorts.empty()) remove.push_back(netsh + "delete rule name=\"" + base + "-localproxy\"");
    }
    return {std::move(lists), {}};
}

std::pair<std::pair<std::string, std::string>, Result<void>> FirewallFiles(std::vector<std::string>& programs,
                                                                           const std::vector<std::int64_t>& ports,
                                                                           std::int64_t gatewayPort) {
    auto [lists, r] = FirewallCommands(programs, ports, gatewayPort);
    if (!r) return {{}, r};
    auto script = [](std::string_view remark, const std::vector<std::string>& commands) {
        // Delayed expansion off, so a "!" in a path reaches netsh as written even where it is
        // on by default. The script is UTF-8; cmd reads it in the console's code page unless
        // told otherwise (chcp by its full path too).
        std::string s =
            "@echo off\r\n"
            "setlocal DisableDelayedExpansion\r\n"
            "\"%SystemRoot%\\System32\\chcp.com\" 65001 >nul\r\n";
        s += "rem " + std::string(remark) + "\r\n";
        for (const std::string& c : commands) s += c + "\r\n";
        return s + "pause\r\n";
    };
    return {{script("Run as administrator. Claude Desktop may then reach loopback addresses only.", lists.first),
             script("Run as administrator. Removes the rules added by firewall-apply.cmd.", lists.second)},
            {}};
}

}  // namespace vantor::claudeonly
