/*
 * Checks the generated proxy script as text, together with the steps that feed it: the host list,
 * the gateway address check, the conversion of bypass entries into regular expressions, and string
 * quoting. PAC combines these steps, so an error from the host list or the address check must come
 * out of PAC with the same message, while a bypass entry that can't be converted only adds a
 * warning. One test fixes the complete default script, and another checks the single lines that
 * change with the inputs. Nothing here runs the script.
 */
#include "claudeonly/domains.hpp"
#include "claudeonly/pac.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace vantor::claudeonly;
using List = std::vector<std::string>;

// The newline that ends the script adds no empty last element, so the size is the true line count
// and index n holds line n + 1.
List lines(const std::string& script) {
    List out;
    std::istringstream in(script);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Hosts, ListsAndExtras) {
    auto base = Hosts(false, {});
    ASSERT_TRUE(base);
    // Six suffix rows plus the one exact Sentry host. The size is asserted first because the
    // checks below index into the vector.
    ASSERT_EQ(base->size(), 7u);
    EXPECT_EQ((*base)[0], (Host{"anthropic.com", true, false, "Anthropic"}));
    EXPECT_EQ((*base)[6].Name, "o1158394.ingest.us.sentry.io");
    EXPECT_FALSE((*base)[6].Suffix);
    for (const auto& h : *base) EXPECT_FALSE(h.Shared) << h.Name;

    auto all = Hosts(true, {" Docs.Example.com", "claude.ai"});
    ASSERT_TRUE(all);
    // 7 fixed rows, 7 shared rows at indexes 7 to 13, and 2 extras at 14 and 15. The extra "
    // Docs.Example.com" comes back trimmed and in lower case.
    ASSERT_EQ(all->size(), 16u);
    EXPECT_EQ((*all)[7], (Host{"accounts.google.com", false, true, "Google 登录"}));
    EXPECT_EQ((*all)[13], (Host{"nexus-websocket-a.intercom.io", false, true, "已识别客服连接"}));
    // Extras come sorted after the fixed rows and are never merged with them.
    EXPECT_EQ((*all)[14], (Host{"claude.ai", false, false, "用户补充的精确域名"}));
    EXPECT_EQ((*all)[15], (Host{"docs.example.com", false, false, "用户补充的精确域名"}));

    // The limit counts entries as given: 33 copies of one name are refused, although they name a
    // single host.
    auto tooMany = Hosts(false, List(33, "a.example.com"));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message(), "补充域名最多32个");
    // The gateway is valid here, so the refusal can only come from the host list, and PAC hands
    // its message on unchanged.
    auto bad = PAC("127.0.0.1:18789", false, List(33, "a.example.com"), "", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "补充域名最多32个");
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

TEST(BypassRules, ConversionsAndWarnings) {
    // The 16 entries split into one "<local>" flag, two blanks dropped silently, eight patterns
    // and five warnings. Adding an entry means placing it in exactly one of these groups.
    auto r = bypassRules({" <LOCAL> ", "", "  ", "*.corp.example", "localhost:8080", "HTTP://Intra.Example:80",
                          "https://secure.example", "fe80::1", "[::1]:8080", "10.0.0.0/8", "*", "*.", "a_b-c.example",
                          "bad\"entry\\\t", "café.example", "192.168.*"});
    EXPECT_TRUE(r.local);
    EXPECT_EQ(r.patterns, (List{R"(^.*\.corp\.example$)", R"(^localhost$)", R"(^intra\.example$)",
                                R"(^secure\.example$)", R"(^fe80::1$)", R"(^\[::1\]:8080$)", R"(^a_b-c\.example$)",
                                R"(^192\.168\..*$)"}));
    EXPECT_EQ(r.warnings, (List{"忽略无法安全转换的代理例外：\"10.0.0.0/8\"", "忽略无法安全转换的代理例外：\"*\"",
                                "忽略无法安全转换的代理例外：\"*.\"",
                                "忽略无法安全转换的代理例外：\"bad\\\"entry\\\\\\t\"",
                                "忽略无法安全转换的代理例外：\"café.example\""}));

    auto none = bypassRules({});
    EXPECT_FALSE(none.local);
    EXPECT_TRUE(none.patterns.empty());
    EXPECT_TRUE(none.warnings.empty());
}

