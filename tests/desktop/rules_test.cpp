/*
 * Checks how a rule from a configuration file is brought into the type, payload and proxy under
 * which the core lists it, so that both can be compared. splitTop cuts the text into parts,
 * normalizeMatcher converts one condition, normalizeRule converts a whole rule with its nested
 * conditions, and sameRules compares two lists. The tables mostly pair an input with its expected
 * result or exact error text, so a reworded error fails too. The tests share no mutable state.
 */
#include "desktop/rules.hpp"

#include "desktop/catalog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

using namespace vantor::desktop;
using List = std::vector<std::string>;

namespace vantor::desktop {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// apiRule. Without it or a stream operator, a failed comparison would show the bytes of the struct
// instead of, say, {Domain | a.com | X}.
void PrintTo(const apiRule& r, std::ostream* os) { *os << "{" << r.Type << " | " << r.Payload << " | " << r.Proxy << "}"; }

}  // namespace vantor::desktop

namespace {

const char* unbalanced = "规则括号不匹配";

}  // namespace

// The result has one part more than there are top-level commas: "" gives one empty part and ","
// gives two. In AND,((NETWORK,UDP),(DOMAIN,a)),REJECT the three commas inside the brackets do not
// count, which leaves three parts.
TEST(Rules, SplitTop) {
    struct Case {
        const char* in;
        List want;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {" a , b ,c ", {"a", "b", "c"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"AND,((NETWORK,UDP),(DOMAIN,a)),REJECT", {"AND", "((NETWORK,UDP),(DOMAIN,a))", "REJECT"}},
        // Character classes and escapes neither nest nor split.
        {"X,[,(],Y", {"X", "[,(]", "Y"}},
        {R"(X,(?i)^a[.]b$,Y)", {"X", "(?i)^a[.]b$", "Y"}},
        {R"(X,a\,b\(,Y)", {"X", R"(a\,b\()", "Y"}},
        {R"(X,[\]],Y)", {"X", R"([\]])", "Y"}},
        {R"(X,.*[/\\]a,Y)", {"X", R"(.*[/\\]a)", "Y"}},
        {"a]b,c", {"a]b", "c"}},  // a stray "]" outside a class is plain text
        {"a\\", {"a\\"}},
        // Unicode white space is trimmed too.
        {"\u00a0a\u3000,\u2003b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        auto r = splitTop(c.in);
        // The test must stop here on failure, because the next line reads the value of r. The text
        // after << is evaluated only when the assertion fails.
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.in;
    }
    // Equal counts are not enough: ")(" closes before it opens. In "X,[(],)" the opening bracket
    // belongs to a character class and is plain text, so the last one has no partner.
    for (const char* bad : {"a(b", "a)b", ")(", "(()", "[a", "X,[(],)", "DOMAIN,a(b,X"}) {
        auto r = splitTop(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), unbalanced) << bad;
    }
}

// The keyword is matched without regard to case, but the payload's case depends on the type:
// domains, networks and GEOIP codes become lower case, IN-TYPE becomes upper case, and regular
// expressions, GEOSITE, RULE-SET and process names stay as written. An option behind the target,
// such as no-resolve, leaves no trace in the result.
TEST(Rules, NormalizeRule) {
    struct Case {
        const char* in;
        // For a logic rule the payload is rebuilt from its converted parts:
        // ((NETWORK,UDP),(DOMAIN-SUFFIX,Example.Org)) under AND becomes ((Network,udp) &&
        // (DomainSuffix,example.org)). OR joins with ||, and NOT puts ! before its single part.
        apiRule want;
        // An empty string means that the rule must be accepted and want applies; otherwise want is
        // left at {} and is not looked at.
        const char* err;
    } cases[] = {
        {"DOMAIN,Example.COM,DIRECT", {"Domain", "example.com", "DIRECT"}, ""},
        {" domain-suffix , Example.Org , My Proxy ", {"DomainSuffix", "example.org", "My Proxy"}, ""},
        {"DOMAIN-KEYWORD,GooGle,Proxy", {"DomainKeyword", "google", "Proxy"}, ""},
        {"DOMAIN-REGEX,^A[.]B$,Proxy", {"DomainRegex", "^A[.]B$", "Proxy"}, ""},
        {"GEOIP,CN,DIRECT,no-resolve", {"GeoIP", "cn", "DIRECT"}, ""},
        {"GEOSITE,Category-Ads,REJECT", {"GeoSite", "Category-Ads", "REJECT"}, ""},
        {"NETWORK,UDP,REJECT", {"Network", "udp", "REJECT"}, ""},
        {"PROCESS-NAME,Claude.exe,Vantor Local", {"ProcessName", "Claude.exe", "Vantor Local"}, ""},
        {"DST-PORT,443,DIRECT", {"DstPort", "443", "DIRECT"}, ""},
        {"RULE-SET,MyList,DIRECT", {"RuleSet", "MyList", "DIRECT"}, ""},
        {"IN-TYPE,TUN,DIRECT", {"InType", "TUN", "DIRECT"}, ""},
        {"IP-CIDR,10.0.0.1/8,DIRECT,no-resolve", {"IPCIDR", "10.0.0.1/8", "DIRECT"}, ""},
        {"IP-CIDR6,2001:0DB8::0001/32,DIRECT", {"IPCIDR", "2001:db8::1/32", "DIRECT"}, ""},
        {"SRC-IP-CIDR,192.168.1.2/32,DIRECT", {"SrcIPCIDR", "192.168.1.2/32", "DIRECT"}, ""},
        {"MATCH,Proxy", {"Match", "", "Proxy"}, ""},
        {" match , Proxy ", {"Match", "", "Proxy"}, ""},
        // Keywords are upper-cased as the core does it: "ı" becomes "I".
        {"domaın,a.com,X", {"Domain", "a.com", "X"}, ""},
        // An escaped parenthesis does not nest.
        {R"(DOMAIN,a\(b,X)", {"Domain", R"(a\(b)", "X"}, ""},
        {"AND,((NETWORK,UDP),(DOMAIN-SUFFIX,Example.Org)),REJECT",
         {"AND", "((Network,udp) && (DomainSuffix,example.org))", "REJECT"},
         ""},
        {"AND,((OR,((DOMAIN,a.com),(DOMAIN,b.com))),(NOT,((NETWORK,TCP)))),DIRECT",
         {"AND", "((OR,((Domain,a.com) || (Domain,b.com))) && (NOT,(!(Network,tcp))))", "DIRECT"},
         ""},
        {"OR,((DOMAIN,A.com), (DST-PORT,22)),X", {"OR", "((Domain,a.com) || (DstPort,22))", "X"}, ""},
        {"NOT,((DOMAIN,a.com)),X", {"NOT", "(!(Domain,a.com))", "X"}, ""},
        {"and,((not,((in-type,tun))),(ip-cidr,::FFFF:1.2.3.4/120)),X",
         {"AND", "((NOT,(!(InType,TUN))) && (IPCIDR,::ffff:1.2.3.4/120))", "X"},
         ""},

        {"", {}, "无效规则"},
        {"DOMAIN", {}, "无效规则"},
        {"DOMAIN,a(b,X", {}, "无效规则"},
        {"MATCH,a,b", {}, "无效 MATCH"},
        {"DOMAIN,a.com", {}, "规则缺少目标"},
        {"SUB-RULE,(NETWORK,tcp),sub", {"SubRules", "(NETWORK,tcp)", "sub"}, ""},
        {"DOMAIN-WILDCARD,*.a.com,X", {}, "未支持的匹配器"},
        {"IP-CIDR,10.0.0.1,DIRECT", {}, "无效 IP 网段"},
        {"NOT,((DOMAIN,a),(DOMAIN,b)),X", {}, "无效 NOT"},
        {"NOT,(),X", {}, "无效子规则括号"},
        {"OR,(DOMAIN,a),X", {}, "无效子规则括号"},
        {"AND,(DOMAIN,a)x,X", {}, "无效逻辑规则"},
        {"AND,x,X", {}, "无效逻辑规则"},
        {"AND,()(),X", {}, "无效子规则"},
        {"AND,((DOMAIN)),X", {}, "无效匹配器"},
        {"AND,((NETWORK,UDP),(FOO,a)),X", {}, "未支持的匹配器"},
        {"AND,((NETWORK,UDP),(IP-CIDR,1.2.3.4)),X", {}, "无效 IP 网段"},
        // A sub-part's own error comes before the count check of NOT.
        {"NOT,((FOO,a),(DOMAIN,b)),X", {}, "未支持的匹配器"},
    };
    // The SUB-RULE row stands among the refusals but expects success: its payload stays
    // (NETWORK,tcp) as written, unlike the parts of AND, OR and NOT, which are converted.
    for (const auto& c : cases) {
        auto r = normalizeRule(c.in);
        if (*c.err) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.err) << c.in;
        } else {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.in;
        }
    }
}

