// Claude Code's user settings: the gateway as HTTPS_PROXY in its "env" object, undone on
// restore without losing what the user changed in between. The file is edited in place:
// only the bytes of env change, every other byte stays as the user wrote it.
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

inline constexpr std::string_view defaultNoProxy = "localhost,127.0.0.1,::1";

struct claudeCodeJournal {
    int Version = 1;
    bool Existed = false;
    Bytes Original;  // the file's previous bytes
    std::string WrittenHash;
    std::string ProxyURL;
    bool AddedNoProxy = false;  // NO_PROXY and no_proxy were added with the default list

    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("existed", Existed);
        v("original", Original, json::omitEmpty);
        v("writtenHash", WrittenHash);
        v("proxyURL", ProxyURL);
        v("addedNoProxy", AddedNoProxy);
    }
};

// settings.json in $CLAUDE_CONFIG_DIR, else in .claude of the home folder.
Result<std::filesystem::path> ClaudeCodeSettingsPath();

// "http://" and the gateway's canonical address and port.
Result<std::string> ClaudeCodeProxyURL(std::string_view gateway);

struct claudeCodeSettings {
    std::string previous;  // the file's bytes
    bool existed = false;
    nlohmann::json env = nlohmann::json::object();
};

// The settings file, refused when it is not an object or already names another proxy.
Result<claudeCodeSettings> readClaudeCodeSettings(const std::filesystem::path& settingsPath,
                                                  std::string_view proxyURL);

// The settings text with the gateway in env: HTTPS_PROXY and https_proxy set to the URL
// and, when env has no exemption list, NO_PROXY and no_proxy set to the default. Names
// that are missing are added after env's last member in its own layout (env itself after
// the last top-level member when there is none); nothing else changes. Refused as
// readClaudeCodeSettings refuses.
struct gatewayEdit {
    std::string content;
    bool addedNoProxy = false;
};
Result<gatewayEdit> withGateway(std::string_view content, std::string_view proxyURL);

// Takes out of a settings text, which the user may have edited since, the variables that
// still hold what the journal says was written (each name with its repeats), and env itself
// when the journal's original had none and nothing else is left in it. Every other byte
// stays. A gateway variable holding another value is kept and named.
struct gatewayRemoval {
    std::string content;
    bool changed = false;
    std::vector<std::string> kept;
};
Result<gatewayRemoval> withoutGateway(std::string_view content, const claudeCodeJournal& journal);

Result<void> ApplyClaudeCode(const std::filesystem::path& settingsPath, const std::filesystem::path& journalPath,
                             std::string_view proxyURL);
Result<void> RestoreClaudeCode(const std::filesystem::path& settingsPath, const std::filesystem::path& journalPath);

// Whether the settings file's env really holds HTTPS_PROXY and https_proxy = proxyURL.
bool claudeCodeHolds(const std::filesystem::path& settingsPath, std::string_view proxyURL);

// SHA-256 as 64 lower-case hex digits.
std::string hashBytes(std::string_view data);

// Replaces the file as a whole, keeping its permissions (a new file gets 0600 on POSIX);
// through a symbolic link, the link's target is replaced and the link stays.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data);

}  // namespace vantor::claudeonly
