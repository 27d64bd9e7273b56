#include "claudeonly/policy.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "claudeonly/domains.hpp"
#include "claudeonly/jsonfile.hpp"
#include "claudeonly/pac.hpp"

#include <algorithm>

namespace vantor::claudeonly {

namespace {

namespace fs = std::filesystem;

// The defaults are the fixed members of the policy, so PolicyValues sets only ProxyPacUrl. Values
// are compared as encoded text, so a renamed or added field makes values written earlier count as
// foreign.
struct proxySettings {
    std::string ProxyMode = "pac_script";
    bool ProxyPacMandatory = true;
    std::string ProxyPacUrl;

    template <class V>
    void fields(V& v) {
        v("ProxyMode", ProxyMode);
        v("ProxyPacMandatory", ProxyPacMandatory);
        v("ProxyPacUrl", ProxyPacUrl);
    }
};

constexpr std::string_view pacDataPrefix = "data:application/x-ns-proxy-autoconfig;base64,";
// Far above the longest script PAC writes.
constexpr std::size_t maxPacBytes = 256u << 10;

Result<void> writeJournal(const fs::path& path, const policyJournal& j) { return writeJSON(path, j); }

policyBatch setChanges(const std::vector<policyEntry>& entries, const policyParams& built) {
    policyBatch out{{}, built};
    for (const auto& e : entries) out.Changes.push_back({"set", e.Key, e.Name, e.Value});
    return out;
}

// The browsers' keys, and the vendor keys above them, that do not exist yet: parents first.
Result<std::vector<std::string>> missingKeys(PolicyStore& store, const std::vector<policyEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        const auto cut = e.Key.rfind('\\');
        // Only one level above the browser's key is looked at: for
        // "Software\Policies\Google\Chrome" first "Software\Policies\Google", then the key itself.
        // RestorePolicies walks the list backwards and relies on this order.
        for (const std::string& key : {cut == std::string::npos ? std::string() : e.Key.substr(0, cut), e.Key}) {
            // Each browser has several entries under the same key, so a missing key would
            // otherwise be listed more than once.
            if (key.empty() || std::find(out.begin(), out.end(), key) != out.end()) continue;
            auto has = store.HasKey(key);
            if (!has) return fail(has.error());
            if (!*has) out.push_back(key);
        }
    }
    return out;
}

}  // namespace

std::string changedPlace(const policyChange& c) { return c.Name.empty() ? c.Key : c.Key + "\\" + c.Name; }

const std::vector<Browser>& defaultBrowsers() {
    static const std::vector<Browser> list{
        {"Chrome", "Software\\Policies\\Google\\Chrome"},
        {"Edge", "Software\\Policies\\Microsoft\\Edge"},
    };
    return list;
}

Result<void> PolicyStore::Commit(const policyBatch& batch, consent) {
    for (const auto& c : batch.Changes) {
        Result<void> r = c.Op == "set"      ? Set(c.Key, c.Name, c.Value)
                         : c.Op == "delete" ? Delete(c.Key, c.Name)
                         : c.Op == "removeKey" ? RemoveEmptyKey(c.Key)
                                               : Result<void>(fail("unknown policy change " + c.Op));
        if (!r) return r;
    }
    return {};
}

Result<void> RegistryStore::Delete(std::string_view key, std::string_view name) {
    auto k = platform::RegistryKey::open(Root, path(key), true);
    if (!k) {
        // A missing key or value counts as deleted, so a restore that stopped halfway can be
        // repeated.
        if (k.error().isNotFound()) return {};
        return fail(k.error());
    }
    auto r = k->remove(name);
    if (!r && !r.error().isNotFound()) return r;
    return {};
}

Result<std::optional<std::string>> RegistryStore::Get(std::string_view key, std::string_view name) {
    auto k = platform::RegistryKey::open(Root, path(key), false);
    if (!k) {
        if (k.error().isNotFound()) return std::nullopt;
        return fail(k.error());
    }
    auto v = k->get(name);
    if (!v) {
        if (v.error().isNotFound()) return std::nullopt;
        return fail(std::string(notPlainString));
    }
    // A value of another type is an error, not an absent value; checkForeign then stops instead of
    // letting it be overwritten.
    if (v->type != platform::RegistryType::string) return fail(std::string(notPlainString));
    return std::optional<std::string>(std::move(v->text));
}

