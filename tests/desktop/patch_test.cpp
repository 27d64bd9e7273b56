/*
 * Runs patchConfig on whole configurations and parses the result again, so that the checks see
 * what a reader of the file would see rather than the patch's own account of it. One group of
 * tests patches fixture files and compares rules, proxy entry, sniffer and DNS policy before and
 * after. Another feeds inputs that must be refused and compares the exact message. The last covers
 * the hashes that tell whether a configuration or the core's settings changed. The helpers build
 * the options, vary the line ends and check that the user's bytes survived.
 */
#include "desktop/patch.hpp"

#include "base/files.hpp"
#include "desktop/catalog.hpp"
#include "desktop/readiness.hpp"
#include "desktop/target.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vantor;
using namespace vantor::desktop;

namespace {

// A file that cannot be read records a failure with its name and yields empty text. EXPECT is used
// because ASSERT returns without a value, which does not compile in a function returning a string.
std::string fixture(const std::string& name) {
    auto text = files::readFile(files::pathFromUtf8(std::string(VANTOR_DESKTOP_DATA) + "/" + name));
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
}

// Puts a carriage return before each line feed, so the input must have bare line feeds: a text
// already in CRLF would end up with two carriage returns per line.
std::string withCRLF(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// GatewayPort keeps its default, which RealWorldShapes expects to see as 18789 in the new proxy
// entry. The extra domain is the one looked for at the end of force-domain.
Options transparent(bool dns) {
    Options o;
    o.SelfProcessName = "Vantor.exe";
    o.Transparent = true;
    o.IncludeShared = true;
    o.ProtectDNS = dns;
    o.ExtraDomains = {"api.example.org"};
    return o;
}

// Every byte of before, except the values the patch replaces, is still in after, in order:
// the patch only inserted text around them.
void expectUntouched(std::string before, const std::string& after, const std::set<std::string>& replaced) {
    // Works on a by-value copy and erases just the first occurrence of each value, so a listed
    // value must not occur earlier in the file for another purpose.
    for (const auto& value : replaced) {
        auto at = before.find(value);
        // A failed ASSERT leaves this helper only; the calling test goes on with its other checks.
        ASSERT_NE(at, std::string::npos) << value;
        before.erase(at, value.size());
    }
    // Checks that before is a subsequence of after by taking the earliest match for each byte.
    // With "ab" and "aXb", a matches at 0, X is skipped and b matches at 2. Reaching the end of
    // after means a byte is missing; as earlier bytes may have matched inside inserted text, the
    // reported position can lie behind the real loss.
    std::size_t j = 0;
    for (std::size_t i = 0; i < before.size(); ++i, ++j) {
        while (j < after.size() && after[j] != before[i]) ++j;
        ASSERT_LT(j, after.size()) << "lost byte " << i << " of the input: [" << before.substr(i, 40) << "]\n" << after;
    }
}

std::string scalarAt(const yaml::NodePtr& node) { return node && node->kind == yaml::Kind::scalar ? node->value : "<none>"; }

}  // namespace

TEST(Patch, RealWorldShapes) {
    struct Case {
        std::string name;
        std::string content;
        bool dns;
        std::set<std::string> replaced;  // values the patch replaces
    };
    std::string cvr = fixture("cvr.yaml"), hand = fixture("handwritten.yaml");
    // Only the handwritten file names replaced values; in the other cases the patch may do nothing
    // but insert. The CRLF and byte order mark variants hold it to the same standard on other
    // encodings of the same text.
    std::vector<Case> cases = {
        {"cvr", cvr, true, {}},
        {"cvr crlf", withCRLF(cvr), true, {}},
        {"cvr bom", "\xEF\xBB\xBF" + cvr, false, {}},
        {"handwritten", hand, false, {"strict", "false"}},
        {"handwritten crlf", withCRLF(hand), false, {"strict", "false"}},
        {"flow", fixture("flow.yaml"), true, {}},
        {"minimal, no proxies, no final line end", fixture("minimal.yaml"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = transparent(c.dns);
        auto patched = patchConfig(c.content, options);
        ASSERT_TRUE(patched.has_value()) << patched.error().message();
        expectUntouched(c.content, patched->content, c.replaced);

        auto before = parseConfig(c.content);
        auto after = parseConfig(patched->content);
        ASSERT_TRUE(after.has_value()) << patched->content;
        ASSERT_TRUE(configReady(*after).has_value());
        auto oldRules = configRules(*before);
        auto newRules = configRules(*after);
        ASSERT_TRUE(oldRules && newRules);
        // The added rules must stand before all the user's rules, which keep their order: the core
        // takes the first rule that matches, so one placed behind a broad user rule would have no
        // effect.
        auto expected = patched->added;
        expected.insert(expected.end(), oldRules->begin(), oldRules->end());
        EXPECT_EQ(*newRules, expected);
        // 31 rules come with the plain options too, as the next test shows; the other 22 come with
        // the transparent options, whether DNS protection is on or off.
        EXPECT_EQ(patched->added.size(), 31u + 20u + 2u);

        auto proxies = topValue(*after, "proxies");
        ASSERT_TRUE(proxies && !proxies->children.empty());
        // The new proxy is appended, so it is the last child whatever the user had before it.
        auto& entry = *proxies->children.back();
        EXPECT_EQ(scalarAt(mappingValue(entry, "name")), "Vantor Local");
        EXPECT_EQ(scalarAt(mappingValue(entry, "port")), "18789");
        // The tag is checked besides the text because a quoted "18789" has the same value but is a
        // string.
        EXPECT_EQ(mappingValue(entry, "port")->resolvedTag(), "!!int");
        EXPECT_EQ(mappingValue(entry, "udp")->resolvedTag(), "!!bool");
        EXPECT_EQ(scalarAt(topValue(*after, "find-process-mode")), "always");
        auto sniffer = topValue(*after, "sniffer");
        ASSERT_TRUE(sniffer);
        EXPECT_EQ(scalarAt(mappingValue(*sniffer, "enable")), "true");
        auto force = mappingValue(*sniffer, "force-domain");
        ASSERT_TRUE(force);
        std::vector<std::string> names;
        for (const auto& item : force->children) names.push_back(item->value);
        // Listed exactly once, so merging into an existing list must not leave a duplicate.
        EXPECT_EQ(std::count(names.begin(), names.end(), "+.claude.ai"), 1);
        EXPECT_EQ(names.back(), "api.example.org");
        if (c.dns) {
            auto policy = mappingValue(*topValue(*after, "dns"), "nameserver-policy");
            ASSERT_TRUE(policy);
            // The part after # names the proxy that carries the query, with the space in Vantor
            // Local percent-encoded.
            EXPECT_EQ(scalarAt(mappingValue(*policy, "+.anthropic.com")), "https://1.1.1.1/dns-query#Vantor%20Local");
        }

        // A second patch finds the first one.
        auto again = patchConfig(patched->content, options);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message(), "配置已有 Vantor Local；请先恢复此前接入或处理名称冲突");
    }
}

TEST(Patch, KeepsTheUsersSnifferSettings) {
    auto patched = patchConfig(fixture("handwritten.yaml"), transparent(false));
    ASSERT_TRUE(patched.has_value());
    auto doc = parseConfig(patched->content);
    auto sniff = mappingValue(*topValue(*doc, "sniffer"), "sniff");
    auto tlsPorts = mappingValue(*mappingValue(*sniff, "TLS"), "ports");
    ASSERT_EQ(tlsPorts->children.size(), 1u);  // the user's list, untouched
    EXPECT_EQ(tlsPorts->children[0]->value, "443");
    auto httpPorts = mappingValue(*mappingValue(*sniff, "HTTP"), "ports");
    ASSERT_EQ(httpPorts->children.size(), 2u);
    EXPECT_EQ(httpPorts->children[1]->value, "8080");
    EXPECT_EQ(httpPorts->children[1]->resolvedTag(), "!!int");
    // Without transparent mode only the proxy, the 31 rules and process lookup change.
    Options plain;
    plain.SelfProcessName = "Vantor.exe";
    auto base = patchConfig(fixture("cvr.yaml"), plain);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->added.size(), 31u);
    // Searches the whole text, so the fixture itself must not contain the word either, not even in
    // a comment.
    EXPECT_EQ(base->content.find("sniffer"), std::string::npos);
}

TEST(Patch, Refusals) {
    // Satisfies the mode and TUN checks, so the bodies built on it get as far as the condition
    // their row is about.
    const std::string head = "mode: rule\ntun:\n  enable: true\n";
    struct Case {
        const char* what;
        std::string body;
        int port;
        bool dns;
        const char* message;
    };
    // Each row expects its own message, so a body should have one reason for refusal. "enable:
    // True" is refused like TUN switched off, although YAML readers commonly take it as true.
    // 65536 is one above the highest TCP port.
    Case cases[] = {
        {"global mode", "mode: global\ntun:\n  enable: true\nrules: []\n", 0, false,
         "只支持 Rule/规则模式，请先在已有代理软件中启用规则模式"},
        {"TUN written True", "mode: rule\ntun:\n  enable: True\nrules: []\n", 0, false,
         "请先在已有代理软件中启用 TUN；本工具不会擅自修改系统网络模式"},
        {"proxies as an alias", head + "base: &p []\nproxies: *p\nrules: []\n", 0, false,
         "proxies 必须是普通序列，不能通过别名覆盖"},
        {"proxy without a name", head + "proxies:\n- {type: ss}\nrules: []\n", 0, false, "无法安全检查已有代理名称"},
        {"groups as a mapping", head + "proxy-groups: {}\nrules: []\n", 0, false, "代理或代理组必须是普通序列"},
        {"group named like ours", head + "proxy-groups:\n- {name: Vantor Local, type: select}\nrules: []\n", 0, false,
         "配置已有 Vantor Local；请先恢复此前接入或处理名称冲突"},
        {"rule residue", head + "rules:\n- MATCH,Vantor Local\n", 0, false, "配置已有 Vantor 路由残留，请先恢复"},
        {"no rules", head, 0, false, "运行配置缺少普通 rules 序列"},
        {"port too high", head + "rules: []\n", 65536, false, "本地网关端口无效"},
        {"negative port", head + "rules: []\n", -1, false, "本地网关端口无效"},
        {"sniffer as an alias", head + "s: &s {enable: true}\nsniffer: *s\nrules: []\n", 0, false,
         "DNS或嗅探设置使用了无法安全合并的别名或格式"},
        {"force-domain as a mapping", head + "sniffer:\n  force-domain: {}\nrules: []\n", 0, false,
         "嗅探域名列表格式无法安全合并"},
        {"DNS protection without the core's DNS", head + "dns:\n  enable: false\nrules: []\n", 0, true,
         "专属DNS保护需要内核已开启DNS服务，请先在代理软件中开启DNS覆写，或关闭本项"},
        {"DNS protection without a dns section", head + "rules: []\n", 0, true,
         "专属DNS保护需要内核已开启DNS服务，请先在代理软件中开启DNS覆写，或关闭本项"},
    };
    for (const auto& c : cases) {
        auto options = transparent(c.dns);
        // Most rows set port 0, which must not bring up the invalid port message in place of their
        // own.
        options.GatewayPort = c.port;
        auto r = patchConfig(c.body, options);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
}

TEST(Patch, AddsMissingProxiesAndPutsPolicyEntriesFirst) {
    // The policy starts with a name the patch also sets, followed by two entries that are the
    // user's alone; proxies is missing altogether.
    const std::string content =
        "mode: rule\ntun:\n  enable: true\ndns:\n  enable: true\n  nameserver-policy:\n"
        "    +.claude.ai: 8.8.8.8\n    geosite:geolocation-!cn: 8.8.8.8\n    rule-set:proxy: 9.9.9.9\n"
        "rules: []\n";
    auto patched = patchConfig(content, transparent(true));
    ASSERT_TRUE(patched.has_value()) << patched.error().message();
    auto doc = parseConfig(patched->content);
    const auto& top = doc->root->children[0]->children;
    // proxies is appended after the last original key, before the keys the patch adds later.
    std::vector<std::string> keys;
    // A mapping's children alternate key and value, so keys sit at the even indexes.
    for (std::size_t i = 0; i < top.size(); i += 2) keys.push_back(top[i]->value);
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "tun", "dns", "rules", "proxies", "find-process-mode", "sniffer"}));
    EXPECT_EQ(topValue(*doc, "proxies")->children.size(), 1u);
    auto policy = mappingValue(*topValue(*doc, "dns"), "nameserver-policy");
    EXPECT_EQ(scalarAt(mappingValue(*policy, "+.claude.ai")), "https://1.1.1.1/dns-query#Vantor%20Local");
    // 20 entries: 18 of ours and the user's two. The existing +.claude.ai is counted among the 18,
    // since its value is replaced instead of a second key being added.
    EXPECT_EQ(policy->children.size() / 2, 7u + 10u + 1u + 2u);
    // The core takes the first entry that matches: every one of ours stands before the
    // user's geosite: and rule-set: entries, which keep their own order behind them.
    const auto& entries = policy->children;
    // Entry n has its key at 2n and its value at 2n + 1, so this covers entries 0 to 17, and the
    // user's first remaining key is at index 36.
    for (std::size_t i = 0; i < 2 * 18; i += 2) EXPECT_NE(entries[i + 1]->value.find("Vantor%20Local"), std::string::npos) << entries[i]->value;
    EXPECT_EQ(entries[2 * 18]->value, "geosite:geolocation-!cn");
    EXPECT_EQ(entries[2 * 19]->value, "rule-set:proxy");

    // The user's entry for one of our names behind one of theirs cannot be moved in front.
    std::string behind = content;
    // 25 is the length of the removed line, with its four spaces and the line feed.
    behind.replace(behind.find("    +.claude.ai: 8.8.8.8\n"), 25, "");
    // Replacing zero characters inserts the line before rules, which makes it the last policy
    // entry.
    behind.replace(behind.find("rules: []"), 0, "    +.claude.ai: 8.8.8.8\n");
    auto refused = patchConfig(behind, transparent(true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "DNS 策略中已有同名条目排在其他条目之后，无法保证专属DNS生效；请在代理软件中删除该条目，或关闭本项");
}

