/*
 * Turns the text of a core configuration into one that sends selected traffic to a local SOCKS5
 * gateway, and hashes core settings so that later changes can be detected. patchConfig parses the
 * text, refuses what it cannot merge plainly, then edits the one parsed tree in place and renders
 * it last. The transparent additions go into that same tree, so an error at any step drops the
 * half-edited tree and yields no text. The hashing half works on settings as JSON and is
 * independent of the patching: a print made by dependedSettings is what changedSetting compares
 * against later.
 */
#include "desktop/patch.hpp"

#include "base/crypto.hpp"
#include "desktop/catalog.hpp"
#include "desktop/readiness.hpp"
#include "desktop/target.hpp"

#include <algorithm>
#include <array>

namespace vantor::desktop {

namespace {

using yaml::Kind;
using yaml::Node;
using yaml::NodePtr;

// Replaces the value of the first key equal to key, or appends key and value at the end.
void setKey(Node& mapping, std::string_view key, NodePtr value) {
    // Keys and values alternate in children, so the scan steps by two and the new pair must be
    // appended key first.
    auto& items = mapping.children;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i]->kind == Kind::scalar && items[i]->value == key) {
            items[i + 1] = std::move(value);
            return;
        }
    }
    items.push_back(yaml::newScalar(std::string(key)));
    items.push_back(std::move(value));
}

bool isSequence(const NodePtr& node) { return node && node->kind == Kind::sequence; }

// Proxies and groups must name themselves plainly, and none may be ours already.
Result<void> checkNames(const NodePtr& list) {
    if (!isSequence(list)) return fail("代理或代理组必须是普通序列");
    for (const auto& item : list->children) {
        // An item that is not a mapping, or has no name, is refused, since a clash with our proxy
        // name could not be ruled out.
        NodePtr name = item->kind == Kind::mapping ? mappingValue(*item, "name") : nullptr;
        if (!name) return fail("无法安全检查已有代理名称");
        if (name->kind == Kind::scalar && name->value == proxyName) {
            return fail("配置已有 Vantor Local；请先恢复此前接入或处理名称冲突");
        }
    }
    return {};
}

NodePtr proxyEntry(int port) {
    auto entry = yaml::newMapping();
    auto add = [&](const char* key, std::string value, const char* tag) {
        entry->children.push_back(yaml::newScalar(key));
        entry->children.push_back(yaml::newScalar(std::move(value), tag));
    };
    add("name", std::string(proxyName), "!!str");
    add("type", "socks5", "!!str");
    add("server", "127.0.0.1", "!!str");
    add("port", std::to_string(port), "!!int");
    add("udp", "false", "!!bool");
    return entry;
}

}  // namespace