Result<void> RegistryStore::Set(std::string_view key, std::string_view name, std::string_view value) {
    auto k = platform::RegistryKey::create(Root, path(key));
    if (!k) return fail(k.error());
    return k->setString(name, value);
}

Result<bool> RegistryStore::HasKey(std::string_view key) { return platform::registryKeyExists(Root, path(key)); }

Result<void> RegistryStore::RemoveEmptyKey(std::string_view key) {
    return platform::removeEmptyRegistryKey(Root, path(key));
}

Result<policyValuesResult> PolicyValues(const policyParams& p) {
    auto pac = PAC(p.Gateway, p.IncludeShared, p.ExtraDomains, p.Upstream.Proxy, p.Upstream.Bypass);
    if (!pac) return fail(pac.error());
    auto hosts = Hosts(p.IncludeShared, p.ExtraDomains);
    if (!hosts) return fail(hosts.error());

    proxySettings ps;
    ps.ProxyPacUrl = std::string(pacDataPrefix) + base64Encode(pac->script);
    std::vector<rule> rules;
    for (const auto& h : *hosts) {
        if (h.Shared) continue;
        rules.push_back({(h.Suffix ? "https://[*.]" : "https://") + h.Name, "disable_non_proxied_udp"});
    }
    policyValuesResult out;
    out.built = p;
    out.values["ProxySettings"] = json::encode(ps);
    out.values["WebRtcIPHandlingUrl"] = json::encode(rules);
    out.warnings = std::move(pac->warnings);
    return out;
}

Result<void> checkPolicyValue(std::string_view name, std::string_view value) {
    constexpr std::size_t limit = 1u << 20;
    const auto refused = [&] { return fail("策略值 " + std::string(name) + " 不是本程序写入的格式，未做修改"); };
    if (name == "ProxySettings") {
        proxySettings ps;
        // Encoding the decoded value again must give the same text, so extra whitespace is refused
        // even where the JSON itself is valid.
        if (!json::decodeStrict(value, ps, limit) || json::encode(ps) != value) return refused();
        // The prefix must be confirmed here, because the substr below throws when the URL is
        // shorter than the prefix.
        if (ps.ProxyMode != "pac_script" || !ps.ProxyPacMandatory || !ps.ProxyPacUrl.starts_with(pacDataPrefix)) {
            return refused();
        }
        auto script = base64Decode(std::string_view(ps.ProxyPacUrl).substr(pacDataPrefix.size()));
        if (!script || script->size() > maxPacBytes ||
            !std::string_view(reinterpret_cast<const char*>(script->data()), script->size()).starts_with(pacOpening)) {
            return refused();
        }
        return {};
    }
    if (name == "WebRtcIPHandlingUrl") {
        std::vector<rule> rules;
        if (!json::decodeStrict(value, rules, limit) || json::encode(rules) != value || rules.size() > 256) {
            return refused();
        }
        for (const rule& r : rules) {
            std::string_view host = r.URL;
            if (r.Handling != "disable_non_proxied_udp" || !host.starts_with("https://")) return refused();
            host.remove_prefix(8);
            if (host.starts_with("[*.]")) host.remove_prefix(4);
            if (host.empty() || host.size() > 253) return refused();
            for (char c : host)
                if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return refused();
        }
        return {};
    }
    return fail("策略项 " + std::string(name) + " 不属于 Claude 专用模式，未做修改");
}

// The order is fixed: browsers as listed, and within each the value names in the map's sorted
// order. UpdatePolicies compares old and new entries by index and depends on this.
std::vector<policyEntry> policyEntries(const std::vector<Browser>& browsers,
                                       const std::map<std::string, std::string>& values) {
    std::vector<policyEntry> out;
    for (const auto& b : browsers)
        for (const auto& [name, value] : values) out.push_back({b.Key, name, value});
    return out;
}

Result<void> checkForeign(PolicyStore& store, const std::vector<policyEntry>& entries) {
    for (const auto& e : entries) {
        auto v = store.Get(e.Key, e.Name);
        if (!v) return fail(v.error());
        // An absent value or one with exactly our text passes; checkOwned below is stricter and
        // refuses an absent value too.
        if (*v && **v != e.Value) {
            return fail(e.Key + " 下已有 " + e.Name + " 策略（可能由单位或其他软件设置），未做任何修改");
        }
    }
    return {};
}