TEST(Patch, Hashes) {
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Object keys are out of order here and must come out sorted, while the array 2, 1 must keep
    // its order.
    auto a = nlohmann::json::parse(R"({"b":1,"a":[2,1],"c":{"y":"<&>","x":1.5}})");
    // The program's own encoder: sorted keys, <, > and & escaped as Go escapes them.
    EXPECT_EQ(objectHash(a), digest(R"({"a":[2,1],"b":1,"c":{"x":1.5,"y":"\u003c\u0026\u003e"}})"));
    // Invalid UTF-8 in a core answer hashes with replacement characters, not as nothing.
    EXPECT_EQ(objectHash(nlohmann::json("a\xff" "b")), digest(R"("a\ufffdb")"));
    // A rule's members are written as type, payload, proxy, not alphabetically. The raw string
    // needs the delimiter j because the payload's closing parentheses are followed by a quote,
    // which would end a plain one.
    EXPECT_EQ(objectHash(std::vector<apiRule>{{"AND", "((Network,udp) && (Domain,a))", "X"}}),
              digest(R"j([{"type":"AND","payload":"((Network,udp) \u0026\u0026 (Domain,a))","proxy":"X"}])j"));
    // The two settings differ in find-process-mode, sniffing and sniffer. With true these are left
    // out and only the mode remains to be hashed; with false they count, so the hashes differ.
    auto settings = nlohmann::json::parse(R"({"mode":"rule","find-process-mode":"strict","sniffing":false,"sniffer":{}})");
    auto patched = nlohmann::json::parse(R"({"sniffer":{"enable":true},"mode":"rule","find-process-mode":"always","sniffing":true})");
    EXPECT_NE(deploymentInvariant(settings, false), deploymentInvariant(patched, false));
    EXPECT_EQ(deploymentInvariant(settings, true), deploymentInvariant(patched, true));
    EXPECT_EQ(deploymentInvariant(settings, true), objectHash(nlohmann::json::parse(R"({"mode":"rule"})")));
    auto changed = patched;
    // Even with true, a change outside those three keys must still show.
    changed["mode"] = "global";
    EXPECT_NE(deploymentInvariant(changed, true), deploymentInvariant(settings, true));
}
