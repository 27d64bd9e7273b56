/*
 * Pins down how extra domains are validated, which domains the catalog lists, and which rule lines
 * and connection classes follow from them. Expected values are mostly written out in full, so a
 * change to a name, a purpose text or the order of rows shows up here. The rule and domain lists
 * are checked by fixed indexes that add up the dedicated, shared and extra rows, so adding a
 * catalog row shifts several numbers at once. Options made by transparent() feed several of the
 * calls, and a test changes one field to reach a particular branch.
 */
#include "desktop/catalog.hpp"

#include <gtest/gtest.h>

#include <regex>

using vantor::desktop::ValidateExtraDomains;

TEST(Catalog, ValidateExtraDomains) {
    using List = std::vector<std::string>;
    struct Case {
        List in;
        List want;
        const char* err;
    };
    const char* notHost = "补充域名需为完整主机名，不含网址、通配符或IP";
    const char* badFormat = "补充域名格式无效";
    const char* notASCII = "补充域名仅支持ASCII主机名";
    // The first row shows the whole normalisation at once: blanks are trimmed, letters lowered,
    // the empty entry dropped, the repeated name merged and the result sorted. The 254-character
    // name gets the host message, while the 64-letter label, 68 characters in all, gets the format
    // message. The split literal before "cher.de" keeps its c out of the hex escape. The last row
    // holds 33 empty entries, so the limit counts entries before blanks are dropped.
    Case cases[] = {
        {{" B.Example.com ", "a.example.com", "", "b.example.com"}, {"a.example.com", "b.example.com"}, ""},
        {{}, {}, ""},
        {{"   "}, {}, ""},
        {{"localhost"}, {}, notHost},
        {{"https://claude.ai"}, {}, notHost},
        {{"*.claude.ai"}, {}, notHost},
        {{"1.2.3.4"}, {}, notHost},
        {{"a,b.com"}, {}, notHost},
        {{std::string(250, 'a') + ".com"}, {}, notHost},
        {{"a..com"}, {}, badFormat},
        {{"a.com."}, {}, badFormat},
        {{"-a.com"}, {}, badFormat},
        {{std::string(64, 'a') + ".com"}, {}, badFormat},
        {{"a_b.com"}, {}, notASCII},
        {{"b\xc3\xbc" "cher.de"}, {}, notASCII},
        {List(33, ""), {}, "补充域名最多32个"},
    };
    for (const auto& c : cases) {
        auto r = ValidateExtraDomains(c.in);
        // An empty message marks a row that must succeed. The ASSERT comes first because the error
        // and the value are each readable only on the matching outcome.
        if (*c.err) {
            ASSERT_FALSE(r) << (c.in.empty() ? "" : c.in[0]);
            EXPECT_EQ(r.error().message(), c.err) << (c.in.empty() ? "" : c.in[0]);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.want);
        }
    }
    // Exactly 32 entries still pass, even as one name repeated, which puts the limit between 32
    // and 33.
    EXPECT_TRUE(ValidateExtraDomains(List(32, "a.com")));
}

namespace {

using namespace vantor::desktop;
using List = std::vector<std::string>;

// SelfProcessName has to be filled in because the rule builders refuse an empty own name.
Options transparent(bool shared, List extra = {}) {
    Options o;
    o.SelfProcessName = "Vantor.exe";
    o.Transparent = true;
    o.IncludeShared = shared;
    o.ExtraDomains = std::move(extra);
    return o;
}

}  // namespace

