// The read and undo side of the manager: inspection, restore and reconnect.
#include "base/files.hpp"
#include "desktop/catalog.hpp"
#include "desktop/manager.hpp"
#include "desktop/patch.hpp"
#include "desktop/readiness.hpp"
#include "desktop/target.hpp"

namespace vantor::desktop {

namespace {

std::string coreMode(const nlohmann::json& g) {
    auto it = g.find("mode");
    return it != g.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool coreTUN(const nlohmann::json& g) {
    auto it = g.find("tun");
    if (it == g.end() || !it->is_object()) return false;
    auto e = it->find("enable");
    return e != it->end() && e->is_boolean() && e->get<bool>();
}

}  // namespace

Result<void> Manager::inspect(const ScopePtr& scope, const Options& options) {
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
    const char* problem = mode != "rule" ? "正在运行的内核不是 Rule/规则模式；请先在代理软件中切换"
                          : !tun        ? "正在运行的内核没有启用 TUN；请先在代理软件中启用"
                                        : nullptr;

    status_.ConfigPath = opts->ConfigPath;
    status_.ControllerURL = opts->ControllerURL;
    status_.PipePath = opts->PipePath;
    status_.CoreMode = mode;
    status_.TUNEnabled = tun;
    bool sniffer = false;
    if (auto s = topValue(*doc, "sniffer"); s && s->kind == yaml::Kind::mapping) {
        auto e = mappingValue(*s, "enable");
        sniffer = e && e->kind == yaml::Kind::scalar && e->value == "true";
    }
    status_.SnifferEnabled = sniffer;
    status_.CheckedAt = Time::now();
    status_.Connections.clear();
    status_.Warnings.clear();
    if (opts->Transparent) {
        status_.Transparent = true;
        status_.IncludeShared = opts->IncludeShared;
        status_.DNSProtected = opts->ProtectDNS && record_ && record_->Stage == "applied";
        status_.Warnings.push_back("域名不可见、浏览器自带加密DNS及尚未识别的新域名可能漏判；不提供全机断网保护");
        if (opts->IncludeShared) status_.Warnings.push_back("共享登录、验证、统计域名会影响其他软件对同名域名的访问");
    }
    if (problem) return vantor::fail(fail(Error(problem), recorded));
    if (auto r = configReady(*doc); !r) return vantor::fail(fail(r.error(), recorded));
    auto rules = ctl->rules(scope);
    if (!rules) return vantor::fail(fail(rules.error()));
    auto agree = rulesAgree(*doc, *rules);
    if (!agree) return vantor::fail(fail(agree.error()));
    if (!*agree)
        return vantor::fail(fail(Error("所选配置与内核当前规则不同，不能安全覆盖；请从代理软件选择当前生成的运行配置"), recorded));

    if (record_) {
        const journal& j = *record_;
        bool intact = j.Stage == "applied" && digest(file->content) == j.PatchedHash &&
                      objectHash(*rules) == j.PatchedRulesHash &&
                      (j.PatchedCoreHash.empty() || objectHash(*g) == j.PatchedCoreHash);
        if (!intact)
            return vantor::fail(fail(Error("桌面接入配置或内核运行状态发生变化；已要求锁定网关，请先恢复或手动核对"), true));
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
    return {};
}

std::pair<desktop::Status, Result<void>> Manager::Inspect(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    auto r = inspect(scope, options);
    return {status_, r};
}

std::pair<ActionResult, Result<void>> Manager::Restore(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    return restore(scope, options);
}

std::pair<ActionResult, Result<void>> Manager::restore(const ScopePtr& scope, const Options& options) {
    if (!record_) return failed(Error("没有待恢复的桌面接入记录"));
    auto opts = resolved(options);
    if (!opts) return failed(opts.error());
    auto ctl = newController(*opts);
    if (!ctl) return failed(ctl.error());
    journal& j = *record_;

    auto backup = readConfig(backupPath());
    if (!backup || digest(backup->content) != j.OriginalHash)
        return failed(Error("原配置备份丢失或校验失败，不能安全恢复"), true);
    auto current = readConfig(j.ConfigPath);
    if (!current) return failed(current.error());
    auto r = ctl->rules(scope);
    if (!r) return failed(r.error());
    auto g = ctl->settings(scope);
    if (!g) return failed(g.error());
    std::string fh = digest(current->content), rh = objectHash(*r), gh = objectHash(*g);

    bool coreKnown = gh == j.OriginalCoreHash || (!j.PatchedCoreHash.empty() && gh == j.PatchedCoreHash);
    if (!coreKnown && j.Stage == "prepared" && j.PatchedCoreHash.empty() && !j.CoreInvariantHash.empty()) {
        auto fpm = g->find("find-process-mode");
        coreKnown = deploymentInvariant(*g, j.Transparent) == j.CoreInvariantHash && rh == j.PatchedRulesHash &&
                    fpm != g->end() && fpm->is_string() && fpm->get<std::string>() == "always";
    }
    bool fileKnown = fh == j.PatchedHash || fh == j.OriginalHash;
    bool rulesKnown = rh == j.PatchedRulesHash || rh == j.OriginalRulesHash;
    if (!fileKnown || !rulesKnown || !coreKnown)
        return failed(Error("磁盘配置、规则或内核设置已被其他程序修改；恢复已停止并要求锁定网关，请手动合并私有备份"), true);
    if (j.Stage == "applied" && (fh != j.PatchedHash || rh != j.PatchedRulesHash))
        return failed(Error("已应用的接入配置被外部重写；恢复已停止并要求锁定网关，请手动核对"), true);
    auto selections = ctl->selectors(scope);
    if (!selections) return failed(selections.error());

    j.Stage = "restoring";
    if (auto saved = saveJournal(); !saved) return failed(saved.error());

    if (!(rh == j.OriginalRulesHash && gh == j.OriginalCoreHash)) {
        if (!ctl->reload(scope, backup->content)) return failed(Error("原配置重载未确认，恢复记录已保留；请保持网关锁定"));
        if (auto kept = ctl->preserveSelectors(scope, *selections); !kept) return failed(kept.error());
    }
    auto after = ctl->rules(scope);
    if (!after || objectHash(*after) != j.OriginalRulesHash)
        return failed(Error("原始规则恢复核对失败，请保持网关锁定"), true);
    auto settings = ctl->settings(scope);
    if (!settings || objectHash(*settings) != j.OriginalCoreHash)
        return failed(Error("原始内核设置恢复核对失败，请保持网关锁定"), true);
    auto again = readConfig(j.ConfigPath);
    if (!again || digest(again->content) != fh)
        return failed(Error("恢复过程中磁盘配置被其他程序修改，未覆盖新配置；请手动核对"), true);
    if (fh != j.OriginalHash && !writeAtomic(j.ConfigPath, backup->content, current->mode, false))
        return failed(Error("内核已恢复，但无法还原磁盘文件；备份和恢复记录已保留"));
    if (!files::removeFile(files::pathFromUtf8(journalPath())))
        return failed(Error("配置已恢复，但未能清理恢复记录；请保持网关锁定并重新检查"));

    std::string kept = backupPath();
    record_.reset();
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

std::pair<int, Result<void>> Manager::Reconnect(const ScopePtr& scope, const Options& options) {
    std::lock_guard lock(mu_);
    if (!record_ || !status_.Active) return {0, vantor::fail("请先完成透明接入，再重连已识别的连接")};
    if (auto r = inspect(scope, options); !r) return {0, r};
    auto opts = resolved(options);
    if (!opts) return {0, vantor::fail(opts.error())};
    auto ctl = newController(*opts);
    if (!ctl) return {0, vantor::fail(ctl.error())};
    auto list = ctl->get<connectionsAnswer>(scope, "/connections");
    if (!list) return {0, vantor::fail(list.error())};
    int closed = 0;
    for (const auto& c : list->connections) {
        std::string kind = classify(c.metadata.host, c.metadata.process, c.metadata.processPath, *opts);
        if (kind.empty() || kind == "candidate" || c.id.empty()) continue;
        if (!ctl->request(scope, "DELETE", "/connections/" + escapeSegment(c.id)))
            return {closed, vantor::fail("部分已识别连接重连未完成，请重新加载Claude页面")};
        ++closed;
    }
    return {closed, {}};
}

}  // namespace vantor::desktop
