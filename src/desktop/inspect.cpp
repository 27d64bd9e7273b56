// The read and undo side of the manager: inspection, restore and reconnect.
#include "base/files.hpp"
#include "base/supportlog.hpp"
#include "desktop/catalog.hpp"
#include "desktop/manager.hpp"
#include "desktop/patch.hpp"
#include "desktop/readiness.hpp"
#include "desktop/target.hpp"
#include "platform/paths.hpp"

#include <algorithm>

namespace vantor::desktop {

using supportlog::Kind;

namespace {

// A missing or non-string mode becomes an empty string, which inspect then reports as not being
// rule mode.
std::string coreMode(const nlohmann::json& g) {
    auto it = g.find("mode");
    return it != g.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything other than a boolean true under tun.enable counts as off, including a missing or
// malformed section.
bool coreTUN(const nlohmann::json& g) {
    auto it = g.find("tun");
    if (it == g.end() || !it->is_object()) return false;
    auto e = it->find("enable");
    return e != it->end() && e->is_boolean() && e->get<bool>();
}

}  // namespace

namespace {

constexpr const char* kRetired = "Clash Verge 已重新生成配置，接入规则已不在，请重新部署。";

// The drift message naming the depended core setting that another program changed, with
// what follows from it; otherwise when no one setting can be named.
Error settingChanged(const std::string& key, const char* then, const char* otherwise) {
    if (key.empty() || key == "*") return Error(otherwise);
    return Error("内核设置“" + settingLabel(key) + "”已被其他程序修改；" + then);
}

// Searches the tree depth first and stops at the first hit. Scalars are matched by substring, so a
// rule such as "DOMAIN,claude.ai,Vantor Local" counts just like the bare proxy name.
bool mentionsProxy(const yaml::Node& node) {
    static const std::string escaped = escapedProxyName();
    if (node.kind == yaml::Kind::scalar)
        return node.value.find(proxyName) != std::string::npos || node.value.find(escaped) != std::string::npos;
    for (const auto& child : node.children)
        if (child && mentionsProxy(*child)) return true;
    return false;
}

}  // namespace

// Tells whether anything the deployment added may still be in the file or the core. Every doubtful
// case answers true, because false lets the callers retire the deployment and delete its journal.
bool additionsRemain(const yaml::Document& file, const std::optional<std::vector<apiRule>>& rules,
                     const Options& options) {
    // The proxy entry, every rule routed to it and every DNS policy entry sent through it
    // name it; the refusals and our own direct rule are recognised by their text.
    if (mentionsProxy(*file.root)) return true;
    Options self = options;
    if (self.SelfProcessName.empty()) {
        if (auto name = platform::executableName()) self.SelfProcessName = *name;
    }
    auto texts = transparentRules(self);
    if (!texts) return true;
    std::vector<apiRule> ours;
    for (const auto& text : *texts) {
        // Brought into the same form as the file's and the core's rules, because isOurs compares
        // whole rules with ==.
        auto rule = normalizeRule(text);
        if (!rule) return true;
        ours.push_back(std::move(*rule));
    }
    auto isOurs = [&](const apiRule& r) {
        // The proxy test catches a rule routed to us whatever its domain, so an old rule is still
        // found after the user's extra domains have changed. Rules with another target have to
        // match one of ours exactly.
        return r.Proxy == proxyName || std::find(ours.begin(), ours.end(), r) != ours.end();
    };
    auto fileRules = configRules(file);
    if (!fileRules) return true;
    if (std::any_of(fileRules->begin(), fileRules->end(), isOurs)) return true;
    // No list from the core proves nothing about what it runs, so the additions are taken to
    // remain.
    if (!rules) return true;
    return std::any_of(rules->begin(), rules->end(), isOurs);
}

// Ends a deployment whose additions are gone, without touching the configuration or the core. The
// journal file is removed first: if that fails, record_ stays and a later inspection can try
// again. Even success returns an error, so that callers stop and the user learns that a new
// deployment is needed.
Result<void> Manager::retire() {
    if (!files::removeFile(files::pathFromUtf8(journalPath())))
        return vantor::fail(fail(Error("接入规则已不在，但未能清理恢复记录；请保持网关锁定并重新检查")));
    supportlog::note(Kind::restore, "transparent deployment retired; nothing of ours remains in the core");
    record_.reset();
    status_.Active = false;
    status_.NeedsRestore = false;
    status_.Drift = false;
    status_.RequireGatewayLock = true;
    status_.RulesAdded = 0;
    status_.DNSProtected = false;
    status_.Message = kRetired;
    status_.CheckedAt = Time::now();
    return vantor::fail(kRetired);
}

// Fills status_ from the file, the core and the journal, and stops at the first thing that does
// not hold. Without a record it checks that a deployment could be made; with one, that the applied
// deployment is still exactly in place. Callers hold mu_. view is written only on success.
Result<void> Manager::inspect(const ScopePtr& scope, const Options& options, coreView* view) {
    const bool recorded = record_.has_value();
    auto opts = resolved(options);
    if (!opts) return vantor::fail(fail(opts.error()));
    auto file = readConfig(opts->ConfigPath);
    if (!file) return vantor::fail(fail(file.error()));
    auto doc = parseConfig(file->content);
    if (!doc) return vantor::fail(fail(doc.error()));
    auto ctl = newController(*opts);
    if (!ctl) return vantor::fail(fail(ctl.error()));
    auto g = ctl->settings(scope);
    if (!g) return vantor::fail(fail(g.error()));

    std::string mode = coreMode(*g);
    bool tun = coreTUN(*g);
    // The mode is judged first: with mode "global" and TUN off, the message names only the mode.
    // The problem is returned further down, after the status fields are filled, so the user sees
    // the mode and TUN state along with it.
    const char* problem = mode != "rule" ? "正在运行的内核不是 Rule/规则模式；请先在代理软件中切换"
                          : !tun        ? "正在运行的内核没有启用 TUN；请先在代理软件中启用"
                                        : nullptr;

    status_.ConfigPath = opts->ConfigPath;
    status_.ControllerURL = opts->ControllerURL;
    status_.PipePath = opts->PipePath;
    status_.CoreMode = mode;
    status_.TUNEnabled = tun;
    // Read from the configuration file, unlike the mode and TUN, which come from the running core.
    bool sniffer = false;
    if (auto s = topValue(*doc, "sniffer"); s && s->kind == yaml::Kind::mapping) {
        auto e = mappingValue(*s, "enable");
        sniffer = e && e->kind == yaml::Kind::scalar && e->value == "true";
    }
    status_.SnifferEnabled = sniffer;
    status_.CheckedAt = Time::now();
    // Cleared before the remaining checks, so a failure below does not leave the previous
    // inspection's connections on show.
    status_.Connections.clear();
    status_.Warnings.clear();
    if (opts->Transparent) {
        status_.Transparent = true;
        status_.IncludeShared = opts->IncludeShared;
        // The option alone is not enough: a deployment that was prepared but not finished does not
        // count as protected.
        status_.DNSProtected = opts->ProtectDNS && record_ && record_->Stage == "applied";
        status_.Warnings.push_back("域名不可见、浏览器自带加密DNS及尚未识别的新域名可能漏判；不提供全机断网保护");
        if (opts->IncludeShared) status_.Warnings.push_back("共享登录、验证、统计域名会影响其他软件对同名域名的访问");
    }
    if (problem) return vantor::fail(fail(Error(problem), recorded));
    if (auto r = configReady(*doc); !r) return vantor::fail(fail(r.error(), recorded));
    auto rules = ctl->rules(scope);
    if (!rules) return vantor::fail(fail(rules.error()));
    // A disagreement is not reported until after the retirement check below. Otherwise a
    // regenerated file that the core has not loaded yet would stop here and the finished
    // deployment would never be retired.
    auto agree = rulesAgree(*doc, *rules);
    if (!agree) return vantor::fail(fail(agree.error()));

    std::string changed;  // the depended core setting that moved, if any
    bool intact = false;
    if (record_) {
        const journal& j = *record_;
        // Without recorded patched settings there is nothing to compare with, so changed stays
        // empty and settings play no part in the result.
        changed = j.PatchedCoreHash.empty() ? std::string() : coreChange(j, *g, true);
        // Everything has to hold at once. An edit to the file that leaves its rules alone still
        // changes the digest and so makes the deployment not intact.
        intact = *agree && j.Stage == "applied" && digest(file->content) == j.PatchedHash &&
                 objectHash(*rules) == j.PatchedRulesHash && changed.empty();
        // Nothing of ours left in the file or the core: the proxy software regenerated its
        // configuration and the deployment is over. An interrupted one that left the
        // original in place is still Restore's to finish.
        bool untouched = j.Stage != "applied" && digest(file->content) == j.OriginalHash &&
                         objectHash(*rules) == j.OriginalRulesHash;
        if (!intact && !untouched && !additionsRemain(*doc, *rules, *opts)) return retire();
    }
    if (!*agree)
        return vantor::fail(fail(Error("所选配置与内核当前规则不同，不能安全覆盖；请从代理软件选择当前生成的运行配置"), recorded));

    if (record_) {
        const journal& j = *record_;
        // True when the file and the rules still match the journal, which leaves a core setting as
        // the thing that moved. Only then is its key passed on; otherwise the empty key selects
        // the general message.
        bool onlySettings = j.Stage == "applied" && digest(file->content) == j.PatchedHash &&
                            objectHash(*rules) == j.PatchedRulesHash;
        if (!intact)
            return vantor::fail(fail(settingChanged(onlySettings ? changed : std::string(),
                                                    "已要求锁定网关，请在代理软件中改回，或先恢复",
                                                    "桌面接入配置或内核运行状态发生变化；已要求锁定网关，请先恢复或手动核对"),
                                     true));
        // NeedsRestore is true for a healthy deployment as well: it says that there is something
        // to undo, while Drift says that something went wrong.
        status_.Active = true;
        status_.NeedsRestore = true;
        status_.Drift = false;
        status_.RequireGatewayLock = false;
        status_.RulesAdded = j.RulesAdded;
        status_.Message = "已核对接入规则；仅覆盖当前运行的 TUN 内核，旧连接需重启 Claude 后重新核对";
    } else {
        status_.Active = false;
        status_.NeedsRestore = false;
        status_.Drift = false;
        status_.RequireGatewayLock = false;
        status_.Message = "已找到可接入的运行配置；尚未修改。接入后需重启 Claude 并核对连接";
    }
    // Best effort: the listing is shown, never a reason to fail.
    if (auto list = ctl->connectionsWithOptions(scope, *opts)) status_.Connections = std::move(*list);
    // The moves come last because the connection listing above still reads opts.
    if (view) *view = coreView{std::move(*opts), std::move(*file), std::move(*rules), std::move(*g)};
    return {};
}

// The status is returned with a failure too, holding whatever was read before the check that
// stopped the inspection.
std::pair<desktop::Status, Result<void>> Manager::Inspect(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    auto r = inspect(scope, options);
    if (!r) {
        supportlog::note(Kind::error, "transparent inspection failed",
                         {{"error", r.error()}, {"drift", status_.Drift}, {"needsRestore", status_.NeedsRestore}});
    }
    return {status_, r};
}

// Takes the lock and writes the support log around restore, which does the work and relies on the
// lock being held.
std::pair<ActionResult, Result<void>> Manager::Restore(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    supportlog::note(Kind::restore, "transparent restore started");
    auto out = restore(scope, options);
    if (out.second) {
        supportlog::note(Kind::restore, "transparent restore done");
    } else {
        supportlog::note(Kind::error, "transparent restore failed",
                         {{"error", out.second.error()}, {"drift", out.first.Status.Drift},
                          {"needsRestore", out.first.Status.NeedsRestore}});
    }
    return out;
}

// Works in three phases: read and compare everything without changing it, put the original
// configuration back into the core and verify it, then write the file and remove the journal. The
// journal outlives every failure before that last step, so a restore that stopped halfway can be
// run again.
std::pair<ActionResult, Result<void>> Manager::restore(const ScopePtr& scope, const Options& options) {
    if (!record_) return failed(Error("没有待恢复的桌面接入记录"));
    auto opts = resolved(options);
    if (!opts) return failed(opts.error());
    auto ctl = newController(*opts);
    if (!ctl) return failed(ctl.error());
    journal& j = *record_;

    // Opened and checked against the journal before anything is changed.
    auto backup = backups_.open(j.BackupName, j.OriginalHash);
    if (!backup) return failed(backup.error(), true);
    auto current = readConfig(j.ConfigPath);
    if (!current) return failed(current.error());
    auto r = ctl->rules(scope);
    if (!r) return failed(r.error());
    auto g = ctl->settings(scope);
    if (!g) return failed(g.error());
    // Each hash is compared below with two known states, the original and the patched one.
    std::string fh = digest(current->content), rh = objectHash(*r);

    // Only the settings the deployment depends on count: a log level or a port changed
    // live leaves the core recognised.
    const bool coreOriginal = coreChange(j, *g, false).empty();
    const bool patchedRecorded = !j.PatchedCoreHash.empty();
    bool coreKnown = coreOriginal || (patchedRecorded && coreChange(j, *g, true).empty());
    // A deployment that stopped between the reload and the recording of the new settings has no
    // patched hash. The core is then recognised by its patched rules, together with what
    // unrecordedReload makes of its settings.
    if (!coreKnown && j.Stage == "prepared" && !patchedRecorded)
        coreKnown = rh == j.PatchedRulesHash && unrecordedReload(j, *g);
    // File and rules are judged separately, so a mix is accepted: a restore that stopped after its
    // reload leaves the patched file on disk and the original rules in the core.
    bool fileKnown = fh == j.PatchedHash || fh == j.OriginalHash;
    bool rulesKnown = rh == j.PatchedRulesHash || rh == j.OriginalRulesHash;
    // A finished deployment has to match the patched state on both sides. With stage "applied", an
    // original file is a known file but still fails here, because something else put it back.
    // Other stages pass.
    bool applied = j.Stage != "applied" || (fh == j.PatchedHash && rh == j.PatchedRulesHash);
    if (!fileKnown || !rulesKnown || !coreKnown || !applied) {
        // The proxy software regenerated its configuration: nothing of ours is left to undo.
        auto doc = parseConfig(current->content);
        if (doc && !additionsRemain(*doc, *r, *opts)) {
            ActionResult out;
            out.BackupPath = backupPath();
            auto retired = retire();
            out.Status = status_;
            return {out, retired};
        }
    }
    const char* modified = "磁盘配置、规则或内核设置已被其他程序修改；恢复已停止并要求锁定网关，请手动合并私有备份";
    // Reached when the file and rules are recognised and only the settings are not, so one setting
    // can be named to the user.
    if (fileKnown && rulesKnown && !coreKnown) {
        // The core should run what its rules show: name the setting that differs from that.
        std::string key = coreChange(j, *g, patchedRecorded && rh == j.PatchedRulesHash);
        return failed(settingChanged(key, "恢复已停止并要求锁定网关，请在代理软件中改回后重试", modified), true);
    }
    if (!fileKnown || !rulesKnown) return failed(Error(modified), true);
    if (!applied) return failed(Error("已应用的接入配置被外部重写；恢复已停止并要求锁定网关，请手动核对"), true);
    // Read before the reload, which may reset the groups' choices; preserveSelectors needs this
    // map to put them back.
    auto selections = ctl->selectors(scope);
    if (!selections) return failed(selections.error());

    // Saved before the core is touched. If the journal still said "applied" after an interrupted
    // reload, the next attempt would find the original rules in the core and refuse at the applied
    // check.
    j.Stage = "restoring";
    if (auto saved = saveJournal(); !saved) return failed(saved.error());

    // Skipped when the core already runs the original state, for example when an earlier attempt
    // reloaded it but could not write the file.
    if (!(rh == j.OriginalRulesHash && coreOriginal)) {
        if (!ctl->reload(scope, *backup)) return failed(Error("原配置重载未确认，恢复记录已保留；请保持网关锁定"));
        if (auto kept = ctl->preserveSelectors(scope, *selections); !kept) return failed(kept.error());
    }
    mark("restore-reloaded");
    // Read back even when the reload was skipped: the file is only written once the core is shown
    // to run the original rules and settings.
    auto after = ctl->rules(scope);
    if (!after || objectHash(*after) != j.OriginalRulesHash)
        return failed(Error("原始规则恢复核对失败，请保持网关锁定"), true);
    auto settings = ctl->settings(scope);
    if (!settings || !coreChange(j, *settings, false).empty())
        return failed(Error("原始内核设置恢复核对失败，请保持网关锁定"), true);
    const Error rewritten("恢复过程中磁盘配置被其他程序修改，未覆盖新配置；请手动核对");
    // fh was taken before the reload, which may run for up to 45 seconds. A file written by
    // another program in the meantime has a different digest and is left as it is.
    auto again = readConfig(j.ConfigPath);
    if (!again || digest(again->content) != fh) return failed(rewritten, true);
    mark("restore-checked");
    // Nothing is written when the disk already holds the original. foreign separates a file that
    // another program changed from an ordinary write failure, since the user has to act
    // differently on each.
    if (fh != j.OriginalHash) {
        bool foreign = false;
        if (!writeAtomic(j.ConfigPath, *backup, current->mode, false, fh, &foreign)) {
            if (foreign) return failed(rewritten, true);
            return failed(Error("内核已恢复，但无法还原磁盘文件；备份和恢复记录已保留"));
        }
    }
    // The journal goes last, because without it Restore has no record to work from.
    if (!files::removeFile(files::pathFromUtf8(journalPath())))
        return failed(Error("配置已恢复，但未能清理恢复记录；请保持网关锁定并重新检查"));

    // Taken while record_ is still set, and added to the result after the reset.
    std::string kept = backupPath();
    // Verified: the older backups can go, never the one just restored.
    backups_.prune(j.BackupName);
    // j refers into record_, so it must not be used after this line.
    record_.reset();
    // A fresh Status drops the warnings, connections and counts of the ended deployment; only the
    // fields set below carry over.
    status_ = desktop::Status{};
    status_.RequireGatewayLock = true;
    status_.RestartClaude = true;
    status_.Message = "已恢复接入前的配置并核对原始规则；私有备份已保留。请重启 Claude，让后续连接使用原来的网络规则";
    status_.ConfigPath = opts->ConfigPath;
    status_.ControllerURL = opts->ControllerURL;
    status_.PipePath = opts->PipePath;
    status_.CheckedAt = Time::now();
    ActionResult out = result();
    out.BackupPath = kept;
    return {out, {}};
}

// Closes the recognised connections in the core so that their programs have to open new ones under
// the deployed rules. The inspection comes first, so a deployment that has drifted closes nothing.
// The count is returned on failure too.
std::pair<int, Result<void>> Manager::Reconnect(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    if (!record_ || !status_.Active) return {0, vantor::fail("请先完成透明接入，再重连已识别的连接")};
    if (auto r = inspect(scope, options); !r) return {0, r};
    auto opts = resolved(options);
    if (!opts) return {0, vantor::fail(opts.error())};
    auto ctl = newController(*opts);
    if (!ctl) return {0, vantor::fail(ctl.error())};
    // The raw answer is used because connectionsWithOptions drops the ids and stops at 100
    // entries.
    auto list = ctl->get<connectionsAnswer>(scope, "/connections");
    if (!list) return {0, vantor::fail(list.error())};
    int closed = 0;
    for (const auto& c : list->connections) {
        std::string kind = classify(c.metadata.host, c.metadata.process, c.metadata.processPath, *opts);
        // Candidates are listed for the user but not closed, and an entry without an id cannot be
        // addressed.
        if (kind.empty() || kind == "candidate" || c.id.empty()) continue;
        // Stops at the first failure: if the third of five deletions fails, the result is 2 with
        // an error, and the remaining connections stay open.
        if (!ctl->request(scope, "DELETE", "/connections/" + escapeSegment(c.id))) {
            supportlog::note(Kind::error, "transparent reconnect incomplete", {{"closed", closed}});
            return {closed, vantor::fail("部分已识别连接重连未完成，请重新加载Claude页面")};
        }
        ++closed;
    }
    supportlog::note(Kind::deploy, "transparent reconnect", {{"closed", closed}});
    return {closed, {}};
}

}  // namespace vantor::desktop