TEST(Catalog, Lists) {
    // The order matters beyond this test: RulesFor expects the DOMAIN-SUFFIX matchers in the same
    // sequence, and domainsFor puts these seven rows first.
    EXPECT_EQ(dedicatedNames(), (List{"claude.ai", "claude.com", "anthropic.com", "claudeusercontent.com", "claude.app",
                                      "claudemcpcontent.com", "o1158394.ingest.us.sentry.io"}));
    for (const auto& row : claudeCatalog()) {
        EXPECT_TRUE(row.Suffix && !row.Shared) << row.Name;
        EXPECT_TRUE(ValidateExtraDomains({row.Name})) << row.Name;
    }
    const auto& shared = sharedCatalog();
    ASSERT_EQ(shared.size(), 10u);
    for (const auto& row : shared) EXPECT_TRUE(row.Shared) << row.Name;
    // Runs parallel to purpose and to the shared rows. The suffix rows are indexes 2, 4 and 8; the
    // others match the exact host only. Failure messages count from one, so index 2 is reported as
    // row 3.
    bool suffix[] = {false, false, true, false, true, false, false, false, true, false};
    const char* purpose[] = {"Google 登录",         "Google 授权",       "人机验证",
                             "人机验证",            "已识别统计服务",    "已识别辅助服务",
                             "已识别安卓日志服务", "已识别安卓安装服务", "已识别时间服务",
                             "已识别客服连接"};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(shared[i].Suffix, suffix[i]) << "row " << i + 1;
        EXPECT_EQ(shared[i].Purpose, purpose[i]) << "row " << i + 1;
        // Names are what the matchers compare against: lower case, no trailing dot, and
        // acceptable as an extra domain.
        EXPECT_TRUE(ValidateExtraDomains({shared[i].Name})) << shared[i].Name;
    }

    // The emulator pairs repeat the shared rows with indexes 4 to 8, so those five must stay
    // together and in this order when a shared row is added.
    const auto& pairs = emulatorPairs();
    ASSERT_EQ(pairs.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pairs[i].Name, shared[4 + i].Name);
        EXPECT_EQ(pairs[i].Suffix, shared[4 + i].Suffix);
    }

    // Seven dedicated and ten shared rows make 17, so shared row i sits at index 7 + i. That makes
    // rows[9] the same row as shared[2], the one for hcaptcha.com.
    const auto& rows = catalogRows();
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_TRUE(std::equal(claudeCatalog().begin(), claudeCatalog().end(), rows.begin()));
    EXPECT_EQ(rows[4], (Domain{"claude.app", true, false, "Claude 预览"}));
    EXPECT_TRUE(std::equal(shared.begin(), shared.end(), rows.begin() + 7));
    EXPECT_EQ(vantor::json::encode(rows[9]),
              R"({"name":"hcaptcha.com","suffix":true,"shared":true,"purpose":"人机验证"})");
    EXPECT_EQ(claudeWebDomain, dedicatedNames()[0]);
    EXPECT_EQ(claudeWebAddress, "https://claude.ai/");
}

