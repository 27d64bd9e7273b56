/*
 * Checks the pieces that make up the PAC script without running it: the host table, the gateway
 * address check, the parser for proxy exceptions, the text quoting and the finished lines. PAC()
 * combines the first three, so their errors must come out of it unchanged and their rows must land
 * in the script in the same order. One test also compares the host table with the rules built for
 * transparent mode. Much of the checking is by exact text or by line position, so a change to the
 * script's layout or the messages has to be made here too.
 */
#include "claudeonly/domains.hpp"
#include "claudeonly/pac.hpp"
#include "desktop/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using namespace vantor::claudeonly;
using List = std::vector<std::string>;

// Splits at newlines without keeping them, so index 0 is the script's first line. An empty line
// keeps its place, which the fixed positions in the tests below depend on.
List lines(const std::string& script) {
    List out;
    std::istringstream in(script);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Hosts, ListsAndExtras) {
    auto base = Hosts(false, {});
    ASSERT_TRUE(base);
    ASSERT_EQ(base->size(), 7u);
    EXPECT_EQ((*base)[0], (Host{"claude.ai", true, false, "Claude"}));
    EXPECT_EQ((*base)[6].Name, "o1158394.ingest.us.sentry.io");
    for (const auto& h : *base) EXPECT_FALSE(h.Shared) << h.Name;

    // The 16 rows are 7 Claude hosts, 7 shared ones and the 2 extras. " Docs.Example.com" loses
    // its leading space and its capitals and then sorts behind "claude.ai".
    auto all = Hosts(true, {" Docs.Example.com", "claude.ai"});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 16u);
    EXPECT_EQ((*all)[7], (Host{"accounts.google.com", false, true, "Google 登录"}));
    EXPECT_EQ((*all)[13], (Host{"nexus-websocket-a.intercom.io", false, true, "已识别客服连接"}));
    // Extras come sorted after the fixed rows and are never merged with them.
    EXPECT_EQ((*all)[14], (Host{"claude.ai", false, false, "用户补充的精确域名"}));
    EXPECT_EQ((*all)[15], (Host{"docs.example.com", false, false, "用户补充的精确域名"}));

    // The limit applies to the list as given: 33 copies of one name are refused, though they name
    // a single host.
    auto tooMany = Hosts(false, List(33, "a.example.com"));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message(), "补充域名最多32个");
    auto bad = PAC("127.0.0.1:18789", false, List(33, "a.example.com"), "", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "补充域名最多32个");
}

// Both modes route the same Claude hosts: the browsers' script here, the core's rules in
// transparent mode.
TEST(Hosts, BothModesRouteTheSameClaudeHosts) {
    auto hosts = Hosts(false, {});
    ASSERT_TRUE(hosts);
    vantor::desktop::Options o;
    // The transparent rules are built for a named process, so the option is filled in before the
    // call.
    o.SelfProcessName = "Vantor.exe";
    auto rules = vantor::desktop::transparentRules(o);
    ASSERT_TRUE(rules);
    List routed;
    for (const auto& r : *rules) {
        const std::string tail = ",Vantor Local";
        // 14 is the length of "DOMAIN-SUFFIX,". Removing that and the tail turns
        // "DOMAIN-SUFFIX,claude.ai,Vantor Local" into "claude.ai"; rules of another kind or with
        // another target are passed over.
        if (r.starts_with("DOMAIN-SUFFIX,") && r.ends_with(tail)) routed.push_back(r.substr(14, r.size() - 14 - tail.size()));
    }
    List names;
    for (const auto& h : *hosts) {
        EXPECT_TRUE(h.Suffix) << h.Name;
        names.push_back(h.Name);
    }
    // Compares order as well as content, so the two lists must be kept in the same sequence.
    EXPECT_EQ(names, routed);
    // Named outright because the comparison above would still hold if both lists had lost the same
    // host.
    for (const char* name : {"claude.app", "claudemcpcontent.com"}) {
        EXPECT_NE(std::find(routed.begin(), routed.end(), name), routed.end()) << name;
    }
}