// What the file's rule must become to equal the core's listing, as the core prints it
// (current cores; older ones differ only in punycode for non-ASCII domain labels).
TEST(Rules, AgreesWithTheCore) {
    struct Case {
        const char* in;
        apiRule current;
        const char* older;  // the older core's payload where it differs
    } cases[] = {
        {"AND,((OR,((DOMAIN,a.com),(DOMAIN,b.com))),(NOT,((NETWORK,TCP)))),DIRECT",
         {"AND", "((OR,((Domain,a.com) || (Domain,b.com))) && (NOT,(!(Network,tcp))))", "DIRECT"}, nullptr},
        {"NOT,((GEOIP,CN)),Proxy", {"NOT", "(!(GeoIP,cn))", "Proxy"}, nullptr},
        {"OR,((network,udp),(in-type,tun)),REJECT", {"OR", "((Network,udp) || (InType,TUN))", "REJECT"}, nullptr},
        {"GEOSITE,CN,DIRECT", {"GeoSite", "CN", "DIRECT"}, nullptr},
        {"GEOSITE,geolocation-!cn,Proxy", {"GeoSite", "geolocation-!cn", "Proxy"}, nullptr},
        {"GEOIP,CN,DIRECT,no-resolve", {"GeoIP", "cn", "DIRECT"}, nullptr},
        {"SRC-GEOIP,Cn,DIRECT", {"SrcGeoIP", "cn", "DIRECT"}, nullptr},
        // The option "src" (exact, anywhere behind the target) turns the IP kinds into
        // their source kinds; other kinds ignore it.
        {"GEOIP,CN,DIRECT,src", {"SrcGeoIP", "cn", "DIRECT"}, nullptr},
        {"IP-CIDR,10.1.2.3/8,DIRECT,src", {"SrcIPCIDR", "10.1.2.3/8", "DIRECT"}, nullptr},
        {"IP-CIDR6,2001:DB8::/32,DIRECT,no-resolve,src", {"SrcIPCIDR", "2001:db8::/32", "DIRECT"}, nullptr},
        {"IP-SUFFIX,8.8.8.8/24,DIRECT,src", {"SrcIPSuffix", "8.8.8.8/24", "DIRECT"}, nullptr},
        {"IP-ASN,13335,DIRECT,src", {"SrcIPASN", "13335", "DIRECT"}, nullptr},
        {"GEOIP,CN,DIRECT,SRC", {"GeoIP", "cn", "DIRECT"}, nullptr},
        {"DOMAIN,a.com,DIRECT,src", {"Domain", "a.com", "DIRECT"}, nullptr},
        {"IN-TYPE,tun/http,DIRECT", {"InType", "TUN/HTTP", "DIRECT"}, nullptr},
        {"NETWORK,Tcp,DIRECT", {"Network", "tcp", "DIRECT"}, nullptr},
        // The regular expression kinds keep the commas of their payload.
        {R"(DOMAIN-REGEX,^a{1,3}\.com$,DIRECT)", {"DomainRegex", R"(^a{1,3}\.com$)", "DIRECT"}, nullptr},
        {"PROCESS-NAME-REGEX,(?i)^x{2,}[.]exe$,Proxy", {"ProcessNameRegex", "(?i)^x{2,}[.]exe$", "Proxy"}, nullptr},
        {"PROCESS-PATH-REGEX, .*[/\\\\]a , b ,X", {"ProcessPathRegex", ".*[/\\\\]a,b", "X"}, nullptr},
        {"SUB-RULE,(NETWORK,tcp),sub", {"SubRules", "(NETWORK,tcp)", "sub"}, nullptr},
        // Domains: Unicode lower case; older cores write non-ASCII labels as punycode.
        {"DOMAIN-SUFFIX,Bücher.Example,Proxy", {"DomainSuffix", "bücher.example", "Proxy"}, "xn--bcher-kva.example"},
        {"DOMAIN,ПРИМЕР.РФ,Proxy", {"Domain", "пример.рф", "Proxy"}, "xn--e1afmkfd.xn--p1ai"},
        {"DOMAIN-KEYWORD,中文,DIRECT", {"DomainKeyword", "中文", "DIRECT"}, "xn--fiq228c"},
        {"DOMAIN,MAÑANA.com,DIRECT", {"Domain", "mañana.com", "DIRECT"}, "xn--maana-pta.com"},
        {"DOMAIN,ΕΛΛΗΝΙΚΆ.gr,DIRECT", {"Domain", "ελληνικά.gr", "DIRECT"}, "xn--hxargifdar.gr"},
        {"AND,((DOMAIN,Bücher.de),(NETWORK,tcp)),X", {"AND", "((Domain,bücher.de) && (Network,tcp))", "X"},
         "((Domain,xn--bcher-kva.de) && (Network,tcp))"},
    };
    for (const auto& c : cases) {
        auto r = normalizeRule(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(*r, c.current) << c.in;
        auto old = normalizeRule(c.in, domainForm::punycode);
        ASSERT_TRUE(old) << c.in;
        // Only the payload can differ between the two domain forms, so type and proxy are still
        // taken from the current one. For DOMAIN,MAÑANA.com the payload mañana.com is replaced by
        // xn--maana-pta.com.
        apiRule want = c.current;
        if (c.older) want.Payload = c.older;
        EXPECT_EQ(*old, want) << c.in;
    }
    // Where cores would differ, or the text's core form cannot be told, the rule is refused.
    struct Bad {
        // Some of these texts would pass elsewhere. A regular expression may contain a comma in a
        // rule of its own but not inside AND, and a space is accepted between bracketed parts but
        // not before a closing bracket. The letters of ｔｕｎ are full-width, and \xff is not valid
        // UTF-8.
        const char* in;
        const char* err;
    } bad[] = {
        {"NETWORK,icmp,DIRECT", "未支持的网络类型"},
        {"IN-TYPE,ｔｕｎ,DIRECT", "未支持的入站类型"},
        {"DOMAIN,ǅ.com,DIRECT", "无法确定内核的域名写法"},
        {"DOMAIN,\xff.com,DIRECT", "无法确定内核的域名写法"},
        {"AND,((DOMAIN-REGEX,^a{1,3}$),(NETWORK,tcp)),X", "无效子规则"},
        {"AND,((DOMAIN,a.com ),(NETWORK,tcp)),X", "无效子规则"},
        {"AND,((MATCH,x),(NETWORK,tcp)),X", "未支持的匹配器"},
        {"PROCESS-NAME,a(1,2).exe,DIRECT", "无效规则"},
        {"DOMAIN-REGEX,DIRECT", "规则缺少目标"},
    };
    for (const auto& b : bad) {
        auto r = normalizeRule(b.in);
        ASSERT_FALSE(r) << b.in << " gave " << r->Payload;
        EXPECT_EQ(r.error().message(), b.err) << b.in;
    }
}

TEST(Rules, TypeNames) {
    // Every keyword the comparison supports, with the name the core lists it under.
    struct Case {
        const char* keyword;
        // Has to be a payload the keyword accepts, because normalizeMatcher must succeed before
        // its type can be compared: IP-CIDR with a bare address would be refused.
        const char* arg;
        // Not unique: IP-CIDR and IP-CIDR6 are both listed as IPCIDR, so the 33 keywords give 32
        // types and a type does not always lead back to one keyword.
        const char* type;
    } cases[] = {
        {"DOMAIN", "a", "Domain"},
        {"DOMAIN-SUFFIX", "a", "DomainSuffix"},
        {"DOMAIN-KEYWORD", "a", "DomainKeyword"},
        {"DOMAIN-REGEX", "a", "DomainRegex"},
        {"IP-CIDR", "1.2.3.4/8", "IPCIDR"},
        {"IP-CIDR6", "::1/128", "IPCIDR"},
        {"IP-SUFFIX", "8.8.8.8/24", "IPSuffix"},
        {"IP-ASN", "13335", "IPASN"},
        {"SRC-IP-CIDR", "1.2.3.4/32", "SrcIPCIDR"},
        {"SRC-IP-SUFFIX", "1.2.3.4/8", "SrcIPSuffix"},
        {"SRC-IP-ASN", "13335", "SrcIPASN"},
        {"GEOIP", "cn", "GeoIP"},
        {"GEOSITE", "cn", "GeoSite"},
        {"SRC-GEOIP", "cn", "SrcGeoIP"},
        {"SRC-GEOSITE", "cn", "SrcGeoSite"},
        {"DST-PORT", "443", "DstPort"},
        {"SRC-PORT", "443", "SrcPort"},
        {"IN-PORT", "7890", "InPort"},
        {"IN-TYPE", "TUN", "InType"},
        {"IN-USER", "u", "InUser"},
        {"IN-NAME", "n", "InName"},
        {"PROCESS-NAME", "a.exe", "ProcessName"},
        {"PROCESS-NAME-REGEX", "a", "ProcessNameRegex"},
        {"PROCESS-PATH", "/a", "ProcessPath"},
        {"PROCESS-PATH-REGEX", "a", "ProcessPathRegex"},
        {"UID", "1000", "Uid"},
        {"NETWORK", "tcp", "Network"},
        {"DSCP", "4", "DSCP"},
        {"RULE-SET", "r", "RuleSet"},
        {"MATCH", "x", "Match"},
        {"AND", "((NETWORK,tcp))", "AND"},
        {"OR", "((NETWORK,tcp))", "OR"},
        {"NOT", "((NETWORK,tcp))", "NOT"},
    };
    // Breaks the build when a row is added or lost without a new count. It counts this table
    // alone, so a keyword added to ruleTypeName needs a row here by hand.
    static_assert(std::size(cases) == 33);
    for (const auto& c : cases) {
        EXPECT_EQ(ruleTypeName(c.keyword), c.type) << c.keyword;
        auto m = normalizeMatcher(std::string(c.keyword) + "," + c.arg);
        ASSERT_TRUE(m) << c.keyword << ": " << m.error().message();
        EXPECT_EQ(m->Type, c.type) << c.keyword;
    }
    EXPECT_EQ(ruleTypeName("domain"), "");  // callers upper-case first
    // normalizeRule accepts SUB-RULE and lists it as SubRules, yet this lookup does not know it,
    // so an empty name here does not mean that a whole rule is refused.
    EXPECT_EQ(ruleTypeName("SUB-RULE"), "");

    auto noComma = normalizeMatcher("DOMAIN");
    ASSERT_FALSE(noComma);
    EXPECT_EQ(noComma.error().message(), "无效匹配器");
}

TEST(Rules, Prefixes) {
    // Printed as the core prints a prefix: shortest address form, host bits kept.
    struct Case {
        // In the row ending 0:1:0:0:0:1 the run of three zero groups becomes :: and the lone zero
        // stays. An IPv4-mapped address is printed with dots, so the hexadecimal groups 102 and
        // 304 turn into 1.2.3.4.
        const char* in;
        // The refused rows pin a strict reader: a length is plain digits without sign or leading
        // zero, up to 32 for IPv4 and 128 for IPv6, and an IPv4 address needs four numbers without
        // leading zeros.
        const char* want;  // empty: refused
    } cases[] = {
        {"10.0.0.1/8", "10.0.0.1/8"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"1.2.3.4/32", "1.2.3.4/32"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001/32", "2001:db8::1/32"},
        {"2001:db8:0:1:0:0:0:1/64", "2001:db8:0:1::1/64"},
        {"FE80::/10", "fe80::/10"},
        {"::/0", "::/0"},
        {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},
        {"::FFFF:102:304/104", "::ffff:1.2.3.4/104"},
        {"::ffff:1.2.3.4/33", "::ffff:1.2.3.4/33"},  // an IPv6 prefix, so up to 128
        {" 1.2.3.4/24 ", "1.2.3.4/24"},
        {"10.0.0.1", ""},
        {"10.0.0.1/", ""},
        {"10.0.0.1/33", ""},
        {"::1/129", ""},
        {"10.0.0.1/08", ""},
        {"10.0.0.1/+8", ""},
        {"10.0.0.1/-1", ""},
        {"10.0.0.1/8/8", ""},
        {"010.0.0.1/8", ""},
        {"1.2.3/8", ""},
        {"fe80::1%eth0/64", ""},
        {"[::1]/128", ""},
        {"example.com/8", ""},
        {"/8", ""},
    };
    for (const auto& c : cases) {
        auto m = normalizeMatcher(std::string("IP-CIDR,") + c.in);
        if (*c.want) {
            ASSERT_TRUE(m) << c.in << ": " << m.error().message();
            EXPECT_EQ(m->Payload, c.want) << c.in;
        } else {
            ASSERT_FALSE(m) << c.in << " gave " << m->Payload;
            EXPECT_EQ(m.error().message(), "无效 IP 网段") << c.in;
        }
    }
}

// Pins that 8 levels pass and 100 are refused with an error. The exact limit lies between them and
// may move without failing this test.
TEST(Rules, NestingIsBounded) {
    auto nest = [](int levels) {
        std::string m = "NETWORK,tcp";
        for (int i = 0; i < levels; ++i) m = "NOT,((" + m + "))";
        return m + ",X";
    };
    auto ok = normalizeRule(nest(8));
    ASSERT_TRUE(ok) << ok.error().message();
    std::string want = "(!(Network,tcp))";
    // Starts at 1 because want already holds the innermost level. The outermost NOT goes into
    // Type, so eight levels leave seven NOT in the payload; for two levels it would read
    // (!(NOT,(!(Network,tcp)))).
    for (int i = 1; i < 8; ++i) want = "(!(NOT," + want + "))";
    EXPECT_EQ(ok->Payload, want);
    auto deep = normalizeRule(nest(100));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "无效逻辑规则");
}

// The core lists exactly what the program inserts, so every inserted rule must have a
// core form; a few are checked in full.
TEST(Rules, InsertedRulesNormalise) {
    Options o;
    o.SelfProcessName = "Vantor (1).exe";
    o.Transparent = true;
    o.IncludeShared = true;
    o.ExtraDomains = {"api.claude.ai", "intranet.example.com"};
    auto rules = transparentRules(o);
    ASSERT_TRUE(rules) << rules.error().message();
    // The indexes below are positions in this list, 0 to 54. A rule inserted or removed earlier in
    // the list shifts them, so this count and the indexes must be updated together.
    ASSERT_EQ(rules->size(), 55u);
    std::vector<apiRule> core;
    for (const auto& text : *rules) {
        auto r = normalizeRule(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        auto parts = splitTop(text);
        ASSERT_TRUE(parts);
        // Keyword, payload and target: an inserted rule has no option behind its target, and a
        // MATCH, with its two parts, would fail here.
        EXPECT_EQ(parts->size(), 3u) << text;
        core.push_back(*r);
    }
    // The parentheses around apiRule{...} are needed: the preprocessor does not treat braces as
    // grouping and would take the commas inside as more macro arguments.
    EXPECT_EQ(core[0], (apiRule{"AND", "((InType,TUN) && (ProcessName,Vantor (1).exe))", "DIRECT"}));
    EXPECT_EQ(core[2], (apiRule{"AND",
                                R"x(((Network,udp) && (ProcessPathRegex,(?i)^[A-Z]:[\\/]Program Files[\\/]WindowsApps[\\/]Claude_[^\\/]+[\\/]app[\\/].*[.]exe$)))x",
                                "REJECT"}));
    EXPECT_EQ(core[16], (apiRule{"ProcessNameRegex", "(?i)^claude[.]exe$", "Vantor Local"}));
    EXPECT_EQ(core[18],
              (apiRule{"ProcessPathRegex", R"x((?i).*[/\\]Claude[.]app[/\\]Contents[/\\].*)x", "Vantor Local"}));
    EXPECT_EQ(core[11], (apiRule{"AND",
                                 "((Network,udp) && (AND,((ProcessName,MuMuNxDevice.exe) && "
                                 "(DomainSuffix,browser-intake-datadoghq.com))))",
                                 "REJECT"}));
    // The same process and domain pair as in core[11], which rejects its UDP. The rejection has to
    // stay ahead: in a list read from the top, this rule would otherwise take the UDP traffic too.
    EXPECT_EQ(core[26], (apiRule{"AND",
                                 "((ProcessName,MuMuNxDevice.exe) && (DomainSuffix,browser-intake-datadoghq.com))",
                                 "Vantor Local"}));
    EXPECT_EQ(core[54], (apiRule{"Domain", "intranet.example.com", "Vantor Local"}));
}

TEST(Rules, ListsAndJSON) {
    std::vector<apiRule> file{{"Match", "", "Proxy"}};
    // No list at all is not the same as an empty one: nullopt does not equal even an empty file
    // list, so an unknown state is not taken for agreement.
    EXPECT_FALSE(sameRules(std::nullopt, {}));
    EXPECT_TRUE(sameRules(std::vector<apiRule>{}, {}));
    EXPECT_TRUE(sameRules(file, file));
    // Case counts in the proxy name. So does the number of entries, as the next check shows: two
    // equal rules do not match one.
    EXPECT_FALSE(sameRules(std::vector<apiRule>{{"Match", "", "proxy"}}, file));
    EXPECT_FALSE(sameRules(std::vector<apiRule>{{"Match", "", "Proxy"}, {"Match", "", "Proxy"}}, file));

    // A newer core adds members per rule; they are ignored.
    apiRule r;
    ASSERT_TRUE(vantor::json::decodeLenient(
        R"j({"index":0,"type":"AND","payload":"((Network,udp) \u0026\u0026 (DomainSuffix,example.org))","proxy":"REJECT","size":-1,"extra":{"disabled":false}})j",
        r));
    EXPECT_EQ(r, *normalizeRule("AND,((NETWORK,UDP),(DOMAIN-SUFFIX,Example.Org)),REJECT"));
    EXPECT_EQ(vantor::json::encode(apiRule{"Match", "", "Proxy"}), R"({"type":"Match","payload":"","proxy":"Proxy"})");
}