TEST(Catalog, DomainsFor) {
    // SelfProcessName stays empty here: listing domains does not need it, only building rules
    // does.
    Options o;
    o.IncludeShared = true;  // ignored without Transparent
    o.ExtraDomains = {"Extra.Example.com", "a.example.com"};
    auto d = domainsFor(o);
    ASSERT_TRUE(d) << d.error().message();
    // Seven dedicated rows and two extras give nine. The extras are lowered and sorted, so
    // a.example.com lands at index 7 although it was given second.
    ASSERT_EQ(d->size(), 9u);
    EXPECT_EQ((*d)[0], (Domain{"claude.ai", true, false, ""}));
    EXPECT_EQ((*d)[7], (Domain{"a.example.com", false, false, "用户补充的精确域名"}));
    EXPECT_EQ((*d)[8].Name, "extra.example.com");

    auto all = domainsFor(transparent(true, {"b.example.com"}));
    ASSERT_TRUE(all);
    // 7 + 10 + 1 = 18: the dedicated rows, then the shared ones from index 7, then the extra
    // domain at index 17.
    ASSERT_EQ(all->size(), 18u);
    EXPECT_EQ((*all)[7], sharedCatalog()[0]);
    EXPECT_EQ((*all)[17].Name, "b.example.com");

    auto bad = domainsFor(transparent(true, {"a_b.example.com"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "补充域名仅支持ASCII主机名");
}

TEST(Catalog, RulesFor) {
    // The fifteen matchers, in order: Claude by process name and by the two install
    // paths, the dedicated names, then the emulator's hosts.
    const List matchers{
        R"(PROCESS-NAME-REGEX,(?i)^claude[.]exe$)",
        R"x(PROCESS-PATH-REGEX,(?i)^[A-Z]:[\\/]Program Files[\\/]WindowsApps[\\/]Claude_[^\\/]+[\\/]app[\\/].*[.]exe$)x",
        R"x(PROCESS-PATH-REGEX,(?i).*[/\\]Claude[.]app[/\\]Contents[/\\].*)x",
        "DOMAIN-SUFFIX,claude.ai",
        "DOMAIN-SUFFIX,claude.com",
        "DOMAIN-SUFFIX,anthropic.com",
        "DOMAIN-SUFFIX,claudeusercontent.com",
        "DOMAIN-SUFFIX,claude.app",
        "DOMAIN-SUFFIX,claudemcpcontent.com",
        "DOMAIN-SUFFIX,o1158394.ingest.us.sentry.io",
        "AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN-SUFFIX,browser-intake-datadoghq.com))",
        "AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN,api3.siftscience.com))",
        "AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN,firebaselogging-pa.googleapis.com))",
        "AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN,firebaseinstallations.googleapis.com))",
        "AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN-SUFFIX,datadog.pool.ntp.org))",
    };
    // The regular expressions hold backslashes that are easy to double or lose: check that
    // they match what they are meant to (the core's "(?i)" is case-insensitive matching).
    auto matches = [&](std::size_t i, const std::string& subject) {
        // std::regex in ECMAScript mode has no inline "(?i)", so the pattern is taken from behind
        // those four characters and the icase flag stands in for it. regex_search accepts a match
        // anywhere in the subject, which leaves the restricting to the anchors in the pattern
        // itself.
        const std::string& m = matchers[i];
        const std::string pattern = m.substr(m.find("(?i)") + 4);
        return std::regex_search(subject, std::regex(pattern, std::regex::ECMAScript | std::regex::icase));
    };
    struct Subject {
        std::size_t matcher;
        const char* text;
        bool want;
    };
    // The index must be 0 to 2, since only these matchers contain "(?i)"; for another one find()
    // returns npos, and npos + 4 wraps to 3. Among the refusals, claudeXexe shows that [.] is a
    // literal dot, the path with a bare Claude_ that the package name needs more after the
    // underscore, and the path with a second drive in its middle that ^ holds.
    const Subject subjects[] = {
        {0, "claude.exe", true},
        {0, "Claude.EXE", true},
        {0, "claude-helper.exe", false},
        {0, "xclaude.exe", false},
        {0, "claudeXexe", false},
        {1, R"(C:\Program Files\WindowsApps\Claude_1.2.3.0_x64__pzs8sxrjxfjjc\app\Claude.exe)", true},
        {1, R"(d:/program files/windowsapps/Claude_1_x64/app/sub/helper.EXE)", true},
        {1, R"(C:\Program Files\WindowsApps\Claude_\app\Claude.exe)", false},
        {1, R"(C:\Program Files\WindowsApps\Claude_1\other\Claude.exe)", false},
        {1, R"(C:\Users\a\C:\Program Files\WindowsApps\Claude_1\app\Claude.exe)", false},
        {2, "/Applications/Claude.app/Contents/MacOS/Claude", true},
        {2, R"(C:\x\Claude.app\Contents\y)", true},
        {2, "/Applications/Claude.application/Contents/MacOS/Claude", false},
    };
    for (const Subject& c : subjects) EXPECT_EQ(matches(c.matcher, c.text), c.want) << c.matcher << " " << c.text;

    auto r = rulesFor("Vantor.exe");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 31u);
    EXPECT_EQ((*r)[0], "AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor.exe)),DIRECT");
    EXPECT_EQ((*r)[16], "PROCESS-NAME-REGEX,(?i)^claude[.]exe$,Vantor Local");
    // One direct rule, 15 rejects and 15 routes make 31: matcher i has its reject at 1 + i and its
    // route at 16 + i. The core takes the first rule that matches, so the rejects must stand ahead
    // of the routes; behind them, UDP would be routed before its reject is reached.
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ((*r)[1 + i], "AND,((NETWORK,UDP),(" + matchers[i] + ")),REJECT") << i;
        EXPECT_EQ((*r)[16 + i], matchers[i] + ",Vantor Local") << i;
    }
}