// Fits the name into the fragment of the DNS server URL: "A B" becomes "A%20B". Spaces are the one
// thing replaced; other characters pass unchanged.
std::string escapedProxyName() {
    std::string out;
    for (char c : proxyName) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

// The returned node is the one held by the tree, so writes through it change the document. A
// present value of another kind is refused rather than overwritten, which would lose the user's
// settings.
Result<NodePtr> mapField(Node& mapping, std::string_view key) {
    if (auto existing = mappingValue(mapping, key)) {
        if (existing->kind != Kind::mapping) return fail("DNS或嗅探设置使用了无法安全合并的别名或格式");
        return existing;
    }
    auto created = yaml::newMapping();
    setKey(mapping, key, created);
    return created;
}

// Edits top step by step and does not undo on failure, so the caller must discard the tree after
// an error.
Result<void> patchTransparent(Node& top, const Options& options) {
    if (!options.Transparent) return {};
    auto domains = domainsFor(options);
    if (!domains) return fail(domains.error());
    std::vector<std::string> sniffNames;
    // A suffix domain example.com becomes "+.example.com", an exact one stays "example.com".
    // Sniffing and the DNS policy share these strings.
    for (const auto& d : *domains) sniffNames.push_back(d.Suffix ? "+." + d.Name : d.Name);

    auto sniffer = mapField(top, "sniffer");
    if (!sniffer) return fail(sniffer.error());
    // Unlike the ports below, a user's own value is overridden here.
    setKey(**sniffer, "enable", yaml::newScalar("true", "!!bool"));
    auto sniff = mapField(**sniffer, "sniff");
    if (!sniff) return fail(sniff.error());
    const std::pair<const char*, std::array<const char*, 2>> protocols[] = {
        {"TLS", {"443", "8443"}}, {"QUIC", {"443", "8443"}}, {"HTTP", {"80", "8080"}}};
    for (const auto& [protocol, ports] : protocols) {
        auto entry = mapField(**sniff, protocol);
        if (!entry) return fail(entry.error());
        if (mappingValue(**entry, "ports")) continue;  // the user's ports stay
        auto list = yaml::newSequence();
        for (const char* port : ports) list->children.push_back(yaml::newScalar(port, "!!int"));
        setKey(**entry, "ports", list);
    }

    NodePtr force = mappingValue(**sniffer, "force-domain");
    if (!force) {
        force = yaml::newSequence();
        setKey(**sniffer, "force-domain", force);
    }
    if (!isSequence(force)) return fail("嗅探域名列表格式无法安全合并");
    for (const auto& name : sniffNames) {
        bool present = false;
        // The comparison is by exact text, so "+.example.com" does not count as present when the
        // list holds just "example.com".
        for (const auto& item : force->children) present = present || (item->kind == Kind::scalar && item->value == name);
        if (!present) force->children.push_back(yaml::newScalar(name));
    }

    if (!options.ProtectDNS) return {};
    auto dns = mapField(top, "dns");
    if (!dns) return fail(dns.error());
    auto enable = mappingValue(**dns, "enable");
    // A dns mapping just created by mapField has no enable key and ends here too, so DNS is not
    // switched on for the user.
    if (!enable || enable->kind != Kind::scalar || enable->value != "true") {
        return fail("专属DNS保护需要内核已开启DNS服务，请先在代理软件中开启DNS覆写，或关闭本项");
    }
    auto policy = mapField(**dns, "nameserver-policy");
    if (!policy) return fail(policy.error());
    // The core tries the policy's entries in file order and the first match decides, so an
    // earlier geosite: or rule-set: entry of the user's would win: ours go first. An entry
    // of the user's for one of our names keeps its place (parsed entries cannot move) and
    // takes our value; behind an entry of the user's it could not win, so that is refused.
    const std::string server = "https://" + std::string(dohResolver) + "/dns-query#" + escapedProxyName();
    auto& items = (*policy)->children;
    std::vector<std::string> missing = sniffNames;
    bool theirsBefore = false;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        // With our names A and B, a policy of A, X keeps A in place with our value and ends as B,
        // A, X; a policy of X, A is refused. A key that is not a scalar counts as the user's.
        auto it = items[i]->kind == Kind::scalar ? std::find(missing.begin(), missing.end(), items[i]->value)
                                                 : missing.end();
        if (it == missing.end()) {
            theirsBefore = true;
            continue;
        }
        if (theirsBefore) return fail("DNS 策略中已有同名条目排在其他条目之后，无法保证专属DNS生效；请在代理软件中删除该条目，或关闭本项");
        items[i + 1] = yaml::newScalar(server);
        missing.erase(it);
    }
    std::vector<NodePtr> ours;
    for (const auto& name : missing) {
        ours.push_back(yaml::newScalar(name));
        ours.push_back(yaml::newScalar(server));
    }
    items.insert(items.begin(), ours.begin(), ours.end());
    return {};
}

