// The transparent-mode manager: applies the patched configuration to the running core with
// a crash-safe journal and a private backup, proves the result, rolls back by itself only
// from a state it recognises, and inspects, restores and reconnects.
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "desktop/backups.hpp"
#include "desktop/controller.hpp"
#include "desktop/options.hpp"
#include "desktop/patch.hpp"
#include "desktop/status.hpp"
#include "desktop/target.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::desktop {

inline constexpr std::size_t maxJournalBytes = 65536;
inline constexpr std::string_view journalName = "journal.json";
// Room for the rollback's reload (reloadLimit) and the checks around it.
inline constexpr std::chrono::seconds rollbackLimit{reloadLimit + std::chrono::seconds(15)};

// The restore record. The controller secret is never part of it.
struct journal {
    int Version = 1;
    std::string Stage;  // "prepared", "core-applied", "applied", "restoring"
    std::string ConfigPath;
    std::string ControllerURL;
    std::string PipePath;
    std::string BackupName;  // in the backup folder (until converted, in the state folder)
    std::string OriginalHash;
    std::string PatchedHash;
    std::string OriginalRulesHash;
    std::string PatchedRulesHash;
    std::string OriginalCoreHash;
    std::string CoreInvariantHash;
    std::string PatchedCoreHash;
    settingsPrint OriginalSettings;  // the depended settings before and after the reload
    settingsPrint PatchedSettings;
    std::int64_t RulesAdded = 0;
    std::uint32_t ConfigMode = 0;
    Time CreatedAt;
    bool Transparent = false;
    bool IncludeShared = false;
    bool ProtectDNS = false;
    std::vector<std::string> ExtraDomains;

    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("stage", Stage);
        v("configPath", ConfigPath);
        v("controllerURL", ControllerURL, json::omitEmpty);
        v("pipePath", PipePath, json::omitEmpty);
        v("backupName", BackupName);
        v("originalHash", OriginalHash);
        v("patchedHash", PatchedHash);
        v("originalRulesHash", OriginalRulesHash);
        v("patchedRulesHash", PatchedRulesHash);
        v("originalCoreHash", OriginalCoreHash);
        v("coreInvariantHash", CoreInvariantHash);
        v("patchedCoreHash", PatchedCoreHash, json::omitEmpty);
        v("originalSettings", OriginalSettings, json::omitEmpty);
        v("patchedSettings", PatchedSettings, json::omitEmpty);
        v("rulesAdded", RulesAdded);
        v("configMode", ConfigMode);
        v("createdAt", CreatedAt);
        v("transparent", Transparent, json::omitEmpty);
        v("includeShared", IncludeShared, json::omitEmpty);
        v("protectDNS", ProtectDNS, json::omitEmpty);
        v("extraDomains", ExtraDomains, json::omitEmpty);
    }
};

// Replaces path as a whole. private: the file gets the owner-only access; otherwise it
// carries the replaced file's access (mode on POSIX). replacing, when given, is the digest
// the replaced file must have: a file another program wrote in the meantime is put back,
// *foreign is set and the write fails.
Result<void> writeAtomic(const std::string& path, std::string_view bytes, std::uint32_t mode, bool privateFile,
                         std::string_view replacing = {}, bool* foreign = nullptr);

// The depended core setting that differs from the recorded original (or, patched, the
// verified patched) settings: empty when none does, "*" when the journal (of an older
// version) recorded only a whole hash that differs.
std::string coreChange(const journal& j, const nlohmann::json& settings, bool patched);
// Whether settings are the patched ones of a reload the journal did not get to record.
bool unrecordedReload(const journal& j, const nlohmann::json& settings);
// Whether the file or the core's rules still hold any of our additions: the proxy entry,
// a rule or DNS policy entry naming it, or one of the rules a deployment inserts.
bool additionsRemain(const yaml::Document& file, const std::optional<std::vector<apiRule>>& rules,
                     const Options& options);

// What one inspection read: handed on to an operation that acts on it at once, so that
// nothing is read twice while it is known to be current.
struct coreView {
    Options options;  // resolved
    configFile file;
    std::optional<std::vector<apiRule>> rules;
    nlohmann::json settings;
};

class Manager {
public:
    // stateDir holds the journal; an empty one stands for the user's configuration
    // folder/Vantor/private-desktop. backupDir holds the sealed backups; an empty one stands
    // for the program's local data folder/private-desktop-backups. Plaintext backups an
    // earlier version left in stateDir are converted here. Never fails: a journal that
    // cannot be loaded blocks every operation instead.
    explicit Manager(std::string stateDir, std::string backupDir = {});
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    std::pair<ActionResult, Result<void>> Apply(const ScopePtr& scope, const Options& options);
    std::pair<desktop::Status, Result<void>> Inspect(const ScopePtr& scope, const Options& options);
    std::pair<ActionResult, Result<void>> Restore(const ScopePtr& scope, const Options& options);
    std::pair<int, Result<void>> Reconnect(const ScopePtr& scope, const Options& options);
    desktop::Status Status();
    std::string String();

    const std::string& stateDir() const { return stateDir_; }

    // Tests only: called at the stage boundaries of Apply ("prepared", "reloaded",
    // "core-applied", "file-checked", "file-written") and Restore ("restore-reloaded",
    // "restore-checked") to stop the process there or to act as another program.
    std::function<void(std::string_view point)> checkpoint;

private:
    Result<Options> resolved(Options options);
    Error fail(Error e, bool drift = false);
    // fail, answered as an operation's result: the state reached and the error.
    std::pair<ActionResult, Result<void>> failed(Error e, bool drift = false);
    Result<void> saveJournal();
    Result<void> inspect(const ScopePtr& scope, const Options& options, coreView* view = nullptr);
    // The deployment is over when neither the file nor the core holds anything of ours:
    // the record goes, nothing is reloaded or written, the backup stays.
    Result<void> retire();
    std::pair<ActionResult, Result<void>> apply(const ScopePtr& scope, const Options& options);
    struct applyPlan;
    // The phases of apply; each failure is recorded (fail) before it is returned.
    Result<applyPlan> planApply(const ScopePtr& scope, const Options& options);
    Result<void> recordApply(const applyPlan& plan);
    Result<void> reloadApply(const ScopePtr& scope, applyPlan& plan);
    Result<void> writeApply(applyPlan& plan);
    void appliedStatus(const applyPlan& plan);
    std::pair<ActionResult, Result<void>> rollbackApply(controller& ctl, const std::string& original,
                                                        const selectorMap& selections, const Error& cause,
                                                        ActionResult result);
    std::pair<ActionResult, Result<void>> restore(const ScopePtr& scope, const Options& options);
    ActionResult result() const;
    std::string journalPath() const;
    std::string backupPath() const;
    // A stage boundary: logged, then the test's checkpoint.
    void mark(std::string_view point);

    std::mutex mu_;
    std::string stateDir_;
    backupStore backups_{{}, {}};
    desktop::Status status_;
    std::optional<journal> record_;
    std::optional<Error> loadErr_;
};

std::unique_ptr<Manager> NewManager(std::string stateDir, std::string backupDir = {});

}  // namespace vantor::desktop
