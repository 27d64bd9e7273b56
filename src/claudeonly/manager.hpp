// The mode manager: the browser policies and the Claude Code edit as one mode, with its
// record on disk and the status the window shows.
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "claudeonly/policy.hpp"
#include "claudeonly/systemproxy.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

struct Settings {
    bool Browser = false;
    bool ClaudeCode = false;
    bool IncludeShared = false;
    std::vector<std::string> ExtraDomains;

    template <class V>
    void fields(V& v) {
        v("browser", Browser);
        v("claudeCode", ClaudeCode);
        v("includeShared", IncludeShared);
        v("extraDomains", ExtraDomains, json::omitEmpty);
    }
};

struct ModeStatus {
    bool Active = false;
    bool Browser = false;     // browser-policy.json exists
    bool ClaudeCode = false;  // claude-code.json exists
    std::string Gateway;
    std::string Upstream;  // empty for DIRECT
    int Hosts = 0;
    std::vector<std::string> Warnings;
    Time UpdatedAt;  // the zero time when there is no record
    // The system proxy changed and the browser policies can follow it only with the user's
    // consent: the window offers the update (Manager::Update).
    bool NeedsUpdate = false;

    template <class V>
    void fields(V& v) {
        v("active", Active);
        v("browser", Browser);
        v("claudeCode", ClaudeCode);
        v("gateway", Gateway, json::omitEmpty);
        v("upstream", Upstream);
        v("hosts", Hosts);
        v("warnings", Warnings, json::omitEmpty);
        v("updatedAt", UpdatedAt);
        v("needsUpdate", NeedsUpdate);
    }
};

struct modeRecord {
    int Version = 1;
    std::string Gateway;
    claudeonly::Settings Settings;
    claudeonly::Upstream Upstream;
    Time Updated;

    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("gateway", Gateway);
        v("settings", Settings);
        v("upstream", Upstream);
        v("updated", Updated);
    }
};

inline constexpr std::string_view windowsOnly = "Claude 专用模式目前只支持 Windows";

class Manager {
public:
    using SystemReader = std::function<Result<SystemProxy>()>;

    // store may be null: browser policies are then unavailable (systems without a registry).
    // machine, when given, holds the machine-wide policies (HKEY_LOCAL_MACHINE), only read:
    // a proxy policy there overrides ours, so the browser part is refused.
    Manager(std::filesystem::path dir, std::shared_ptr<PolicyStore> store, std::vector<Browser> browsers,
            std::filesystem::path settingsPath, SystemReader readSystem,
            std::shared_ptr<PolicyStore> machine = nullptr);

    ModeStatus Status();
    Result<void> Check(std::string_view gateway, const Settings& s);
    // The status is returned on failure too (zero only when a precondition failed).
    // beforeWrite, when given, runs after every read and check, right before the first
    // change; its error ends the apply with nothing changed.
    std::pair<ModeStatus, Result<void>> Apply(std::string_view gateway, const Settings& s,
                                              const std::function<Result<void>()>& beforeWrite = {});
    Result<void> Restore();
    // The monitor's pass: whether the policies were rebuilt for a changed system proxy; true
    // with an error when only writing the record failed afterwards. Never asks for consent:
    // when the policies need it, the mode is marked (ModeStatus::NeedsUpdate) and left so,
    // without further tries, until the proxy changes back or the user acts.
    std::pair<bool, Result<void>> Sync();
    // The user's update for a changed system proxy; may ask for consent. A declined prompt
    // keeps the mark.
    Result<void> Update();

    std::filesystem::path policyJournal() const { return dir_ / "browser-policy.json"; }
    std::filesystem::path codeJournal() const { return dir_ / "claude-code.json"; }
    std::filesystem::path record() const { return dir_ / "mode.json"; }

private:
    ModeStatus statusLocked();
    Result<void> preconditions(const Settings& s) const;
    Result<Upstream> upstreamFor(const Settings& s);
    Result<void> checkMachinePolicies(const Settings& s);
    std::pair<bool, Result<void>> syncLocked(consent c);

    std::mutex mu_;
    std::filesystem::path dir_;
    std::shared_ptr<PolicyStore> store_;
    std::vector<Browser> browsers_;
    std::filesystem::path settingsPath_;
    SystemReader readSystem_;
    std::shared_ptr<PolicyStore> machine_;
    bool needsUpdate_ = false;  // under mu_
};

}  // namespace vantor::claudeonly
