/*
 * Builds the command line and profile folder for a browser window tied to one gateway, then starts
 * the first installed Chrome or Edge. The launch runs in a fixed order: candidate paths are tested
 * on disk, the winner's file name decides the profile kind, the profile is seeded, and the process
 * starts last. Nothing is kept between calls except the profile folder on disk, so launching again
 * for the same gateway and browser kind reuses that profile.
 */
#include "app/browser.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/ip.hpp"
#include "desktop/catalog.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <filesystem>

namespace vantor::app {

std::vector<std::string> browserCandidates(std::string_view choice, const desktop::EnvironmentLookup& env,
                                           char sep) {
    // Both flags are true for "" and "auto" and both false for an unknown word, which yields an
    // empty list and so launchBrowser's not-found error. With all three variables set, "auto"
    // gives six paths, so Chrome under LOCALAPPDATA (third) wins over Edge under PROGRAMFILES
    // (fourth).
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

namespace vantor::app {

namespace {

// Network prediction off, location access blocked.
constexpr std::string_view initialPreferences =
    R"({"net":{"network_prediction_options":2},"profile":{"default_content_setting_values":{"geolocation":2}}})";

// Splits at either separator, because candidates may be joined with a different one than the
// host's. The result is a view into path, so path must outlive it; a path without a separator
// comes back whole.
std::string_view fileName(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> browserArgs(std::string_view gatewayAddress, const std::string& profileDir) {
    std::string host(gatewayAddress);
    if (auto split = ip::splitHostPort(gatewayAddress)) host = split->first;
    // The proxy switch takes the address with its port, the resolver rule only the host. Mapping
    // every other name to NOTFOUND makes local lookups fail, which leaves resolution to the proxy.
    // "<-loopback>" removes Chromium's built-in bypass for localhost, and the QUIC and WebRTC
    // switches stop UDP traffic that an HTTP proxy would not carry.
    return {
        "--user-data-dir=" + profileDir,
        "--proxy-server=http://" + std::string(gatewayAddress),
        "--proxy-bypass-list=<-loopback>",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + host,
        "--disable-quic",
        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
        "--no-first-run",
        "--no-default-browser-check",
        "--new-window",
        std::string(desktop::claudeWebAddress),
    };
}

std::string browserProfileDir(std::string_view kind, std::string_view gatewayAddress, const std::string& dataDir) {
    // Hashing gives a name that is valid as a folder, since the address contains ':', which
    // Windows forbids there. For "edge" the name is 13 + 10 = 23 characters long.
    const std::string name = std::string(kind) + "-profile-" + crypto::sha256Hex(gatewayAddress).substr(0, 10);
    return files::utf8FromPath(files::pathFromUtf8(dataDir) / files::pathFromUtf8(name));
}

Result<void> launchBrowser(std::string_view choice, std::string_view gatewayAddress, const std::string& dataDir,
                           const desktop::EnvironmentLookup& env, const ProcessStarter& start) {
    std::optional<std::string> program;
    for (std::string& candidate : browserCandidates(choice, env)) {
        if (platform::isRegularFile(candidate)) {
            program = std::move(candidate);
            break;
        }
    }
    if (!program) return fail("未找到 Chrome 或 Edge。请先安装其中一种浏览器，或选择已安装的浏览器。");

    // Derived from the path found, not from choice, since "auto" may end in either browser. Each
    // kind gets its own profile folder.
    const std::string_view name = fileName(*program);
    const bool edge = name == "msedge.exe" || name == "Microsoft Edge";
    const std::string profile = browserProfileDir(edge ? "edge" : "chrome", gatewayAddress, dataDir);
    const std::filesystem::path defaultDir = files::pathFromUtf8(profile) / "Default";
    // The folder and its settings must exist before the process starts, because the browser reads
    // Preferences while loading the profile.
    if (!files::createDirectories(defaultDir, 0700)) {
        return fail("无法创建专用浏览器目录，请将程序解压到可写文件夹。");
    }
    // An existing Preferences file holds the user's own later settings: never rewrite it.
    const std::filesystem::path preferences = defaultDir / "Preferences";
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as an existing file and
    // is left alone.
    if (!std::filesystem::exists(std::filesystem::symlink_status(preferences, ec))) {
        bool created = false;
        if (!files::writeNewFile(preferences, initialPreferences, 0600, created)) {
            return fail(created ? "无法写入专用浏览器设置。" : "无法初始化专用浏览器设置。");
        }
    }
    if (!start(*program, browserArgs(gatewayAddress, profile))) {
        return fail("浏览器启动失败。请手动检查浏览器安装状态。");
    }
    return {};
}

Result<void> launchBrowser(std::string_view choice, std::string_view gatewayAddress, const std::string& dataDir) {
    return launchBrowser(choice, gatewayAddress, dataDir, platform::environmentVariable,
                         [](const std::string& program, const std::vector<std::string>& args) {
                             return platform::startProcess(program, args);
                         });
}

}  // namespace vantor::app