TEST(GatewayAddr, OnlyLoopbackWithPort) {
    struct Case {
        const char* in;
        const char* want;  // canonical text, or nullptr for the error
    };
    Case cases[] = {
        {"127.0.0.1:18789", "127.0.0.1:18789"},
        {"127.3.4.5:1", "127.3.4.5:1"},
        {"[::1]:18789", "[::1]:18789"},
        {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
        {"127.0.0.1:0", nullptr},
        {"127.0.0.1", nullptr},
        {"localhost:18789", nullptr},
        {"192.168.1.2:18789", nullptr},
        {"[::]:18789", nullptr},
        {"0.0.0.0:18789", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = gatewayAddr(c.in);
        if (c.want) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(r->toString(), c.want);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), gatewayAddrMessage);
        }
    }
}

// Each entry as the browser's bypass-rule parser reads it (what each decides is shown
// by running the script in the Node tests).
TEST(BypassRules, EntryForms) {
    // The 23 entries give 18 rules and 3 warnings; the two blank ones vanish without either.
    // Spaces around an entry are dropped and the tokens are read without regard to case.
    auto r = bypassRules({" <LOCAL> ", "", "  ", "<-Loopback>", "*.corp.example", ".corp.test", "localhost:8080",
                          "HTTP://Intra.Example:80", "fe80::1", "[::1]:8080", "[FD7A::5]", "10.0.0.0/8", "HTTP://10.0.0.0/8",
                          "fd00::/8", "10.1.*", "192.0.2.1:81", "*", "a?c.test", "x.test:99999", "://y.test", "[x]:1",
                          "1.2.3.4/40", "u@h.test"});
    // The fields are the kind, the scheme, the port with -1 for any, the pattern or address, and
    // the prefix length for a net. Names become anchored expressions with the dots escaped:
    // ".corp.test" is read as "*.corp.test" and gives ^.*\.corp\.test$, which does not match
    // corp.test itself.
    const std::vector<bypassRule> want = {
        {"local", "", -1, "", 0},
        {"implicit", "", -1, "", 0},
        {"name", "", -1, R"(^.*\.corp\.example$)", 0},
        {"name", "", -1, R"(^.*\.corp\.test$)", 0},
        {"name", "", 8080, "^localhost$", 0},
        {"name", "http", 80, R"(^intra\.example$)", 0},
        {"name", "", 1, "^fe80:$", 0},  // unbracketed IPv6: a name and a port to the browser
        {"ip", "", 8080, "::1", 0},
        {"ip", "", -1, "fd7a::5", 0},
        {"net", "", -1, "10.0.0.0", 8},
        {"net", "HTTP", -1, "10.0.0.0", 8},  // compared as written, so it matches no URL
        {"net", "", -1, "fd00::", 8},
        {"name", "", -1, R"(^10\.1\..*$)", 0},
        {"ip", "", 81, "192.0.2.1", 0},
        {"name", "", -1, "^.*$", 0},
        {"name", "", -1, R"(^a.c\.test$)", 0},
        {"name", "", 1, R"(^\[x\]$)", 0},  // brackets around no address: a name to the browser
        {"name", "", -1, R"(^u@h\.test$)", 0},
    };
    EXPECT_EQ(r.rules, want);
    EXPECT_EQ(r.warnings, (List{"忽略无法安全转换的代理例外：\"x.test:99999\"", "忽略无法安全转换的代理例外：\"://y.test\"",
                                "忽略无法安全转换的代理例外：\"1.2.3.4/40\""}));

    auto none = bypassRules({});
    EXPECT_TRUE(none.rules.empty());
    EXPECT_TRUE(none.warnings.empty());
}

