#include "desktop/manager.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "desktop/patch.hpp"
#include "desktop/readiness.hpp"
#include "desktop/target.hpp"
#include "platform/paths.hpp"
#include "platform/security.hpp"

#include <filesystem>
#include <system_error>

namespace vantor::desktop {

namespace fs = std::filesystem;

namespace {

bool validStage(std::string_view s) {
    return s == "prepared" || s == "core-applied" || s == "applied" || s == "restoring";
}

// A file name of its own: no folder part, not "." or "..".
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
           files::utf8FromPath(files::pathFromUtf8(name).filename()) == name;
}

std::string randomNumber() {
    auto bytes = crypto::randomBytes(8);
    std::uint64_t n = 0;
    if (bytes) {
        for (unsigned char b : *bytes) n = (n << 8) | b;
    } else {
        n = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    return std::to_string(n);
}

}  // namespace

Result<void> writeAtomic(const std::string& path, std::string_view bytes, std::uint32_t mode, bool privateFile) {
    fs::path target = files::pathFromUtf8(path);
    files::AtomicWriteOptions options;
    options.mode = privateFile ? 0600 : (mode & 0777);
    options.prepare = [&](const fs::path& temporary) -> Result<void> {
        if (privateFile) return platform::restrictPrivate(temporary, false);
        return platform::preservePermissions(target, temporary, mode);
    };
    return files::writeFileAtomic(target, bytes, options);
}

Manager::Manager(std::string stateDir) {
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

    auto blocked = [&](const char* text) {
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

std::unique_ptr<Manager> NewManager(std::string stateDir) { return std::make_unique<Manager>(std::move(stateDir)); }

std::string Manager::journalPath() const {
    return files::utf8FromPath(files::pathFromUtf8(stateDir_) / std::string(journalName));
}

std::string Manager::backupPath() const {
    if (!record_) return {};
    return files::utf8FromPath(files::pathFromUtf8(stateDir_) / files::pathFromUtf8(record_->BackupName));
}

ActionResult Manager::result() const {
    ActionResult r;
    r.Status = status_;
    r.RulesAdded = status_.RulesAdded;
    r.BackupPath = backupPath();
    return r;
}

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
    if (!record_) return {};
    std::string text = json::encode(*record_, json::indented);
    if (!writeAtomic(journalPath(), text, 0600, true)) return vantor::fail("无法安全保存恢复记录");
    return {};
}

Result<Options> Manager::resolved(Options options) {
    if (loadErr_) return vantor::fail(*loadErr_);
    if (record_) {
        if (options.ConfigPath.empty()) options.ConfigPath = record_->ConfigPath;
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
    fs::path real = fs::canonical(absolute, ec);
    if (ec) return vantor::fail("无法找到运行配置文件");
    options.ConfigPath = files::utf8FromPath(real);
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

std::pair<ActionResult, Result<void>> Manager::failed(Error e, bool drift) {
    Error err = fail(std::move(e), drift);
    return {result(), vantor::fail(err)};
}

std::pair<ActionResult, Result<void>> Manager::Apply(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    return apply(scope, options);
}

std::pair<ActionResult, Result<void>> Manager::apply(const ScopePtr& scope, const Options& options) {
    if (record_) return failed(Error("已有未恢复的桌面接入记录，请先恢复后再接入"));
    if (auto r = inspect(scope, options); !r) return {result(), vantor::fail(r.error())};
    auto opts = resolved(options);
    if (!opts) return failed(opts.error());
    auto ctl = newController(*opts);
    if (!ctl) return failed(ctl.error());
    auto file = readConfig(opts->ConfigPath);
    if (!file) return failed(file.error());
    const std::string& original = file->content;
    auto r0 = ctl->rules(scope);
    if (!r0) return failed(r0.error());
    auto doc = parseConfig(original);
    if (!doc) return failed(doc.error());
    auto agree = rulesAgree(*doc, *r0);
    if (!agree || !*agree || !*r0) return failed(Error("运行配置在检查后已变化，请重新检查"));
    auto g0 = ctl->settings(scope);
    if (!g0) return failed(g0.error());
    const auto& mode = (*g0)["mode"];
    if (!mode.is_string() || mode.get<std::string>() != "rule")
        return failed(Error("正在运行的内核不是 Rule/规则模式；请先在代理软件中切换"));
    bool tunOn = g0->contains("tun") && (*g0)["tun"].is_object() && (*g0)["tun"].contains("enable") &&
                 (*g0)["tun"]["enable"] == true;
    if (!tunOn) return failed(Error("正在运行的内核没有启用 TUN；请先在代理软件中启用"));
    auto s0 = ctl->selectors(scope);
    if (!s0) return failed(s0.error());
    if (opts->SelfProcessName.empty()) {
        // Empty stands for the running executable; left empty, the rules refuse it.
        if (auto self = platform::executableName()) opts->SelfProcessName = *self;
    }
    auto patched = patchConfig(original, *opts);
    if (!patched) return failed(patched.error());
    std::vector<apiRule> expected = patched->added;
    expected.insert(expected.end(), (*r0)->begin(), (*r0)->end());

    // Backup and journal.
    fs::path dir = files::pathFromUtf8(stateDir_);
    if (!files::createDirectories(dir, 0700)) return failed(Error("无法创建私有恢复目录"));
    if (!platform::restrictPrivate(dir, true)) return failed(Error("无法设置私有恢复目录权限，已停止接入"));
    std::string backupName;
    for (int attempt = 0; attempt < 16 && backupName.empty(); ++attempt) {
        std::string name = "original-" + randomNumber() + ".yaml";
        std::error_code ec;
        if (!fs::exists(dir / name, ec) && !ec) backupName = name;
    }
    if (backupName.empty()) return failed(Error("无法创建原配置备份"));
    if (!writeAtomic(files::utf8FromPath(dir / backupName), original, 0600, true))
        return failed(Error("无法安全保存原配置备份"));

    journal j;
    j.Version = 1;
    j.Stage = "prepared";
    j.ConfigPath = opts->ConfigPath;
    j.ControllerURL = opts->ControllerURL;
    j.PipePath = opts->PipePath;
    j.BackupName = backupName;
    j.OriginalHash = digest(original);
    j.PatchedHash = digest(patched->content);
    j.OriginalRulesHash = objectHash(*r0);
    j.PatchedRulesHash = objectHash(expected);
    j.OriginalCoreHash = objectHash(*g0);
    j.CoreInvariantHash = deploymentInvariant(*g0, opts->Transparent);
    j.RulesAdded = static_cast<std::int64_t>(patched->added.size());
    j.ConfigMode = file->mode;
    j.CreatedAt = Time::now();
    j.Transparent = opts->Transparent;
    j.IncludeShared = opts->IncludeShared;
    j.ProtectDNS = opts->ProtectDNS;
    j.ExtraDomains = opts->ExtraDomains;
    record_ = j;
    status_.NeedsRestore = true;
    status_.RulesAdded = j.RulesAdded;
    if (auto r = saveJournal(); !r) return failed(r.error());
    mark("prepared");

    // Last check before the reload.
    {
        auto again = readConfig(opts->ConfigPath);
        auto rules = ctl->rules(scope);
        if (!again || !rules || digest(again->content) != j.OriginalHash || objectHash(*rules) != j.OriginalRulesHash)
            return failed(Error("备份期间配置发生变化，未执行重载；请先恢复记录"), true);
    }

    // Reload and verification; from here a failure rolls back.
    auto rollback = [&](Error cause) { return rollbackApply(*ctl, original, *s0, cause, result()); };
    if (auto r = ctl->reload(scope, patched->content); !r) return rollback(r.error());
    mark("reloaded");
    auto r1 = ctl->rules(scope);
    if (!r1 || !sameRules(*r1, expected)) return rollback(Error("内核未完整加载新增规则，接入验证失败"));
    auto g1 = ctl->settings(scope);
    if (!g1 || deploymentInvariant(*g1, opts->Transparent) != j.CoreInvariantHash)
        return rollback(Error("重载改变了原有内核设置，接入验证失败"));
    if (opts->Transparent && g1->contains("sniffing") && (*g1)["sniffing"] != true)
        return rollback(Error("内核未启用请求的域名嗅探，接入验证失败"));
    if (auto r = ctl->preserveSelectors(scope, *s0); !r) return rollback(r.error());
    record_->PatchedCoreHash = objectHash(*g1);
    record_->Stage = "core-applied";
    if (auto r = saveJournal(); !r) return rollback(r.error());
    mark("core-applied");

    // Writing the file.
    auto before = readConfig(opts->ConfigPath);
    if (!before || digest(before->content) != j.OriginalHash)
        return failed(Error("内核已接入，但磁盘配置被其他程序修改；已要求锁定网关并保留备份，未覆盖新配置"), true);
    if (!writeAtomic(opts->ConfigPath, patched->content, file->mode, false))
        return rollback(Error("无法保存接入后的运行配置"));
    mark("file-written");
    record_->Stage = "applied";
    if (!saveJournal()) return failed(Error("接入已加载，但无法更新恢复记录；请保持网关锁定并恢复"));

    bool sniffer = status_.SnifferEnabled || opts->Transparent;
    auto warnings = status_.Warnings;
    status_ = desktop::Status{};
    status_.Active = true;
    status_.NeedsRestore = true;
    status_.Message = "已应用并核对接入规则。重新加载 Claude 网页，并重启桌面 Claude 后核对实际连接；既有连接未强制关闭";
    status_.ConfigPath = opts->ConfigPath;
    status_.ControllerURL = opts->ControllerURL;
    status_.PipePath = opts->PipePath;
    status_.CoreMode = "rule";
    status_.TUNEnabled = true;
    status_.SnifferEnabled = sniffer;
    status_.RulesAdded = j.RulesAdded;
    status_.RestartClaude = true;
    status_.CheckedAt = Time::now();
    status_.Transparent = opts->Transparent;
    status_.IncludeShared = opts->IncludeShared;
    status_.DNSProtected = opts->ProtectDNS;
    status_.Warnings = std::move(warnings);
    return {result(), {}};
}

std::pair<ActionResult, Result<void>> Manager::rollbackApply(controller& ctl, const std::string& original,
                                                             const selectorMap& selections, const Error& cause,
                                                             ActionResult result) {
    // Its own time: a cancelled or timed-out deployment still rolls back.
    auto scope = Scope::withTimeout(Scope::background(), rollbackLimit);
    const journal& j = *record_;
    auto rn = ctl.rules(scope);
    auto gn = ctl.settings(scope);
    auto fn = readConfig(j.ConfigPath);

    bool settingsKnown = false;
    if (gn) {
        std::string gh = objectHash(*gn);
        const auto& fpm = (*gn)["find-process-mode"];
        settingsKnown = gh == j.OriginalCoreHash || (!j.PatchedCoreHash.empty() && gh == j.PatchedCoreHash) ||
                        (deploymentInvariant(*gn, j.Transparent) == j.CoreInvariantHash && fpm.is_string() &&
                         fpm.get<std::string>() == "always");
    }
    bool rulesKnown = rn && fn && settingsKnown &&
                      (objectHash(*rn) == j.OriginalRulesHash || objectHash(*rn) == j.PatchedRulesHash);
    bool fileKnown = rulesKnown && (digest(fn->content) == j.OriginalHash || digest(fn->content) == j.PatchedHash);
    if (!fileKnown) {
        fail(Error("接入失败且状态无法安全确认；已要求锁定网关并保留备份，未覆盖其他配置"), true);
        result.Status = status_;
        return {result, vantor::fail(cause.message() + "；自动回退未完成，请使用恢复功能或私有备份核对")};
    }

    auto steps = [&]() -> bool {
        if (!ctl.reload(scope, original)) return false;
        if (!ctl.preserveSelectors(scope, selections)) return false;
        auto rules = ctl.rules(scope);
        if (!rules || objectHash(*rules) != j.OriginalRulesHash) return false;
        auto settings = ctl.settings(scope);
        if (!settings || objectHash(*settings) != j.OriginalCoreHash) return false;
        if (digest(fn->content) == j.PatchedHash && !writeAtomic(j.ConfigPath, original, fn->mode, false)) return false;
        return files::removeFile(files::pathFromUtf8(journalPath())).has_value();
    };
    if (!steps()) {
        fail(Error("自动回退未完整完成；已保留恢复记录和原配置备份，请保持网关锁定"), true);
        result.Status = status_;
        return {result, vantor::fail(cause)};
    }
    record_.reset();
    status_.Active = false;
    status_.NeedsRestore = false;
    status_.Drift = false;
    status_.RequireGatewayLock = true;
    status_.Message = "接入失败，已回退原配置；网关保持锁定。" + cause.message();
    status_.CheckedAt = Time::now();
    result.Status = status_;
    return {result, vantor::fail(cause)};
}

}  // namespace vantor::desktop