Result<void> checkOwned(PolicyStore& store, const std::vector<policyEntry>& entries) {
    for (const auto& e : entries) {
        auto v = store.Get(e.Key, e.Name);
        if (!v) return fail(v.error());
        if (!*v || **v != e.Value) return fail(e.Key + "\\" + e.Name + " 已被删除或修改，未覆盖");
    }
    return {};
}

Result<void> ApplyPolicies(PolicyStore& store, const fs::path& journalPath, const std::vector<Browser>& browsers,
                           const policyValuesResult& values) {
    if (fileExists(journalPath)) return fail("已有未还原的浏览器策略记录，请先还原，或用更新代替重新应用");
    auto entries = policyEntries(browsers, values.values);
    if (auto r = checkForeign(store, entries); !r) return r;
    auto created = missingKeys(store, entries);
    if (!created) return fail(created.error());
    policyJournal j{1, "applying", entries, std::move(*created)};
    // The journal comes first, so that a restore can find whatever gets written.
    if (auto r = writeJournal(journalPath, j); !r) return r;
    if (auto r = store.Commit(setChanges(entries, values.built)); !r) {
        // A declined consent prompt wrote nothing and says so itself.
        if (r.error().is(ErrorKind::canceled)) return r;
        return fail(r.error().wrap("写入浏览器策略失败，已记录可还原的部分："));
    }
    j.Stage = "applied";
    return writeJournal(journalPath, j);
}

Result<void> UpdatePolicies(PolicyStore& store, const fs::path& journalPath, const std::vector<Browser>& browsers,
                            const policyValuesResult& values, consent c) {
    policyJournal j;
    if (auto r = readJSON(journalPath, j); !r) return fail("没有可更新的浏览器策略记录");
    if (auto r = checkOwned(store, j.Entries); !r) return r;
    auto entries = policyEntries(browsers, values.values);
    bool same = entries.size() == j.Entries.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i) {
        same = entries[i].Key == j.Entries[i].Key && entries[i].Name == j.Entries[i].Name;
    }
    if (!same) return fail("浏览器列表或策略项已变化，请先还原再重新应用");
    const policyJournal before = j;
    j.Stage = "applying";
    j.Entries = entries;
    if (auto r = writeJournal(journalPath, j); !r) return r;
    if (auto r = store.Commit(setChanges(entries, values.built), c); !r) {
        // Nothing was written: the old journal still says what the keys hold, so a later
        // update (or restore) finds them as recorded.
        if (r.error().is(ErrorKind::denied) || r.error().is(ErrorKind::canceled)) (void)writeJournal(journalPath, before);
        return r;
    }
    j.Stage = "applied";
    return writeJournal(journalPath, j);
}

Result<void> RestorePolicies(PolicyStore& store, const fs::path& journalPath) {
    policyJournal j;
    if (auto r = readJSON(journalPath, j); !r) {
        if (r.error().isNotFound()) return {};
        return fail("浏览器策略记录无法读取，未做修改");
    }
    std::vector<std::string> kept;
    policyBatch changes;
    for (const auto& e : j.Entries) {
        auto v = store.Get(e.Key, e.Name);
        if (!v) return fail(v.error());
        if (!*v) continue;
        // Changed behind our back: kept. While applying, a value may still be our earlier
        // one (an update stopped half-way), so any value of our form goes; another's never.
        if (**v != e.Value && (j.Stage == "applied" || !checkPolicyValue(e.Name, **v))) {
            kept.push_back(e.Key + "\\" + e.Name);
            continue;
        }
        changes.Changes.push_back({"delete", e.Key, e.Name, ""});
    }
    // Keys we created go too when nothing else lives in them; children before parents.
    for (auto it = j.CreatedKeys.rbegin(); it != j.CreatedKeys.rend(); ++it) {
        auto has = store.HasKey(*it);
        if (!has) return fail(has.error());
        if (*has) changes.Changes.push_back({"removeKey", *it, "", ""});
    }
    if (!changes.Changes.empty()) {
        if (auto r = store.Commit(changes); !r) return r;
    }
    if (kept.empty()) return files::removeFile(journalPath);
    std::string names;
    for (const auto& k : kept) names += (names.empty() ? "" : "，") + k;
    return fail("以下浏览器策略已被其他程序修改，未删除：" + names);
}

}  // namespace vantor::claudeonly
