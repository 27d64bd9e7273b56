#include "desktop/manager.hpp"

#include "base/files.hpp"
#include "base/supportlog.hpp"
#include "desktop/patch.hpp"
#include "desktop/readiness.hpp"
#include "desktop/target.hpp"
#include "platform/paths.hpp"
#include "platform/security.hpp"

#include <filesystem>
#include <system_error>

namespace vantor::desktop {

namespace fs = std::filesystem;
using supportlog::Kind;

namespace {

// The stages a journal may carry. Any other text makes the constructor reject the whole record, so
// a new stage has to be added here as well.
bool validStage(std::string_view s) {
    return s == "prepared" || s == "core-applied" || s == "applied" || s == "restoring";
}

// A file name of its own: no folder part, not "." or "..".
bool plainName(const std::string& name) {
    // The name is joined to the private folder, so "../x.yaml" is refused for its slash and "c:x"
    // for its colon. The round trip through a path also refuses names that would come back
    // changed.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
           files::utf8FromPath(files::pathFromUtf8(name).filename()) == name;
}

}  // namespace

// Replaces a file in one step. A private file gets owner-only access, others take over the
// target's permissions. With replacing set, the file that was swapped out must have that hash, and
// foreign is set when it does not; foreign is left alone in other failures, so the caller
// initialises it.
Result<void> writeAtomic(const std::string& path, std::string_view bytes, std::uint32_t mode, bool privateFile,
                         std::string_view replacing, bool* foreign) {
    fs::path target = files::pathFromUtf8(path);
    files::AtomicWriteOptions options;
    // Keeps only the nine permission bits, so 0100644 becomes 0644.
    options.mode = privateFile ? 0600 : (mode & 0777);
    options.prepare = [&](const fs::path& temporary) -> Result<void> {
        if (privateFile) return platform::restrictPrivate(temporary, false);
        return platform::preservePermissions(target, temporary, mode);
    };
    // The journal and the backup pass no hash, since no earlier content needs protecting there.
    if (!replacing.empty()) {
        // Checked right after the swap: a write by another program between our last read
        // and the rename is what was replaced, and it goes back.
        return files::replaceFileChecked(target, bytes, options, [&](const fs::path& replaced) -> Result<void> {
            auto old = files::readFile(replaced, maxConfigBytes);
            // A replaced file that cannot be read counts as foreign too, because its content
            // cannot be shown to be ours.
            if (old && digest(*old) == replacing) return {};
            if (foreign) *foreign = true;
            return vantor::fail("the replaced file was written by another program");
        });
    }
    return files::writeFileAtomic(target, bytes, options);
}

// Empty text means no change, a key names the setting that moved, and "*" means a difference that
// cannot be named. patched selects which recorded state to compare with. If that state has neither
// a print nor a hash the answer is "*", so an unrecorded state never passes as a match.
std::string coreChange(const journal& j, const nlohmann::json& settings, bool patched) {
    const settingsPrint& print = patched ? j.PatchedSettings : j.OriginalSettings;
    const std::string& hash = patched ? j.PatchedCoreHash : j.OriginalCoreHash;
    if (!print.empty()) return changedSetting(print, settings);
    return !hash.empty() && objectHash(settings) == hash ? std::string() : std::string("*");
}

// Recognises a core that took the patched configuration when no patched settings were saved.
// find-process-mode must be "always", and the remaining settings must still match the original. A
// record without the detailed print falls back to the invariant hash, and one with neither is not
// recognised.
bool unrecordedReload(const journal& j, const nlohmann::json& settings) {
    auto fpm = settings.find("find-process-mode");
    if (fpm == settings.end() || !fpm->is_string() || fpm->get<std::string>() != "always") return false;
    if (!j.OriginalSettings.empty()) return changedSetting(j.OriginalSettings, settings, true, j.Transparent).empty();
    return !j.CoreInvariantHash.empty() && deploymentInvariant(settings, j.Transparent) == j.CoreInvariantHash;
}

Manager::Manager(std::string stateDir, std::string backupDir) {
    status_.Connections.clear();
    fs::path dir;
    if (stateDir.empty()) {
        auto config = platform::userConfigDir();
        if (!config) {
            loadErr_ = Error("无法找到用户私有配置目录");
            return;
        }
        dir = *config / "Vantor" / "private-desktop";
    } else {
        dir = files::pathFromUtf8(stateDir);
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) {
        loadErr_ = Error("私有状态目录无效");
        return;
    }
    stateDir_ = files::utf8FromPath(absolute);
    fs::path backups;
    if (backupDir.empty()) {
        auto local = platform::localDataDir();
        if (!local) {
            loadErr_ = Error("无法找到用户本地数据目录");
            return;
        }
        backups = *local / std::string(backupFolderName);
    } else {
        backups = fs::absolute(files::pathFromUtf8(backupDir), ec);
        if (ec) {
            loadErr_ = Error("私有备份目录无效");
            return;
        }
    }
    backups_ = backupStore(backups, absolute);
    // Before anything else reads them: plaintext backups of earlier versions are sealed.
    backups_.convertLegacy();

    auto blocked = [&](const char* text) {
        supportlog::note(Kind::error, "transparent journal unusable", {{"error", text}});
        loadErr_ = Error(text);
        status_.RequireGatewayLock = true;
        status_.NeedsRestore = true;
        status_.Message = text;
    };
    fs::path file = absolute / std::string(journalName);
    bool exists = fs::exists(file, ec);
    if (!ec && !exists) return;  // no journal: nothing deployed
    if (!ec) {
        auto size = fs::file_size(file, ec);
        if (!ec && size > maxJournalBytes) {
            blocked("恢复记录无效；请保留私有备份并手动检查");
            return;
        }
    }
    auto text = files::readFile(file, maxJournalBytes);
    if (!text) {
        if (text.error().isNotFound()) return;
        blocked("无法读取桌面接入恢复记录");
        return;
    }
    journal j;
    bool valid = json::decodeLenient(*text, j).has_value() && j.Version == 1 && validStage(j.Stage) &&
                 plainName(j.BackupName) && files::pathFromUtf8(j.ConfigPath).is_absolute();
    if (!valid) {
        blocked("恢复记录无效；请保留私有备份并手动检查");
        return;
    }

    supportlog::note(Kind::deploy, "transparent deployment found from an earlier run", {{"stage", j.Stage}});
    record_ = j;
    status_.NeedsRestore = true;
    status_.RequireGatewayLock = true;
    status_.Drift = false;
    status_.Active = j.Stage == "applied";
    status_.Message = "发现上次桌面接入记录；请重新检查内核状态，或输入控制密码恢复";
    status_.ConfigPath = j.ConfigPath;
    status_.ControllerURL = j.ControllerURL;
    status_.PipePath = j.PipePath;
    status_.RulesAdded = j.RulesAdded;
    status_.Transparent = j.Transparent;
    status_.IncludeShared = j.IncludeShared;
    status_.DNSProtected = j.ProtectDNS;
}

std::unique_ptr<Manager> NewManager(std::string stateDir, std::string backupDir) {
    return std::make_unique<Manager>(std::move(stateDir), std::move(backupDir));
}

std::string Manager::journalPath() const {
    return files::utf8FromPath(files::pathFromUtf8(stateDir_) / std::string(journalName));
}

std::string Manager::backupPath() const {
    if (!record_) return {};
    return backups_.path(record_->BackupName);
}

ActionResult Manager::result() const {
    ActionResult r;
    r.Status = status_;
    r.RulesAdded = status_.RulesAdded;
    r.BackupPath = backupPath();
    return r;
}

// Puts the error into the status and hands it back, so callers can report and return in one
// expression. A record alone is enough to require a restore and the lock; drift adds its own flag.
// Neither flag is ever cleared here.
Error Manager::fail(Error e, bool drift) {
    status_.Message = e.message();
    status_.CheckedAt = Time::now();
    if (record_) {
        status_.NeedsRestore = true;
        status_.RequireGatewayLock = true;
    }
    if (drift) {
        status_.Drift = true;
        status_.RequireGatewayLock = true;
    }
    return e;
}

Result<void> Manager::saveJournal() {
    // Nothing to save counts as success.
    if (!record_) return {};
    std::string text = json::encode(*record_, json::indented);
    if (!writeAtomic(journalPath(), text, 0600, true)) return vantor::fail("无法安全保存恢复记录");
    return {};
}

// Completes the caller's options and checks them against the record. An empty path or controller
// is filled in, but the deployment choices are overwritten by the recorded ones, because the rules
// in the core were built from those.
Result<Options> Manager::resolved(Options options) {
    if (loadErr_) return vantor::fail(*loadErr_);
    if (record_) {
        if (options.ConfigPath.empty()) options.ConfigPath = record_->ConfigPath;
        // The address and the pipe are filled in together and only if both are empty, so a pipe
        // given by the caller is not joined by a recorded address.
        if (options.ControllerURL.empty() && options.PipePath.empty()) {
            options.ControllerURL = record_->ControllerURL;
            options.PipePath = record_->PipePath;
        }
        options.Transparent = record_->Transparent;
        options.IncludeShared = record_->IncludeShared;
        options.ProtectDNS = record_->ProtectDNS;
        options.ExtraDomains = record_->ExtraDomains;
    }
    if (options.ConfigPath.empty()) return vantor::fail("请选择已有代理软件的运行 YAML 配置文件");
    std::error_code ec;
    fs::path absolute = fs::absolute(files::pathFromUtf8(options.ConfigPath), ec);
    if (ec) return vantor::fail("配置路径无效");
    // Follows links and fails if the file does not exist, so the path stored later is the real
    // file and not a link to it.
    fs::path real = fs::canonical(absolute, ec);
    if (ec) return vantor::fail("无法找到运行配置文件");
    options.ConfigPath = files::utf8FromPath(real);
    // A record belongs to one file. Working on another would compare it with hashes that were
    // never taken from it.
    if (record_ && !samePath(options.ConfigPath, record_->ConfigPath))
        return vantor::fail("请选择恢复记录中的原运行配置文件");
    if (options.GatewayPort == 0) options.GatewayPort = defaultGatewayPort;
    return options;
}

desktop::Status Manager::Status() {
    std::lock_guard lock(mu_);
    return status_;
}

std::string Manager::String() {
    std::lock_guard lock(mu_);
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("desktop.Manager(active=") + b(status_.Active) + ", needsRestore=" + b(status_.NeedsRestore) +
           ", drift=" + b(status_.Drift) + ")";
}

// The order matters: fail updates status_ first and result then copies it, so the answer carries
// the new message and flags.
std::pair<ActionResult, Result<void>> Manager::failed(Error e, bool drift) {
    Error err = fail(std::move(e), drift);
    return {result(), vantor::fail(err)};
}

// Holds mu_ through the whole deployment, so Status waits until it has ended instead of showing an
// intermediate state.
std::pair<ActionResult, Result<void>> Manager::Apply(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    // The choices, never the controller's address, its secret or the file's path.
    supportlog::note(Kind::deploy, "transparent apply started",
                     {{"controller", options.PipePath.empty() ? "tcp" : "pipe"},
                      {"transparent", options.Transparent},
                      {"includeShared", options.IncludeShared},
                      {"protectDNS", options.ProtectDNS},
                      {"extraDomains", options.ExtraDomains.size()}});
    auto out = apply(scope, options);
    if (out.second) {
        supportlog::note(Kind::deploy, "transparent apply done", {{"rules", out.first.RulesAdded}});
    } else {
        supportlog::note(Kind::error, "transparent apply failed",
                         {{"error", out.second.error()},
                          {"needsRestore", out.first.Status.NeedsRestore},
                          {"drift", out.first.Status.Drift}});
    }
    return out;
}

void Manager::mark(std::string_view point) {
    supportlog::note(point.starts_with("restore") ? Kind::restore : Kind::deploy, "transparent step",
                     {{"step", point}});
    // The callback runs in the middle of the operation with mu_ still held, after the step has
    // been logged.
    if (checkpoint) checkpoint(point);
}

// What planning read and built, handed through the later steps so that they work from the same
// snapshot as the inspection.
struct Manager::applyPlan {
    Options options;  // resolved
    controller ctl;
    configFile original;
    std::vector<apiRule> rules;     // the core's before the reload
    nlohmann::json settings;        // the core's before the reload
    selectorMap selections;         // before the reload
    patchResult patched;
    std::vector<apiRule> expected;  // ours, then the core's
};

// Runs the steps in order and stops at the first failure. Up to the saved record nothing outside
// the private folder has changed, so those failures need no rollback.
std::pair<ActionResult, Result<void>> Manager::apply(const ScopePtr& scope, const Options& options) {
    auto plan = planApply(scope, options);
    if (!plan) return {result(), vantor::fail(plan.error())};
    if (auto r = recordApply(*plan); !r) return {result(), r};
    mark("prepared");
    // From here the answer names the backup, also once a rollback has cleared the record.
    const std::string backup = backupPath();
    auto answer = [&](Result<void> r) {
        ActionResult out = result();
        out.BackupPath = backup;
        return std::pair<ActionResult, Result<void>>{std::move(out), std::move(r)};
    };
    if (auto r = reloadApply(scope, *plan); !r) return answer(r);
    if (auto r = writeApply(*plan); !r) return answer(r);
    appliedStatus(*plan);
    return answer({});
}

// Preconditions: nothing deployed, the inspection clean, the patch built from what it read.
Result<Manager::applyPlan> Manager::planApply(const ScopePtr& scope, const Options& options) {
    if (record_) return vantor::fail(fail(Error("已有未恢复的桌面接入记录，请先恢复后再接入")));
    // The inspection has just read the file, the rules and the settings; the last check
    // before the reload compares them with the file and the core once more.
    coreView seen;
    // inspect has already put its error into the status, so it is passed on without another call
    // to fail.
    if (auto r = inspect(scope, options, &seen); !r) return vantor::fail(r.error());
    Options opts = std::move(seen.options);
    auto ctl = newController(opts);
    if (!ctl) return vantor::fail(fail(ctl.error()));
    // The list is optional, and a core that gave none leaves nothing to build the expected rules
    // from.
    if (!seen.rules) return vantor::fail(fail(Error("运行配置在检查后已变化，请重新检查")));
    auto selections = ctl->selectors(scope);
    if (!selections) return vantor::fail(fail(selections.error()));
    if (opts.SelfProcessName.empty()) {
        // Empty stands for the running executable; left empty, the rules refuse it.
        if (auto self = platform::executableName()) opts.SelfProcessName = *self;
    }
    auto patched = patchConfig(seen.file.content, opts);
    if (!patched) return vantor::fail(fail(patched.error()));
    // The added rules come first, because the core uses the first rule that matches. With 3 added
    // and 200 existing, the core must later report exactly these 203.
    std::vector<apiRule> expected = patched->added;
    expected.insert(expected.end(), seen.rules->begin(), seen.rules->end());
    return applyPlan{std::move(opts),         std::move(*ctl),       std::move(seen.file),
                     std::move(*seen.rules),  std::move(seen.settings), std::move(*selections),
                     std::move(*patched),     std::move(expected)};
}

// The private backup of the original, then the journal that describes the change.
Result<void> Manager::recordApply(const applyPlan& plan) {
    const Options& opts = plan.options;
    fs::path dir = files::pathFromUtf8(stateDir_);
    if (!files::createDirectories(dir, 0700)) return vantor::fail(fail(Error("无法创建私有恢复目录")));
    if (!platform::restrictPrivate(dir, true)) return vantor::fail(fail(Error("无法设置私有恢复目录权限，已停止接入")));
    auto backupName = backups_.create(plan.original.content);
    if (!backupName) return vantor::fail(fail(backupName.error()));

    journal j;
    j.Version = 1;
    j.Stage = "prepared";
    j.ConfigPath = opts.ConfigPath;
    j.ControllerURL = opts.ControllerURL;
    j.PipePath = opts.PipePath;
    j.BackupName = *backupName;
    j.OriginalHash = digest(plan.original.content);
    j.PatchedHash = digest(plan.patched.content);
    j.OriginalRulesHash = objectHash(plan.rules);
    j.PatchedRulesHash = objectHash(plan.expected);
    j.OriginalCoreHash = objectHash(plan.settings);
    j.CoreInvariantHash = deploymentInvariant(plan.settings, opts.Transparent);
    j.OriginalSettings = dependedSettings(plan.settings);
    j.RulesAdded = static_cast<std::int64_t>(plan.patched.added.size());
    j.ConfigMode = plan.original.mode;
    j.CreatedAt = Time::now();
    j.Transparent = opts.Transparent;
    j.IncludeShared = opts.IncludeShared;
    j.ProtectDNS = opts.ProtectDNS;
    j.ExtraDomains = opts.ExtraDomains;
    record_ = j;
    status_.NeedsRestore = true;
    status_.RulesAdded = j.RulesAdded;
    if (auto r = saveJournal(); !r) return vantor::fail(fail(r.error()));
    return {};
}

// The last check before the reload, the reload and its verification; from the reload on a
// failure rolls back.
Result<void> Manager::reloadApply(const ScopePtr& scope, applyPlan& plan) {
    // Loads the patched configuration and accepts it only after reading the rules and settings
    // back. Expects the record made by recordApply.
    controller& ctl = plan.ctl;
    const journal& j = *record_;
    {
        // Guards the time spent on the backup. Nothing has been loaded yet, so a difference stops
        // here without a rollback, though the record remains.
        auto again = readConfig(plan.options.ConfigPath);
        auto rules = ctl.rules(scope);
        if (!again || !rules || digest(again->content) != j.OriginalHash || objectHash(*rules) != j.OriginalRulesHash)
            return vantor::fail(fail(Error("备份期间配置发生变化，未执行重载；请先恢复记录"), true));
    }
    // Only the error part is used, since apply builds its own answer from the updated status.
    auto rollback = [&](Error cause) {
        return rollbackApply(ctl, plan.original.content, plan.selections, cause, result()).second;
    };
    // A reported failure does not prove that the core kept its old configuration; a timeout may
    // hide a completed reload. So it is rolled back as well.
    if (auto r = ctl.reload(scope, plan.patched.content); !r) return rollback(r.error());
    mark("reloaded");
    auto rules = ctl.rules(scope);
    if (!rules || !sameRules(*rules, plan.expected)) return rollback(Error("内核未完整加载新增规则，接入验证失败"));
    auto settings = ctl.settings(scope);
    // Compared through the invariant and not the full hash, because the patch itself changes some
    // settings.
    if (!settings || deploymentInvariant(*settings, plan.options.Transparent) != j.CoreInvariantHash)
        return rollback(Error("重载改变了原有内核设置，接入验证失败"));
    // A core that does not report "sniffing" at all is accepted; one that reports anything but
    // true is not.
    if (plan.options.Transparent && settings->contains("sniffing") && (*settings)["sniffing"] != true)
        return rollback(Error("内核未启用请求的域名嗅探，接入验证失败"));
    if (auto r = ctl.preserveSelectors(scope, plan.selections); !r) return rollback(r.error());
    // Recorded only after verification and saved before the file is written, so a stop between the
    // two leaves a state that restore recognises: patched core, original file.
    record_->PatchedCoreHash = objectHash(*settings);
    record_->PatchedSettings = dependedSettings(*settings);
    record_->Stage = "core-applied";
    if (auto r = saveJournal(); !r) return rollback(r.error());
    mark("core-applied");
    return {};
}

// The patched file replaces the original, unless another program has written it: then
// neither that file nor the core is changed further.
Result<void> Manager::writeApply(applyPlan& plan) {
    const journal& j = *record_;
    const Error rewritten("内核已接入，但磁盘配置被其他程序修改；已要求锁定网关并保留备份，未覆盖新配置");
    auto before = readConfig(plan.options.ConfigPath);
    // Another program's file is left alone and the core is not rolled back. The mismatch is
    // reported as drift and the record stays.
    if (!before || digest(before->content) != j.OriginalHash) return vantor::fail(fail(rewritten, true));
    mark("file-checked");
    bool foreign = false;
    // The original's hash goes along so that a write arriving after the check above is noticed at
    // the swap.
    if (!writeAtomic(plan.options.ConfigPath, plan.patched.content, plan.original.mode, false, j.OriginalHash,
                     &foreign)) {
        if (foreign) return vantor::fail(fail(rewritten, true));
        // The write failed without a foreign change, so the file should not stay behind the core:
        // the core is taken back to the original.
        return rollbackApply(plan.ctl, plan.original.content, plan.selections, Error("无法保存接入后的运行配置"),
                             result())
            .second;
    }
    mark("file-written");
    record_->Stage = "applied";
    // No rollback here, since core and file already agree. The journal on disk still says
    // "core-applied", a stage in which restore also accepts a patched file.
    if (!saveJournal()) return vantor::fail(fail(Error("接入已加载，但无法更新恢复记录；请保持网关锁定并恢复")));
    return {};
}

void Manager::appliedStatus(const applyPlan& plan) {
    const Options& opts = plan.options;
    // This and the warnings come from the inspection and must be read before the status is
    // replaced below.
    bool sniffer = status_.SnifferEnabled || opts.Transparent;
    auto warnings = status_.Warnings;
    // A fresh status clears earlier messages and flags; whatever is not set below returns to its
    // default.
    status_ = desktop::Status{};
    status_.Active = true;
    status_.NeedsRestore = true;
    status_.Message = "已应用并核对接入规则。重新加载 Claude 网页，并重启桌面 Claude 后核对实际连接；既有连接未强制关闭";
    status_.ConfigPath = opts.ConfigPath;
    status_.ControllerURL = opts.ControllerURL;
    status_.PipePath = opts.PipePath;
    status_.CoreMode = "rule";
    status_.TUNEnabled = true;
    status_.SnifferEnabled = sniffer;
    status_.RulesAdded = record_->RulesAdded;
    status_.RestartClaude = true;
    status_.CheckedAt = Time::now();
    status_.Transparent = opts.Transparent;
    status_.IncludeShared = opts.IncludeShared;
    status_.DNSProtected = opts.ProtectDNS;
    status_.Warnings = std::move(warnings);
}

// Takes the core, and if needed the file, back to the original, but only from a state it
// recognises. The returned error is the cause of the failed deployment, not the outcome of the
// rollback, which shows in the status.
std::pair<ActionResult, Result<void>> Manager::rollbackApply(controller& ctl, const std::string& original,
                                                             const selectorMap& selections, const Error& cause,
                                                             ActionResult result) {
    // Its own time: a cancelled or timed-out deployment still rolls back.
    auto scope = Scope::withTimeout(Scope::background(), rollbackLimit);
    const journal& j = *record_;
    auto rn = ctl.rules(scope);
    auto gn = ctl.settings(scope);
    auto fn = readConfig(j.ConfigPath);

    // Three states are accepted: the original settings, the recorded patched ones, or a reload
    // that happened before they could be recorded.
    bool settingsKnown =
        gn && (coreChange(j, *gn, false).empty() || coreChange(j, *gn, true).empty() || unrecordedReload(j, *gn));
    // Each test builds on the one before: fn is checked here, so the next line may read it. One
    // failed read is enough to refuse the rollback.
    bool rulesKnown = rn && fn && settingsKnown &&
                      (objectHash(*rn) == j.OriginalRulesHash || objectHash(*rn) == j.PatchedRulesHash);
    bool fileKnown = rulesKnown && (digest(fn->content) == j.OriginalHash || digest(fn->content) == j.PatchedHash);
    if (!fileKnown) {
        supportlog::note(Kind::error, "transparent rollback refused; state not recognised", {{"cause", cause}});
        // The status tells the user to keep the lock, while the returned error also names what
        // went wrong first.
        fail(Error("接入失败且状态无法安全确认；已要求锁定网关并保留备份，未覆盖其他配置"), true);
        result.Status = status_;
        return {result, vantor::fail(cause.message() + "；自动回退未完成，请使用恢复功能或私有备份核对")};
    }

    // Stops at the first failure. The core is reloaded and verified before the file is touched,
    // and the journal is removed last, so a partial rollback keeps its record.
    auto steps = [&]() -> bool {
        if (!ctl.reload(scope, original)) return false;
        if (!ctl.preserveSelectors(scope, selections)) return false;
        auto rules = ctl.rules(scope);
        if (!rules || objectHash(*rules) != j.OriginalRulesHash) return false;
        auto settings = ctl.settings(scope);
        if (!settings || !coreChange(j, *settings, false).empty()) return false;
        // A file that still holds the original needs no write, which is the usual case when the
        // reload failed. The hash guards against replacing someone else's newer file.
        if (digest(fn->content) == j.PatchedHash &&
            !writeAtomic(j.ConfigPath, original, fn->mode, false, j.PatchedHash))
            return false;
        return files::removeFile(files::pathFromUtf8(journalPath())).has_value();
    };
    if (!steps()) {
        supportlog::note(Kind::error, "transparent rollback incomplete", {{"cause", cause}});
        fail(Error("自动回退未完整完成；已保留恢复记录和原配置备份，请保持网关锁定"), true);
        result.Status = status_;
        return {result, vantor::fail(cause)};
    }
    supportlog::note(Kind::deploy, "transparent rollback done", {{"cause", cause}});
    // Only now, because j refers into the record and the steps above read it.
    record_.reset();
    status_.Active = false;
    status_.NeedsRestore = false;
    status_.Drift = false;
    // The original configuration is back without our rules, so the gateway stays locked although
    // no restore is owed.
    status_.RequireGatewayLock = true;
    status_.Message = "接入失败，已回退原配置；网关保持锁定。" + cause.message();
    status_.CheckedAt = Time::now();
    result.Status = status_;
    return {result, vantor::fail(cause)};
}

}  // namespace vantor::desktop