TEST(QuoteText, LikeGo) {
    EXPECT_EQ(quoteText("a\"b\\c"), R"("a\"b\\c")");
    // The length is passed explicitly, and both control characters come out as two-digit hex
    // escapes.
    EXPECT_EQ(quoteText(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
    EXPECT_EQ(quoteText("\xff"), R"("\xff")");
    EXPECT_EQ(quoteText("中文\xe2\x80\xa8"), "\"中文\\u2028\"");
    EXPECT_EQ(quoteText("\xc2\xa0"), R"("\u00a0")");
}

TEST(PAC, LinesFollowTheInputs) {
    auto r = PAC("[::1]:18789", true, {"x.example.com"}, "127.0.0.1:7890", {"<local>", "*.corp", "10.0.0.0/8"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->script.starts_with(pacOpening));
    EXPECT_EQ(r->script.find('\r'), std::string::npos);
    EXPECT_TRUE(r->script.ends_with("}\n"));
    auto l = lines(r->script);
    // Guards the fixed indexes below, the highest of which is 16.
    ASSERT_GT(l.size(), 17u);
    EXPECT_EQ(l[4], "  if (vantorClaude(h)) return \"PROXY [::1]:18789\";");
    // The user's proxy alone: when it is down, other sites fail as they did, never direct.
    EXPECT_EQ(l[6], "  return \"PROXY 127.0.0.1:7890\";");
    // Suffix hosts and exact hosts go into separate arrays, each in the order of the host table,
    // so the extra "x.example.com" closes the exact list.
    EXPECT_EQ(l[10],
              "  var exact = [\"accounts.google.com\",\"oauth2.googleapis.com\",\"challenges.cloudflare.com\","
              "\"api3.siftscience.com\",\"nexus-websocket-a.intercom.io\",\"x.example.com\"], suffix = [\"claude.ai\","
              "\"claude.com\",\"anthropic.com\",\"claudeusercontent.com\",\"claude.app\",\"claudemcpcontent.com\","
              "\"o1158394.ingest.us.sentry.io\",\"hcaptcha.com\",\"browser-intake-datadoghq.com\"], i;");
    // The expression ^.*\.corp$ needs its backslash doubled inside a JavaScript string literal; a
    // single one would be dropped and the dot would match any character.
    EXPECT_EQ(l[16], R"(  var rules = [["local","",-1,"",0],["name","",-1,"^.*\\.corp$",0],["net","",-1,"10.0.0.0",8]];)");
    EXPECT_TRUE(r->warnings.empty());

    auto d = PAC("127.0.0.1:18789", false, {}, "", {});
    ASSERT_TRUE(d);
    auto m = lines(d->script);
    EXPECT_EQ(m[6], "  return \"DIRECT\";");
    EXPECT_EQ(m[16], "  var rules = [];");
}

TEST(PAC, Refusals) {
    struct Case {
        const char* gateway;
        const char* upstream;
        const char* err;
    };
    const char* notIP = "其他流量的代理必须是 IP:端口";
    const char* self = "其他流量的代理不能指向 Vantor 网关本身";
    Case cases[] = {
        {"127.0.0.1:18789", "127.0.0.2:18789", self},
        {"127.0.0.1:18789", "127.0.0.1:18789", self},
        {"127.0.0.1:18789", "[::1]:18789", self},
        {"[::1]:18789", "[::ffff:127.0.0.1]:18789", self},
        {"127.0.0.1:18789", "localhost:7890", notIP},
        {"127.0.0.1:18789", "127.0.0.1:0", notIP},
        {"127.0.0.1:18789", "127.0.0.1", notIP},
        {"127.0.0.1:18789", "010.0.0.1:80", notIP},
        {"10.0.0.1:18789", "", gatewayAddrMessage.data()},
        {"127.0.0.1:18789", "127.0.0.1:7890", nullptr},
        {"127.0.0.1:18789", "192.168.1.1:18789", nullptr},
    };
    for (const auto& c : cases) {
        auto r = PAC(c.gateway, false, {}, c.upstream, {});
        if (c.err) {
            ASSERT_FALSE(r) << c.upstream;
            EXPECT_EQ(r.error().message(), c.err) << c.upstream;
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << c.upstream << ": " << r.error().message();
        }
    }
}

}  // namespace