Result<patchResult> patchConfig(std::string_view content, const Options& options) {
    auto doc = parseConfig(content);
    if (!doc) return fail(doc.error());
    if (auto ready = configReady(*doc); !ready) return fail(ready.error());
    Node& top = *doc->root->children[0];

    NodePtr proxies = mappingValue(top, "proxies");
    if (!proxies) {
        proxies = yaml::newSequence();
        setKey(top, "proxies", proxies);
    }
    if (!isSequence(proxies)) return fail("proxies 必须是普通序列，不能通过别名覆盖");
    // This must run before our proxy entry is appended, or checkNames would find that entry and
    // refuse every configuration.
    for (const char* key : {"proxies", "proxy-groups"}) {
        if (auto list = mappingValue(top, key)) {
            if (auto r = checkNames(list); !r) return fail(r.error());
        }
    }
    NodePtr rules = mappingValue(top, "rules");
    if (!isSequence(rules)) return fail("运行配置缺少普通 rules 序列");
    for (const auto& item : rules->children) {
        // The name is searched anywhere in the rule text, so a configuration still holding our
        // rules cannot be patched a second time.
        if (item->kind == Kind::scalar && item->value.find(proxyName) != std::string::npos) {
            return fail("配置已有 Vantor 路由残留，请先恢复");
        }
    }
    // Zero is replaced before the range check, so it yields 18789, while -1 and 65536 are refused.
    const int port = options.GatewayPort == 0 ? defaultGatewayPort : options.GatewayPort;
    if (port < 1 || port > 65535) return fail("本地网关端口无效");

    proxies->children.push_back(proxyEntry(port));

    auto texts = transparentRules(options);
    if (!texts) return fail(texts.error());
    patchResult out;
    std::vector<NodePtr> added;
    for (const auto& text : *texts) {
        auto rule = normalizeRule(text);
        if (!rule) return fail(rule.error());
        // The result carries the normalized form, the file the original text, both in the same
        // order.
        out.added.push_back(std::move(*rule));
        added.push_back(yaml::newScalar(text));
    }
    // Rules are tried from the top and the first match decides: ours A, B before the user's R1, R2
    // gives A, B, R1, R2. Behind a catch-all rule they would not be reached.
    rules->children.insert(rules->children.begin(), added.begin(), added.end());

    setKey(top, "find-process-mode", yaml::newScalar("always"));
    if (auto r = patchTransparent(top, options); !r) return fail(r.error());

    auto text = yaml::render(*doc);
    if (!text) return fail("无法生成接入配置");
    out.content = std::move(*text);
    return out;
}

std::string digest(std::string_view bytes) { return crypto::sha256Hex(bytes); }

// Hashes the settings without the keys a deployment itself changes, so the hash can match before
// and after the patch. Without transparent, the sniffing keys stay in and a change to them shows.
std::string deploymentInvariant(const nlohmann::json& settings, bool transparent) {
    nlohmann::json copy = settings;
    if (copy.is_object()) {
        copy.erase("find-process-mode");
        if (transparent) {
            copy.erase("sniffer");
            copy.erase("sniffing");
        }
    }
    return objectHash(copy);
}

namespace {

// TUN and the mode decide whether the core routes at all; the DNS settings and process
// lookup and sniffing decide whether our rules can match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> dependedKeys{{
    {"dns", "DNS"},
    {"find-process-mode", "进程匹配模式"},
    {"mode", "运行模式"},
    {"sniffing", "域名嗅探"},
    {"tun", "TUN"},
}};

}  // namespace

settingsPrint dependedSettings(const nlohmann::json& settings) {
    settingsPrint out;
    for (const auto& [key, label] : dependedKeys) {
        auto it = settings.is_object() ? settings.find(key) : settings.end();
        // A missing key is hashed as null, so the print has an entry for each depended key even
        // when settings is not an object. Absent and explicit null therefore look the same.
        out.emplace(std::string(key), objectHash(it != settings.end() ? *it : nlohmann::json()));
    }
    return out;
}

// Returns the first differing key, or empty when none differs. With deployed set but not
// transparent, the process lookup mode is skipped and sniffing is still compared. A key the print
// lacks counts as changed.
std::string changedSetting(const settingsPrint& print, const nlohmann::json& settings, bool deployed,
                           bool transparent) {
    const settingsPrint now = dependedSettings(settings);
    for (const auto& [key, hash] : now) {
        if (deployed && (key == "find-process-mode" || (transparent && key == "sniffing"))) continue;
        auto it = print.find(key);
        if (it == print.end() || it->second != hash) return key;
    }
    return {};
}

// "tun" gives "TUN"; an unlisted key, such as the "*" from coreChange, comes back as it is.
std::string settingLabel(std::string_view key) {
    for (const auto& [k, label] : dependedKeys)
        if (k == key) return std::string(label);
    return std::string(key);
}

}  // namespace vantor::desktop