TEST(Catalog, RulesForOwnName) {
    // The caller passes the program's name; without one there is no direct rule to write.
    auto self = rulesFor("");
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "无法确定 Vantor 自身进程名");

    const char* invalid = "Vantor 自身进程名无效";
    const char* renamed = "不能将 Vantor 程序重命名为 Claude 或 MuMu；否则进程规则无法区分";
    // The own name is written into a comma-separated rule line, where a comma would split it and a
    // line break would end it. The reserved names are compared without regard to case, and claude
    // is refused with and without its extension.
    struct Case {
        std::string name;
        const char* err;
    } cases[] = {
        {"a,b.exe", invalid}, {"a/b.exe", invalid}, {"a\\b.exe", invalid}, {"a\rb", invalid},
        {"a\nb", invalid},    {".", invalid},       {"..", invalid},       {" \t", invalid},
        {"\xe3\x80\x80", invalid},  // an ideographic space is blank too
        {"claude.EXE", renamed},    {"CLAUDE", renamed},   {"mumunxdevice.EXE", renamed},
        {"Claude.exe", renamed},
    };
    for (const auto& c : cases) {
        auto r = rulesFor(c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    // Near misses are fine.
    for (const char* ok : {"Claude2.exe", "...", "Vantor (1).exe", "MuMu.exe"}) EXPECT_TRUE(rulesFor(ok)) << ok;
}

TEST(Catalog, TransparentRules) {
    // With Transparent off the result is just the base rules: neither the extra domain nor the
    // shared flag adds a line.
    Options plain = transparent(true, {"a.example.com"});
    plain.Transparent = false;
    auto base = transparentRules(plain);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, *rulesFor("Vantor.exe"));

    auto none = transparentRules(transparent(false));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 31u);

    auto all = transparentRules(transparent(true));
    ASSERT_TRUE(all);
    // Each shared row adds a reject and a route, so 31 + 10 * 2 = 51. Row i fills 31 + 2i and 32 +
    // 2i: hcaptcha.com, row 2, starts at 35 and the last row ends at 50. Unlike in the base block,
    // the two lines of a row stand side by side.
    ASSERT_EQ(all->size(), 51u);
    EXPECT_TRUE(std::equal(base->begin(), base->end(), all->begin()));
    EXPECT_EQ((*all)[31], "AND,((NETWORK,UDP),(DOMAIN,accounts.google.com)),REJECT");
    EXPECT_EQ((*all)[32], "DOMAIN,accounts.google.com,Vantor Local");
    EXPECT_EQ((*all)[35], "AND,((NETWORK,UDP),(DOMAIN-SUFFIX,hcaptcha.com)),REJECT");
    EXPECT_EQ((*all)[50], "DOMAIN,nexus-websocket-a.intercom.io,Vantor Local");

    // A dedicated name adds nothing; a name below one is routed exactly.
    auto extra = transparentRules(transparent(false, {"claude.ai", "API.Claude.ai"}));
    ASSERT_TRUE(extra);
    // Only the second name adds its two lines, 31 + 2 = 33, lowered and as DOMAIN rather than
    // DOMAIN-SUFFIX.
    ASSERT_EQ(extra->size(), 33u);
    EXPECT_EQ((*extra)[31], "AND,((NETWORK,UDP),(DOMAIN,api.claude.ai)),REJECT");
    EXPECT_EQ((*extra)[32], "DOMAIN,api.claude.ai,Vantor Local");

    auto badExtra = transparentRules(transparent(false, {"*.example.com"}));
    ASSERT_FALSE(badExtra);
    EXPECT_EQ(badExtra.error().message(), "补充域名需为完整主机名，不含网址、通配符或IP");
    // The own name is checked on this path too, so a reserved name fails the whole list.
    Options badSelf = transparent(true);
    badSelf.SelfProcessName = "claude";
    EXPECT_FALSE(transparentRules(badSelf));
}