TEST(QuoteText, LikeGo) {
    EXPECT_EQ(quoteText("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quoteText(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
    EXPECT_EQ(quoteText("\xff"), R"("\xff")");
    EXPECT_EQ(quoteText("中文\xe2\x80\xa8"), "\"中文\\u2028\"");
    EXPECT_EQ(quoteText("\xc2\xa0"), R"("\u00a0")");
}

// The script for the defaults, byte for byte.
TEST(PAC, DefaultScript) {
    auto r = PAC("127.0.0.1:18789", false, {}, "", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->warnings.empty());
    // The Claude test stands before the bypass test in the script, so a bypass entry can't send a
    // Claude host direct. Any change to the generated text, even to spacing, must be repeated
    // here.
    const std::string want =
        "// Vantor: Claude hosts -> local gateway only; other hosts unchanged.\n"
        "function FindProxyForURL(url, host) {\n"
        "  var h = String(host).toLowerCase();\n"
        "  if (h.length > 0 && h.charAt(h.length - 1) == \".\") h = h.substring(0, h.length - 1);\n"
        "  if (vantorClaude(h)) return \"PROXY 127.0.0.1:18789\";\n"
        "  if (vantorBypass(h)) return \"DIRECT\";\n"
        "  return \"DIRECT\";\n"
        "}\n"
        "function vantorEnds(h, s) { return h.length >= s.length && h.substring(h.length - s.length) == s; }\n"
        "function vantorClaude(h) {\n"
        "  var exact = [\"o1158394.ingest.us.sentry.io\"], suffix = "
        "[\"anthropic.com\",\"claude.ai\",\"claude.com\",\"claude.app\",\"claudeusercontent.com\",\"claudemcpcontent.com\"]"
        ", i;\n"
        "  for (i = 0; i < exact.length; i++) if (h == exact[i]) return true;\n"
        "  for (i = 0; i < suffix.length; i++) if (h == suffix[i] || vantorEnds(h, \".\" + suffix[i])) return true;\n"
        "  return false;\n"
        "}\n"
        "function vantorBypass(h) {\n"
        "  if (h == \"localhost\" || vantorEnds(h, \".localhost\") || h == \"::1\" || h == \"[::1]\" || /^127\\./.test(h)) "
        "return true;\n"
        "  var patterns = [], i;\n"
        "  for (i = 0; i < patterns.length; i++) if (new RegExp(patterns[i], \"i\").test(h)) return true;\n"
        "  return false;\n"
        "}\n";
    EXPECT_EQ(r->script, want);
    EXPECT_EQ(r->script.find('\r'), std::string::npos);
}

TEST(PAC, LinesFollowTheInputs) {
    auto r = PAC("[::1]:18789", true, {"x.example.com"}, "127.0.0.1:7890", {"<local>", "*.corp", "10.0.0.0/8"});
    ASSERT_TRUE(r) << r.error().message();
    auto l = lines(r->script);
    // The default script has 21 lines; "<local>" adds one, the plain-name test at index 17, which
    // pushes the patterns line to index 18.
    ASSERT_EQ(l.size(), 22u);
    EXPECT_EQ(l[4], "  if (vantorClaude(h)) return \"PROXY [::1]:18789\";");
    EXPECT_EQ(l[6], "  return \"PROXY 127.0.0.1:7890; DIRECT\";");
    // Exact and suffix hosts go into separate arrays, each in host list order: fixed rows, then
    // shared ones, then extras. That is why "x.example.com" closes the exact array.
    EXPECT_EQ(l[10],
              "  var exact = [\"o1158394.ingest.us.sentry.io\",\"accounts.google.com\",\"oauth2.googleapis.com\","
              "\"challenges.cloudflare.com\",\"api3.siftscience.com\",\"nexus-websocket-a.intercom.io\",\"x.example.com\"]"
              ", suffix = [\"anthropic.com\",\"claude.ai\",\"claude.com\",\"claude.app\",\"claudeusercontent.com\","
              "\"claudemcpcontent.com\",\"hcaptcha.com\",\"browser-intake-datadoghq.com\"], i;");
    EXPECT_EQ(l[17], "  if (h.indexOf(\".\") < 0 && h.indexOf(\":\") < 0) return true;");
    // The backslash is doubled because the pattern sits inside a JavaScript string literal; the
    // script's RegExp receives ^.*\.corp$ again.
    EXPECT_EQ(l[18], R"(  var patterns = ["^.*\\.corp$"], i;)");
    EXPECT_EQ(r->warnings, (List{"忽略无法安全转换的代理例外：\"10.0.0.0/8\""}));

    // Without "<local>" there is no line 18 and the rest moves up.
    auto n = PAC("127.0.0.1:18789", false, {}, "[2001:db8::1]:3128", {"*.corp"});
    ASSERT_TRUE(n);
    auto m = lines(n->script);
    ASSERT_EQ(m.size(), 21u);
    EXPECT_EQ(m[6], "  return \"PROXY [2001:db8::1]:3128; DIRECT\";");
    EXPECT_EQ(m[17], R"(  var patterns = ["^.*\\.corp$"], i;)");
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
        // A null err marks an input that must be accepted. The message is a std::string, so the
        // comparison below is by content and not by pointer.
        if (c.err) {
            ASSERT_FALSE(r) << c.upstream;
            EXPECT_EQ(r.error().message(), c.err) << c.upstream;
        } else {
            EXPECT_TRUE(r) << c.upstream << ": " << r.error().message();
        }
    }
}

}  // namespace
