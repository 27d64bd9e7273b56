#include "claudeonly/policy.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "claudeonly/domains.hpp"
#include "claudeonly/jsonfile.hpp"
#include "claudeonly/pac.hpp"

namespace vantor::claudeonly {

namespace {

namespace fs = std::filesystem;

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

Result<void> writeJournal(const fs::path& path, const policyJournal& j) { return writeJSON(path, j); }

}  // namespace

const std::vector<Browser>& defaultBrowsers() {
    static const std::vector<Browser> list{
        {"Chrome", "Software\\Policies\\Google\\Chrome"},
        {"Edge", "Software\\Policies\\Microsoft\\Edge"},
    };
    return list;
}

Result<void> RegistryStore::Delete(std::string_view key, std::string_view name) {
    auto k = platform::RegistryKey::open(Root, key, true);
    if (!k) {
        if (k.error().isNotFound()) return {};
        return fail(k.error());
    }
    auto r = k->remove(name);
    if (!r && !r.error().isNotFound()) return r;
    return {};
}

Result<std::optional<std::string>> RegistryStore::Get(std::string_view key, std::string_view name) {
    auto k = platform::RegistryKey::open(Root, key, false);
    if (!k) {
        if (k.error().isNotFound()) return std::nullopt;
        return fail(k.error());
    }
    auto v = k->get(name);
    if (!v) {
        if (v.error().isNotFound()) return std::nullopt;
        return fail(std::string(notPlainString));
    }
    if (v->type != platform::RegistryType::string) return fail(std::string(notPlainString));
    return std::optional<std::string>(std::move(v->text));
}

Result<void> RegistryStore::Set(std::string_view key, std::string_view name, std::string_view value) {
    auto k = platform::RegistryKey::create(Root, key);
    if (!k) return fail(k.error());
    return k->setString(name, value);
}

Result<policyValuesResult> PolicyValues(std::string_view gateway, bool includeShared,
                                        const std::vector<std::string>& extraDomains, std::string_view upstream,
                                        const std::vector<std::string>& bypass) {
    auto pac = PAC(gateway, includeShared, extraDomains, upstream, bypass);
    if (!pac) return fail(pac.error());
    auto hosts = Hosts(includeShared, extraDomains);
    if (!hosts) return fail(hosts.error());

    proxySettings ps;
    ps.ProxyPacUrl = "data:application/x-ns-proxy-autoconfig;base64," + base64Encode(pac->script);
    std::vector<rule> rules;
    for (const auto& h : *hosts) {
        if (h.Shared) continue;
        rules.push_back({(h.Suffix ? "https://[*.]" : "https://") + h.Name, "disable_non_proxied_udp"});
    }
    policyValuesResult out;
    out.values["ProxySettings"] = json::encode(ps);
    out.values["WebRtcIPHandlingUrl"] = json::encode(rules);
    out.warnings = std::move(pac->warnings);
    return out;
}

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
                           const std::map<std::string, std::string>& values) {
    if (fileExists(journalPath)) return fail("已有未还原的浏览器策略记录，请先还原，或用更新代替重新应用");
    auto entries = policyEntries(browsers, values);
    if (auto r = checkForeign(store, entries); !r) return r;
    policyJournal j{1, "applying", entries};
    // The journal comes first, so that a restore can find whatever gets written.
    if (auto r = writeJournal(journalPath, j); !r) return r;
    for (const auto& e : entries) {
        if (auto r = store.Set(e.Key, e.Name, e.Value); !r) {
            return fail(r.error().wrap("写入浏览器策略失败，已记录可还原的部分："));
        }
    }
    j.Stage = "applied";
    return writeJournal(journalPath, j);
}

Result<void> UpdatePolicies(PolicyStore& store, const fs::path& journalPath, const std::vector<Browser>& browsers,
                            const std::map<std::string, std::string>& values) {
    policyJournal j;
    if (auto r = readJSON(journalPath, j); !r) return fail("没有可更新的浏览器策略记录");
    if (auto r = checkOwned(store, j.Entries); !r) return r;
    auto entries = policyEntries(browsers, values);
    bool same = entries.size() == j.Entries.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i) {
        same = entries[i].Key == j.Entries[i].Key && entries[i].Name == j.Entries[i].Name;
    }
    if (!same) return fail("浏览器列表或策略项已变化，请先还原再重新应用");
    j.Stage = "applying";
    j.Entries = entries;
    if (auto r = writeJournal(journalPath, j); !r) return r;
    for (const auto& e : entries) {
        if (auto r = store.Set(e.Key, e.Name, e.Value); !r) return r;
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
    for (const auto& e : j.Entries) {
        auto v = store.Get(e.Key, e.Name);
        if (!v) return fail(v.error());
        if (!*v) continue;
        if (**v != e.Value && j.Stage == "applied") {
            kept.push_back(e.Key + "\\" + e.Name);
            continue;
        }
        if (auto r = store.Delete(e.Key, e.Name); !r) return r;
    }
    if (kept.empty()) return files::removeFile(journalPath);
    std::string names;
    for (const auto& k : kept) names += (names.empty() ? "" : "，") + k;
    return fail("以下浏览器策略已被其他程序修改，未删除：" + names);
}

}  // namespace vantor::claudeonly