TEST(Catalog, MatchesDomain) {
    Domain suffix{"claude.ai", true, false, ""};
    Domain exact{"accounts.google.com", false, true, ""};
    // row is a reference, so suffix and exact must outlive the table. Of the refusals,
    // notclaude.ai ends in the right letters but has no dot before them, and claude.ai.evil.com
    // has the name at the wrong end.
    struct Case {
        const char* host;
        const Domain& row;
        bool want;
    } cases[] = {
        {"claude.ai", suffix, true},         {"CLAUDE.AI", suffix, true},
        {"api.Claude.ai", suffix, true},     {"a.b.claude.ai", suffix, true},
        {"notclaude.ai", suffix, false},     {"claude.ai.evil.com", suffix, false},
        {".claude.ai", suffix, true},        {"", suffix, false},
        {"Accounts.Google.com", exact, true}, {"x.accounts.google.com", exact, false},
        {"myaccounts.google.com", exact, false},
    };
    for (const auto& c : cases) EXPECT_EQ(matchesDomain(c.host, c.row), c.want) << c.host;
}

TEST(Catalog, IsClaudeAndClassify) {
    const std::string store = R"(C:\Program Files\WindowsApps\Claude_0.9.3.0_x64__pzs8sxrjxfjjc\app\claude.exe)";
    Options off;  // shared domains not routed
    Options shared = transparent(true);
    Options custom;
    custom.ExtraDomains = {"Intranet.Example.com"};
    // opts refers to one of the three Options above. An empty cls means that no class applies.
    struct Case {
        const char* host;
        const char* name;
        std::string path;
        const Options& opts;
        bool claude;
        const char* cls;
    } cases[] = {
        {"example.com", "claude.EXE", "", off, true, "process"},
        {"example.com", "Claude Helper", "/Applications/Claude.app/Contents/Frameworks/h", off, true, "process"},
        {"example.com", "helper.exe", store, off, true, "process"},
        {"example.com", "x.exe", R"(C:\Program Files\WindowsApps\Claude_1_x64__abc\other\x.exe)", off, false, ""},
        {"example.com", "x.exe", R"(C:\Users\u\AppData\Local\AnthropicClaude\app-1\claude.exe)", off, false, ""},
        {"api.anthropic.com", "chrome.exe", "", off, true, "dedicated"},
        {"O1158394.ingest.us.sentry.io", "chrome.exe", "", off, true, "dedicated"},
        {"sentry.io", "chrome.exe", "", off, false, ""},
        // Emulator hosts count only for the emulator.
        {"a.datadog.pool.ntp.org", "MuMuNxDevice.exe", "", off, true, "process"},
        {"a.datadog.pool.ntp.org", "MuMuNxDevice.exe", "", shared, true, "shared"},
        {"a.datadog.pool.ntp.org", "chrome.exe", "", off, false, "candidate"},
        {"api3.siftscience.com", "mumunxdevice.exe", "", off, true, "process"},
        {"x.api3.siftscience.com", "MuMuNxDevice.exe", "", off, false, ""},
        {"accounts.google.com", "MuMuNxDevice.exe", "", off, false, "candidate"},
        {"accounts.google.com", "claude.exe", "", off, true, "process"},
        {"accounts.google.com", "chrome.exe", "", shared, false, "shared"},
        {"intranet.example.COM", "chrome.exe", "", custom, false, "custom"},
        {"intranet.example.com", "claude.exe", "", custom, true, "custom"},
        {"", "chrome.exe", "", custom, false, ""},
    };
    // Both functions get the same host, name and path, but only classify sees the options. The
    // rows fix which class wins: custom and shared go before process, and process before
    // candidate. So claude.exe on accounts.google.com is "process" with shared domains off, while
    // chrome.exe there is "shared" under the shared options although isClaude says no.
    for (const auto& c : cases) {
        EXPECT_EQ(isClaude(c.host, c.name, c.path), c.claude) << c.host << " " << c.name << " " << c.path;
        EXPECT_EQ(classify(c.host, c.name, c.path, c.opts), c.cls) << c.host << " " << c.name << " " << c.path;
    }
}
