// The console's portable half: forms, texts of a snapshot, table cells, file limits and the
// control client against a real HTTP server.
#include "studio/console.hpp"
#include "studio/console_client.hpp"

#include "app/application.hpp"
#include "app/httpserver.hpp"
#include "base/files.hpp"
#include "base/net.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <tuple>
#include <mutex>

using namespace vantor;
using namespace vantor::studio;
using namespace std::chrono_literals;

namespace {

// The protocol is an index: 0 is SOCKS5, 1 is HTTP and 2 is HTTPS, the order readEndpoint is held
// to further down. Host and port are stored exactly as given, so a caller can pass blanks or
// nonsense and see how the form treats them.
endpointForm hop(std::string host, std::string port, int protocol = 0) {
    endpointForm f;
    f.protocol = protocol;
    f.host = std::move(host);
    f.port = std::move(port);
    return f;
}

// The baseline that readProfile accepts. Blanks surround the values on purpose: in address, port,
// IP and country they must be trimmed away, in user and password they must survive. It has to stay
// valid, or a refusal case could fail for a reason other than its own edit.
profileForm validForm() {
    profileForm f;
    f.exit = hop(" 203.0.113.5 ", " 7085 ");
    f.exit.user = "  alice ";
    f.exit.password = " secret  ";
    f.ip = " 198.51.100.9 ";
    f.country = " us ";
    return f;
}

// Every input the backend's checks of a profile refuse is caught by the form, on its field,
// in Chinese; the first wrong field in the form's order wins.
TEST(ConsoleForm, EachRefusalNamesItsFieldInChinese) {
    using F = formField;
    using edit = std::function<void(profileForm&)>;
    // One byte over the 255 that a user name or password may have. The two edits that use it
    // capture it by reference, so it has to outlive the loop that runs them.
    const std::string long256(256, 'u');
    const std::string hostMessage = "最终出口的代理地址需为 IP 地址，当前不支持填写域名";
    // Rows are filled by position, so the order of these members matters. A row breaks one thing
    // in a valid form, or several things when it is the precedence between fields that is tested.
    struct Case {
        const char* what;
        edit change;
        F field;
        std::string message;
    } cases[] = {
        {"no protocol", [](auto& f) { f.exit.protocol = -1; }, F::exitProtocol, "请选择最终出口的连接协议"},
        {"protocol past the list", [](auto& f) { f.exit.protocol = 3; }, F::exitProtocol, "请选择最终出口的连接协议"},
        {"empty host", [](auto& f) { f.exit.host = "  "; }, F::exitHost, "请填写最终出口的代理 IP 地址"},
        {"host name", [](auto& f) { f.exit.host = "proxy.example.com"; }, F::exitHost, hostMessage},
        {"host name before a bad port", [](auto& f) { f.exit.host = "proxy.example.com", f.exit.port = "0"; }, F::exitHost,
         hostMessage},
        {"unspecified", [](auto& f) { f.exit.host = "0.0.0.0"; }, F::exitHost, "最终出口的代理 IP 地址不能是 0.0.0.0、:: 或组播地址"},
        {"multicast", [](auto& f) { f.exit.host = "ff02::1"; }, F::exitHost, "最终出口的代理 IP 地址不能是 0.0.0.0、:: 或组播地址"},
        {"empty port", [](auto& f) { f.exit.port = ""; }, F::exitPort, "请填写最终出口的端口"},
        {"port 0", [](auto& f) { f.exit.port = "0"; }, F::exitPort, "最终出口的端口需为 1–65535 的数字"},
        {"port 65536", [](auto& f) { f.exit.port = "65536"; }, F::exitPort, "最终出口的端口需为 1–65535 的数字"},
        {"port 80a", [](auto& f) { f.exit.port = "80a"; }, F::exitPort, "最终出口的端口需为 1–65535 的数字"},
        {"port -1", [](auto& f) { f.exit.port = "-1"; }, F::exitPort, "最终出口的端口需为 1–65535 的数字"},
        {"the gateway's own port", [](auto& f) { f.exit.host = "127.0.0.1", f.exit.port = "18789"; }, F::exitPort,
         "最终出口不能指向 Vantor 自己的本地网关端口 18789"},
        {"user too long", [&](auto& f) { f.exit.user = long256; }, F::exitUser, "最终出口的用户名不能超过 255 个字节"},
        {"user with a line break", [](auto& f) { f.exit.user = "a\nb"; }, F::exitUser, "最终出口的用户名不能包含换行"},
        {"password too long", [&](auto& f) { f.exit.password = long256; }, F::exitPassword, "最终出口的密码不能超过 255 个字节"},
        {"password with a NUL", [](auto& f) { f.exit.password = std::string("a\0b", 3); }, F::exitPassword,
         "最终出口的密码不能包含换行"},
        {"password without a user", [](auto& f) { f.exit.user.clear(); }, F::exitUser, "最终出口填写了密码，请同时填写用户名"},
        {"SOCKS5 user without a password", [](auto& f) { f.exit.password.clear(); }, F::exitPassword,
         "最终出口的 SOCKS5 认证需要填写密码"},
        {"HTTP user with a colon", [](auto& f) { f.exit.protocol = 1, f.exit.user = "a:b"; }, F::exitUser,
         "最终出口的 HTTP 代理用户名不能包含冒号"},
        {"server name without HTTPS", [](auto& f) { f.exit.serverName = "proxy.example.com"; }, F::exitServerName,
         "最终出口只有 HTTPS CONNECT 才填写证书域名"},
        {"server name with a port", [](auto& f) { f.exit.protocol = 2, f.exit.serverName = "proxy.example.com:443"; },
         F::exitServerName, "最终出口的 HTTPS 证书域名需为主机名，如 proxy.example.com（不含网址、端口或空格）"},
        {"server name with an empty label", [](auto& f) { f.exit.protocol = 2, f.exit.serverName = "a..b"; },
         F::exitServerName, "最终出口的 HTTPS 证书域名需为主机名，如 proxy.example.com（不含网址、端口或空格）"},
        {"server name not ASCII", [](auto& f) { f.exit.protocol = 2, f.exit.serverName = "代理.example.com"; },
         F::exitServerName, "最终出口的 HTTPS 证书域名需为主机名，如 proxy.example.com（不含网址、端口或空格）"},
        {"relay host name", [](auto& f) { f.relayEnabled = true, f.relay = hop("relay.example.com", "1080"); }, F::relayHost,
         "中继代理的代理地址需为 IP 地址，当前不支持填写域名"},
        {"relay port", [](auto& f) { f.relayEnabled = true, f.relay = hop("127.0.0.1", "99999"); }, F::relayPort,
         "中继代理的端口需为 1–65535 的数字"},
        {"relay password without a user",
         [](auto& f) { f.relayEnabled = true, f.relay = hop("127.0.0.1", "1080"), f.relay.password = "p"; }, F::relayUser,
         "中继代理填写了密码，请同时填写用户名"},
        {"exit before relay", [](auto& f) { f.exit.port = "0", f.relayEnabled = true, f.relay = hop("x", "0"); }, F::exitPort,
         "最终出口的端口需为 1–65535 的数字"},
        {"empty expected IP", [](auto& f) { f.ip = " "; }, F::expectedIP, "请填写预期公网 IP（出口服务商给出的出口 IP 地址）"},
        {"host name as expected IP", [](auto& f) { f.ip = "exit.example.com"; }, F::expectedIP,
         "预期公网 IP 需为 IP 地址，不能填写域名"},
        {"private expected IP", [](auto& f) { f.ip = "10.0.0.1"; }, F::expectedIP,
         "预期公网 IP 需为公网地址，不能是内网、本机或保留地址"},
        {"loopback expected IP", [](auto& f) { f.ip = "::1"; }, F::expectedIP, "预期公网 IP 需为公网地址，不能是内网、本机或保留地址"},
        {"link-local expected IP", [](auto& f) { f.ip = "169.254.1.1"; }, F::expectedIP,
         "预期公网 IP 需为公网地址，不能是内网、本机或保留地址"},
        {"empty country", [](auto& f) { f.country = ""; }, F::country, "请填写出口所在的两位国家代码，如 US"},
        {"country of one letter", [](auto& f) { f.country = "u"; }, F::country, "国家代码需为两位英文字母，如 US、JP"},
        {"country with a digit", [](auto& f) { f.country = "U1"; }, F::country, "国家代码需为两位英文字母，如 US、JP"},
        {"country XX", [](auto& f) { f.country = "xx"; }, F::country, "国家代码需为两位英文字母，如 US、JP"},
        {"a URL as a domain", [](auto& f) { f.extra = "https://bad/"; }, F::extraDomains, "补充域名需为完整主机名，不含网址、通配符或IP"},
        {"33 domains", [](auto& f) { for (int i = 0; i < 33; ++i) f.extra += "d" + std::to_string(i) + ".example.com\n"; },
         F::extraDomains, "补充域名最多32个"},
        {"chain before expectation before domains", [](auto& f) { f.exit.user.clear(), f.ip = "10.0.0.1", f.extra = "x"; },
         F::exitUser, "最终出口填写了密码，请同时填写用户名"},
    };
    // A new valid form for each row keeps one row's edit from leaking into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = validForm();
        f.listenerPort = 18789;
        c.change(f);
        auto p = readProfile(f);
        ASSERT_FALSE(p);
        // Field and message are compared as a pair, which also pins the order of the checks. With
        // exit port "0" and a relay of "x" and "0", three values are wrong, yet the answer must be
        // the exit's port.
        EXPECT_EQ(p.error(), (formProblem{c.field, c.message}));
    }
}

// The accepting side of the form: what is trimmed, what is upper-cased and what must pass through
// byte for byte. A blank can be a real part of a password, so trimming credentials would break a
// login that the user typed correctly.
TEST(ConsoleForm, ProfileTrimsUpperCasesAndKeepsCredentials) {
    auto f = validForm();
    f.shared = true;
    f.extra = "a.example.com\r\n\r\nb.example.com\n";
    auto p = readProfile(f);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Exit.Host, "203.0.113.5");
    EXPECT_EQ(p->Exit.Username, "  alice ");
    EXPECT_EQ(p->Exit.Password, " secret  ");
    EXPECT_EQ(p->Expected.IP, "198.51.100.9");
    EXPECT_EQ(p->Expected.Country, "US");
    EXPECT_FALSE(p->Relay);
    ASSERT_TRUE(p->Routing);
    EXPECT_TRUE(p->Routing->IncludeShared);
    EXPECT_FALSE(p->Routing->ProtectDNS);
    // The blank line between the two domains and the line end after the last one must leave no
    // empty entries.
    EXPECT_EQ(p->Routing->ExtraDomains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
    // The backend's own check has to agree with the form, otherwise a profile could pass here and
    // be refused after it was sent.
    EXPECT_TRUE(app::checkedProfile(*p));

    // A relay is read only when it is enabled; the gateway's port is refused only on loopback.
    f.relay = hop("relay.example.com", "1080");
    // The refusal cases reject this same host name once the relay is on, so success here shows
    // that a disabled relay's fields are not looked at.
    EXPECT_TRUE(readProfile(f));
    f.relayEnabled = true;
    f.listenerPort = 1080;
    f.relay = hop("192.0.2.1", "1080", 1);
    p = readProfile(f);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->Relay);
    EXPECT_EQ(p->Relay->Type, "http");

    // Position is the form's protocol number, so reordering the choices in the form without this
    // mapping would send the wrong type to the backend.
    const char* types[] = {"socks5", "http", "https"};
    for (int t = 0; t < 3; ++t) {
        // 65535 is the highest port allowed. The tab in the password below checks that white space
        // other than blanks survives too.
        auto e = hop(" ::1 ", " 65535 ", t);
        e.user = " u ";
        e.password = "\tp ";
        // Only the HTTPS round gets a certificate name, because the form refuses one for the other
        // two protocols.
        if (t == 2) e.serverName = " proxy.example.com ";
        auto read = readEndpoint(e);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->Type, types[t]);
        EXPECT_EQ(read->Host, "::1");
        EXPECT_EQ(read->Port, 65535);
        EXPECT_EQ(read->Username, " u ");
        EXPECT_EQ(read->Password, "\tp ");
        EXPECT_EQ(read->ServerName, t == 2 ? "proxy.example.com" : "");
    }
}

// CR LF, a lone LF and a lone CR each end a line, and empty lines vanish. Blanks inside a line
// stay, as " b.example.com " shows: splitting does not trim.
TEST(ConsoleForm, LinesSplitAtEveryLineEnd) {
    const std::vector<std::string> want{"a.example.com", " b.example.com "};
    for (const char* text : {"a.example.com\r\n b.example.com ", "a.example.com\n b.example.com \n",
                             "a.example.com\r b.example.com \r\r", "\r\n\r\na.example.com\n\n\r b.example.com "})
        EXPECT_EQ(splitLines(text), want) << text;
    EXPECT_TRUE(splitLines("").empty());
    EXPECT_TRUE(splitLines("\r\n\n\r").empty());

    // Takes the text of the extra domains box as it is and splits it like splitLines; here a lone
    // CR separates the two names.
    auto s = claudeOnlySettings(true, false, true, "x.example.com\ry.example.com");
    EXPECT_TRUE(s.Browser);
    EXPECT_FALSE(s.ClaudeCode);
    EXPECT_TRUE(s.IncludeShared);
    EXPECT_EQ(s.ExtraDomains, (std::vector<std::string>{"x.example.com", "y.example.com"}));

    // Path, URL and pipe lose their surrounding blanks while the secret keeps them, the same rule
    // as for proxy credentials. The gateway port and the transparent flag are left at their
    // defaults, so a caller that needs them must set them afterwards.
    auto t = coreTarget(" C:\\x.yaml ", " http://127.0.0.1:9090 ", " \\\\.\\pipe\\m ", " s3cret ");
    EXPECT_EQ(t.ConfigPath, "C:\\x.yaml");
    EXPECT_EQ(t.ControllerURL, "http://127.0.0.1:9090");
    EXPECT_EQ(t.PipePath, "\\\\.\\pipe\\m");
    EXPECT_EQ(t.Secret, " s3cret ");
    EXPECT_EQ(t.GatewayPort, 0);
    EXPECT_FALSE(t.Transparent);
}

// The limit is twelve characters, not twelve bytes. Eleven of these characters take 33 bytes in
// UTF-8, so a check on size() would let the short password through; the twelfth character makes it
// long enough.
TEST(ConsoleForm, MigrationPasswordCountsCodePoints) {
    std::string eleven, twelve;
    for (int i = 0; i < 11; ++i) eleven += "密";
    twelve = eleven + "码";
    // Guards the premise: the short password must be longer than 12 in bytes, or the next line
    // would prove nothing.
    EXPECT_GT(eleven.size(), 12u);
    EXPECT_FALSE(migrationPasswordLongEnough(eleven));
    EXPECT_TRUE(migrationPasswordLongEnough(twelve));
    EXPECT_FALSE(migrationPasswordLongEnough("12345678901"));
    EXPECT_TRUE(migrationPasswordLongEnough("123456789012"));
}

TEST(ConsoleForm, ImportFileLimit) {
    // The process id in the folder's name keeps test programs running at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("vantor-console-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Writes a file of exactly the given size and returns its path as UTF-8, the form in which
    // readImportFile takes it.
    const auto at = [&](const char* name, std::size_t size) {
        const auto path = dir / name;
        EXPECT_TRUE(files::writeFileAtomic(path, std::string(size, 'x')));
        return files::utf8FromPath(path);
    };
    // The limit is inclusive: a file of maxImportFile bytes is read whole, and one byte more is
    // refused.
    auto exact = readImportFile(at("exact", maxImportFile));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), maxImportFile);
    auto over = readImportFile(at("over", maxImportFile + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "文件无法读取或超过大小限制");
    auto missing = readImportFile(files::utf8FromPath(dir / "missing"));
    ASSERT_FALSE(missing);
    // A missing file keeps its not-found kind, so a caller can tell it from a file that is too
    // large.
    EXPECT_TRUE(missing.error().isNotFound());
    std::filesystem::remove_all(dir);
}

// Reads the backend's answer to an import, then the small helpers that work out ports from what is
// typed in the form.
TEST(ConsoleForm, ImportedAnswerAndFirewallPorts) {
    auto in = decodeImported(R"({"message":"x","expected":{"ip":"203.0.113.7","country":"DE"},)"
                             R"("routing":{"includeShared":true,"protectDNS":false,"extraDomains":["a.example.com"]}})");
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->ip, "203.0.113.7");
    EXPECT_EQ(in->country, "DE");
    ASSERT_TRUE(in->routing);
    EXPECT_TRUE(in->routing->IncludeShared);
    EXPECT_EQ(in->routing->ExtraDomains, std::vector<std::string>{"a.example.com"});
    in = decodeImported(R"({"expected":{"ip":"203.0.113.7","country":"DE"}})");
    ASSERT_TRUE(in);
    // Without a routing member the optional stays empty. That differs from a routing whose
    // settings are all off, and lets the caller leave its own choices alone.
    EXPECT_FALSE(in->routing);
    EXPECT_FALSE(decodeImported("{"));

    // A port comes back only when the flag is on, the host is a loopback address and the port is a
    // number. The three lines that expect nothing break one of these conditions each. Blanks
    // around host and port do not matter.
    EXPECT_EQ(firewallExtraPorts(true, " 127.0.0.1 ", " 7890 "), std::vector<int>{7890});
    EXPECT_EQ(firewallExtraPorts(true, "::1", "1080"), std::vector<int>{1080});
    EXPECT_TRUE(firewallExtraPorts(false, "127.0.0.1", "7890").empty());
    EXPECT_TRUE(firewallExtraPorts(true, "192.168.1.2", "7890").empty());
    EXPECT_TRUE(firewallExtraPorts(true, "127.0.0.1", "x").empty());
    // The port is what follows the last part of the address, also after a bracketed IPv6 host.
    // Zero stands for no port, so callers must not take it for a real one.
    EXPECT_EQ(portOf("127.0.0.1:18789"), 18789);
    EXPECT_EQ(portOf("[::1]:80"), 80);
    EXPECT_EQ(portOf("nothing"), 0);
}

// Builds a complete check, so assigning the result to LastCheck replaces everything the earlier
// check held, including what it saw of the other address family.
guard::Check check(std::string ip, std::string country, std::int64_t ms, bool matched, std::string cause = {}) {
    guard::Check c;
    c.IP = std::move(ip);
    c.Country = std::move(country);
    c.LatencyMS = ms;
    c.Matched = matched;
    c.Cause = std::move(cause);
    return c;
}

// A changed exit IP is told once, when the check that saw it first shows.
TEST(ConsoleTexts, ExitChangeNotice) {
    // The sightings b and c share an address and differ only in time. That separates a new check
    // from a new exit: only the address decides whether there is something to tell.
    const guard::exitSighting a{Time::fromUnix(100), "203.0.113.7", "DE"}, b{Time::fromUnix(160), "203.0.113.8", "FR"},
        c{Time::fromUnix(220), "203.0.113.8", "FR"};
    struct Case {
        const char* name;
        std::vector<guard::exitSighting> before, now;
        const char* notice;
    };
    // Compares the histories of two successive statuses. From {a} to {a, b} the newest sighting is
    // new and its IP differs from the one before it, so the notice names both. From {a, b} to {a,
    // b, c} the newest is new as well, but b and c have the same IP, so nothing is told.
    const Case cases[] = {
        {"first sighting", {}, {a}, ""},
        {"changed", {a}, {a, b}, "出口 IP 与上次不同：203.0.113.7 / DE → 203.0.113.8 / FR"},
        {"window opened after the change", {}, {a, b}, "出口 IP 与上次不同：203.0.113.7 / DE → 203.0.113.8 / FR"},
        {"already told", {a, b}, {a, b}, ""},
        {"same IP again", {a, b}, {a, b, c}, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        guard::Status before, now;
        before.History = t.before;
        now.History = t.now;
        EXPECT_EQ(exitChangeNotice(before, now), t.notice);
    }
}

// A periodic re-check keeps the clients allowed: the tray must not flicker to "checking".
TEST(ConsoleTexts, TrayStateAndTip) {
    struct Case {
        const char* name;
        std::string guardState;
        bool configured, allowed;
        std::string deployment;
        trayState want;
    };
    // The rows fix the precedence. A running deployment wins over everything, even over a missing
    // profile; then allowed clients win over a guard that says "checking"; only with the clients
    // shut out does "checking" show. A failed deployment has no state of its own.
    const Case cases[] = {
        {"nothing configured", "", false, false, "", trayState::unconfigured},
        {"configured, locked", "ready", true, false, "", trayState::locked},
        {"manual check closed the gateway", "checking", true, false, "", trayState::checking},
        {"periodic re-check while allowed", "checking", true, true, "", trayState::allowed},
        {"allowed", "ready", true, true, "ready", trayState::allowed},
        {"deployment running", "ready", true, true, "running", trayState::checking},
        {"deployment running before a profile", "", false, false, "running", trayState::checking},
        {"a failed deployment leaves it locked", "ready", true, false, "failed", trayState::locked},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        guard::Status g;
        g.State = t.guardState;
        g.Configured = t.configured;
        g.ClientsAllowed = t.allowed;
        app::deploymentState d;
        d.State = t.deployment;
        EXPECT_EQ(trayStateOf(g, d), t.want);
    }
    for (auto s : {trayState::allowed, trayState::checking, trayState::locked, trayState::unconfigured}) {
        const std::string tip = trayTip(s);
        EXPECT_TRUE(tip.starts_with(std::string("Vantor · ") + trayStateLabel(s))) << tip;
        // The shell keeps 127 UTF-16 units of a tip; these are far shorter, so none is cut.
        EXPECT_LT(tip.size(), 127u) << tip;
    }
}

// Follows one status and one desktop record through the texts built from them. Each block changes
// the objects left by the block before, so the order of the blocks matters.
TEST(ConsoleTexts, ExitLineAndDetails) {
    guard::Status g;
    EXPECT_EQ(exitLine(g), "尚未核验");
    g.LastCheck = check("203.0.113.7", "DE", 182, true);
    EXPECT_EQ(exitLine(g), "203.0.113.7 / DE · 182 ms");
    g.LastCheck = check("203.0.113.7", "FR", 90, false, "the exit was seen in FR");
    EXPECT_EQ(exitLine(g), "203.0.113.7 / FR · 90 ms（原因：the exit was seen in FR）");
    // A check that never learned an address has no IP to print; the line then gives the failure
    // and its cause, leaving out country and latency.
    g.LastCheck = check("", "", 0, false, "proxy authentication failed");
    EXPECT_EQ(exitLine(g), "未通过（原因：proxy authentication failed）");
    EXPECT_EQ(withExitCause("出口核验未通过", g), "出口核验未通过（原因：proxy authentication failed）");
    g.LastCheck = check("203.0.113.7", "DE", 5, true);
    // After a check that matched there is no cause, so the message comes back unchanged instead of
    // with empty brackets.
    EXPECT_EQ(withExitCause("出口核验未通过", g), "出口核验未通过");

    desktop::Status d;
    // Lines are joined with CR LF, which a Windows edit control needs to break a line. A desktop
    // status whose CheckedAt was never set counts as not inspected and gets the hint, whatever its
    // other fields hold.
    EXPECT_EQ(detailsText(g, d), "实际出口：203.0.113.7 / DE · 5 ms\r\n尚未检查本机内核。部署时会自动核验 TUN、规则模式与配置。");
    d.CheckedAt = Time::fromUnix(1765800000);
    d.TUNEnabled = true;
    d.CoreMode = "rule";
    d.RulesAdded = 27;
    d.Message = "透明分流已应用";
    EXPECT_EQ(detailsText(g, d), "实际出口：203.0.113.7 / DE · 5 ms\r\nTUN 已开启  ·  内核模式 rule  ·  已添加规则 27 条  ·  所选域名 DNS 未限定\r\n透明分流已应用");
    // These changes to d show only in the later call that passes d again; the calls in between
    // pass an empty desktop status, so their last line stays the hint.
    d.DNSProtected = true;
    d.TUNEnabled = false;
    d.Warnings = {"w1", "w2"};
    g.LastCheck->OtherFamily = guard::familyCheck{"IPv6", "2001:db8::7", "DE", ""};
    EXPECT_EQ(detailsText(g, {}), "实际出口：203.0.113.7 / DE · 5 ms\r\nIPv6 出口：2001:db8::7 / DE\r\n"
                                  "尚未检查本机内核。部署时会自动核验 TUN、规则模式与配置。");
    // An empty IP with a cause means the exit has no address of that family. It is shown as a
    // finding with its reason, not as a failed check.
    g.LastCheck->OtherFamily = guard::familyCheck{"IPv6", "", "", "no IPv6 at the exit: status 404"};
    EXPECT_EQ(detailsText(g, {}), "实际出口：203.0.113.7 / DE · 5 ms\r\nIPv6 出口：出口没有 IPv6（no IPv6 at the exit: status 404）\r\n"
                                  "尚未检查本机内核。部署时会自动核验 TUN、规则模式与配置。");
    g.LastCheck->OtherFamily.reset();
    // The history is stored oldest first and printed newest first: the second entry, 60 seconds
    // later, comes out on top as 12:01:00. Times are printed in UTC, so the expected text does not
    // depend on the machine's time zone.
    g.History = {{Time::fromUnix(1765800000), "203.0.113.7", "DE"}, {Time::fromUnix(1765800060), "203.0.113.8", "DE"}};
    EXPECT_EQ(detailsText(g, {}), "实际出口：203.0.113.7 / DE · 5 ms\r\n最近 2 次核验所见出口（最新在前）："
                                  "\r\n  2025-12-15 12:01:00 UTC  203.0.113.8 / DE\r\n  2025-12-15 12:00:00 UTC  203.0.113.7 / DE\r\n"
                                  "尚未检查本机内核。部署时会自动核验 TUN、规则模式与配置。");
    g.History.clear();
    EXPECT_EQ(detailsText(g, d), "实际出口：203.0.113.7 / DE · 5 ms\r\nTUN 未开启  ·  内核模式 rule  ·  已添加规则 27 条  ·  所选域名 DNS 已限定\r\n透明分流已应用\r\nw1\r\nw2");

    // A deployment that failed at the core check, before anything was inspected, says so.
    app::deploymentState dep{"failed", "environment", "未找到运行中的内核", {}, 0};
    EXPECT_EQ(detailsText(g, {}, dep), "实际出口：203.0.113.7 / DE · 5 ms\r\n本机内核核对未通过：未找到运行中的内核");
    dep.Step = "inspect";
    EXPECT_EQ(detailsText(g, {}, dep), "实际出口：203.0.113.7 / DE · 5 ms\r\n本机内核核对未通过：未找到运行中的内核");
    // These steps do not concern the core, so their failure message must not be passed off as the
    // result of a core check; the usual hint stays.
    for (const char* step : {"verify", "profile"}) {
        dep.Step = step;
        EXPECT_EQ(detailsText(g, {}, dep), "实际出口：203.0.113.7 / DE · 5 ms\r\n尚未检查本机内核。部署时会自动核验 TUN、规则模式与配置。");
    }
    // Once inspected, the inspection's own record speaks; an unknown core mode shows as a dash.
    desktop::Status inspected;
    inspected.CheckedAt = Time::fromUnix(1765800000);
    inspected.Message = "TUN 未开启";
    dep.Step = "inspect";
    // The deployment still carries its failure at "inspect", but the set CheckedAt gives way to
    // the inspection's own message. Only that message appears, not both.
    EXPECT_EQ(detailsText(g, inspected, dep), "实际出口：203.0.113.7 / DE · 5 ms\r\nTUN 未开启  ·  内核模式 —  ·  已添加规则 0 条  ·  所选域名 DNS 未限定\r\nTUN 未开启");
    studioState s;
    s.Title = "未配置";
    s.Note = "填写出口或导入配置后一键部署";
    EXPECT_EQ(sideStatusName(s), "当前状态：未配置，填写出口或导入配置后一键部署");
}

// Process, network and classification are fixed, so two connections made here differ only by the
// arguments the test names.
desktop::Connection conn(std::string domain, bool managed, std::vector<std::string> chains) {
    desktop::Connection c;
    c.Domain = std::move(domain);
    c.Process = "claude.exe";
    c.Network = "tcp";
    c.Classification = "dedicated";
    c.Managed = managed;
    c.Chains = std::move(chains);
    return c;
}

// A failure the backend alone could judge keeps its text; the bar adds what to do next, by
// the route and the step a deployment failed at.
TEST(ConsoleTexts, NextStepAfterABackendFailure) {
    // The same step can need different advice: "inspect" points to the core's settings under
    // api/deploy, but to the system proxy and browser policies under api/claudeonly/deploy. A
    // route such as api/test has no step and is judged by the route alone. An empty text means
    // that nothing is added, as after a cancelled deployment.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"api/deploy", "preflight", "下一步：先点击“恢复原有分流”，再重新部署。"},
        {"api/claudeonly/deploy", "profile", "下一步：核对“连接配置”页的出口与中继，再重新部署。"},
        {"api/deploy", "environment", "下一步：在“高级设置”核对内核配置与控制接口，确认 TUN 与规则模式已开启，再重新部署。"},
        {"api/deploy", "inspect", "下一步：在“高级设置”核对内核配置与控制接口，确认 TUN 与规则模式已开启，再重新部署。"},
        {"api/claudeonly/deploy", "inspect", "下一步：核对系统代理与浏览器策略，再重新部署。"},
        {"api/deploy", "verify", "下一步：核对出口与中继后，再点击“一键部署”。"},
        {"api/deploy", "apply", "下一步：在“运行监测”页查看详情，按需恢复原有分流后重试。"},
        {"api/deploy", "cancelled", ""},
        {"api/deploy", "", ""},
        {"api/test", "", "下一步：核对出口与中继后，再点击“重新核验出口”。"},
        {"api/config", "", "下一步：核对“连接配置”页的出口与中继后重试。"},
        {"api/profile/import", "", "下一步：核对配置包密码与文件后重试。"},
        {"api/claudeonly/restore", "", "下一步：稍后重试；仍不成功时，把“帮助中心”所列的运行记录发给支持。"},
        {"api/traffic", "", ""},
    };
    for (const auto& [route, step, next] : cases) EXPECT_EQ(nextStep(route, step), next) << route << " " << step;
}

// Equal here means that the table would show the same rows, which lets a repaint be judged by what
// is visible. The cell and colour helpers used for those rows follow.
TEST(ConsoleTexts, ConnectionsCompareByShownMembers) {
    const std::vector<desktop::Connection> a{conn("claude.ai", true, {"Vantor Local", "Proxy"}), conn("x.ai", false, {})};
    auto b = a;
    EXPECT_TRUE(sameConnections(a, b));
    b[0].Chains = {"Vantor Local|Proxy"};  // joined the same way: the rows show the same
    EXPECT_TRUE(sameConnections(a, b));
    // One change for each member a row shows. A member added to the table needs its own change
    // here, or a difference in it could go unnoticed.
    for (auto change : std::initializer_list<void (*)(desktop::Connection&)>{
             [](desktop::Connection& c) { c.Domain = "y"; }, [](desktop::Connection& c) { c.Process = "y"; },
             [](desktop::Connection& c) { c.Network = "udp"; }, [](desktop::Connection& c) { c.Classification = "y"; },
             [](desktop::Connection& c) { c.Managed = !c.Managed; }, [](desktop::Connection& c) { c.Chains.push_back("x"); }}) {
        // Starts again from an equal copy, and changes the second row so that a comparison
        // stopping after the first would be caught.
        b = a;
        change(b[1]);
        EXPECT_FALSE(sameConnections(a, b));
    }
    b = a;
    b.pop_back();
    EXPECT_FALSE(sameConnections(a, b));
    EXPECT_EQ(connCountText(a), "2 条 · 1 已接入");
    EXPECT_EQ(connCountText({}), "0 条 · 0 已接入");

    EXPECT_EQ(connCell(a[0], 5), "Vantor Local → Proxy");
    EXPECT_EQ(connCell(a[1], 5), "");
    EXPECT_EQ(connCell(a[0], 4), "已接入");
    EXPECT_EQ(connCell(a[1], 4), "未接入");
    EXPECT_EQ(connCellColour(a[0], 4), palette::green);
    EXPECT_EQ(connCellColour(a[1], 4), palette::faint);
    EXPECT_EQ(connCellColour(a[0], 0), std::nullopt);
    auto colour = [](const desktop::Connection& c, int col) { return connCellColour(c, col); };
    // With two rows the valid indexes are 0 and 1. Both -1 and 2 must give no colour without
    // calling the function, since indexing the vector with them would be out of bounds.
    EXPECT_EQ(cellColourAt(a, -1, 4, colour), std::nullopt);
    EXPECT_EQ(cellColourAt(a, 2, 4, colour), std::nullopt);
    EXPECT_EQ(cellColourAt(a, 1, 4, colour), palette::faint);
}

// The second argument tells whether the channel is open. An active mode with a closed channel
// turns amber and says so in place of naming the clients, because the settings are applied while
// nothing gets through.
TEST(ConsoleTexts, ClaudeOnlyLines) {
    claudeonly::ModeStatus s;
    auto l = claudeOnlyText(s, true);
    EXPECT_EQ(l.state, (colouredText{"未启用", palette::muted}));
    EXPECT_EQ(l.upstream, "—");
    EXPECT_EQ(l.hosts, "—");
    s.Active = s.Browser = s.ClaudeCode = true;
    s.Hosts = 14;
    l = claudeOnlyText(s, true);
    EXPECT_EQ(l.state, (colouredText{"已启用 · 浏览器 + Claude Code", palette::green}));
    // An empty upstream reads as a direct connection only while the mode is active; in the
    // inactive status above the same empty value gives a dash.
    EXPECT_EQ(l.upstream, "直连");
    EXPECT_EQ(l.hosts, "14 个");
    s.Browser = false;
    s.Upstream = "127.0.0.1:7890";
    l = claudeOnlyText(s, true);
    EXPECT_EQ(l.state.text, "已启用 · Claude Code");
    EXPECT_EQ(l.upstream, "127.0.0.1:7890");
    EXPECT_EQ(claudeOnlyText(s, false).state, (colouredText{"已启用 · 通道锁定", palette::amber}));
    EXPECT_EQ(warningsText({"a", "b c"}), "a b c");
}

// The optional has three meanings: true for started through the gateway, false for started without
// it, and empty when the start arguments could not be read.
claudeonly::Proc proc(std::string role, std::optional<bool> proxied) {
    claudeonly::Proc p;
    p.Name = "claude.exe";
    p.Role = std::move(role);
    p.Proxied = proxied;
    return p;
}

TEST(ConsoleTexts, ClaudeReport) {
    claudeonly::Report r;
    EXPECT_EQ(desktopClientLine(r), (colouredText{"未运行", palette::muted}));
    // Only processes with the "desktop" role count. The proxied "code" process must not make the
    // line green, so the unreadable desktop process decides and gives amber.
    r.Processes = {proc("code", true), proc("desktop", std::nullopt)};
    EXPECT_EQ(desktopClientLine(r), (colouredText{"正在运行 · 未能读取启动参数", palette::amber}));
    r.Processes.push_back(proc("desktop", true));
    EXPECT_EQ(desktopClientLine(r), (colouredText{"正在运行 · 经网关启动", palette::green}));
    // One desktop process outside the gateway outweighs one inside it, whatever their order, so a
    // bypass is not hidden. In the step before, a proxied process did outweigh an unreadable one.
    r.Processes = {proc("desktop", false), proc("desktop", true)};
    EXPECT_EQ(desktopClientLine(r), (colouredText{"正在运行 · 未经网关启动，请完全退出后从这里启动", palette::red}));

    // The remote address doubles as a one-character label, so the order of the rows can be read as
    // a string.
    auto c = [](std::string remote, std::string verdict) {
        claudeonly::Conn x;
        x.PID = 42;
        x.Process = "claude.exe";
        x.Role = "desktop";
        x.Remote = std::move(remote);
        x.Verdict = std::move(verdict);
        return x;
    };
    // Sorted by verdict, the unknown "odd" comes first, then direct, local and gateway: 3, then 4
    // and 6, then 2, then 1 and 5. Rows with the same verdict keep the order they arrived in.
    r.Conns = {c("1", "gateway"), c("2", "local"), c("3", "odd"), c("4", "direct"), c("5", "gateway"), c("6", "direct")};
    r.Gateway = 2, r.Local = 1, r.Direct = 2;
    std::string order;
    for (const auto& x : reportRows(r)) order += x.Remote;
    EXPECT_EQ(order, "346215");
    EXPECT_EQ(reportCountText(r), "经网关 2 · 本机 1 · 未经网关 2");
    EXPECT_EQ(claudeConnCell(r.Conns[0], 0), "claude.exe · 42");
    EXPECT_EQ(claudeConnCell(r.Conns[0], 1), "桌面客户端");
    EXPECT_EQ(claudeConnCell(r.Conns[0], 4), "经网关");
    // Also shows that sorting left the report itself alone: index 2 is still the row with the
    // unknown verdict. Such a row has an empty verdict cell, and its colour is the faint one.
    EXPECT_EQ(claudeConnCell(r.Conns[2], 4), "");
    EXPECT_EQ(claudeConnCellColour(r.Conns[0], 4), palette::green);
    EXPECT_EQ(claudeConnCellColour(r.Conns[3], 4), palette::red);
    EXPECT_EQ(claudeConnCellColour(r.Conns[1], 4), palette::faint);
    EXPECT_EQ(claudeConnCellColour(r.Conns[2], 4), palette::faint);
    EXPECT_EQ(claudeConnCellColour(r.Conns[3], 3), std::nullopt);
    EXPECT_EQ(roleLabel("code"), "Claude Code");
    EXPECT_EQ(roleLabel("child"), "子进程");
    EXPECT_EQ(roleLabel("other"), "");
    EXPECT_EQ(verdictLabel("local"), "本机其他端口");
}

TEST(ConsoleTexts, CatalogRows) {
    const auto& rows = desktop::catalogRows();
    // Pins the size of the built-in list, so adding or removing a domain has to be a deliberate
    // change here as well.
    ASSERT_EQ(rows.size(), 17u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& d = rows[i];
        EXPECT_EQ(catalogCell(d, 1), d.Shared ? "可选共享" : "专属域名");
        EXPECT_EQ(catalogCell(d, 2), d.Suffix ? "含子域名" : "精确");
        EXPECT_EQ(catalogCellColour(d, 1), d.Shared ? std::optional<Colour>(palette::amber) : std::nullopt);
        EXPECT_EQ(catalogCellColour(d, 0), std::nullopt);
        EXPECT_EQ(catalogCell(d, 3), d.Purpose);
    }
    // The overview belongs to pages 0, 1 and 7; the window test checks the same set on screen.
    EXPECT_TRUE(overviewShown(0) && overviewShown(1) && overviewShown(7));
    for (int p : {2, 3, 4, 5, 6}) EXPECT_FALSE(overviewShown(p));
}

// The control client against a real HTTP server that records what it was sent.
class ControlServer {
public:
    // Port 0 lets the system choose a free port, which address() reads back from the server.
    // serve() blocks, so it runs on its own thread while the test acts as the client.
    explicit ControlServer(app::httpHandler handler) {
        auto listener = net::listenTCP("127.0.0.1:0");
        EXPECT_TRUE(listener.has_value());
        server_ = std::make_unique<app::httpServer>(std::move(*listener), std::move(handler));
        served_ = std::async(std::launch::async, [this] { return server_->serve(); });
    }
    // The order matters: shutdown makes serve() return, and the wait ends its thread before the
    // server is destroyed. Without the shutdown the wait would not end, and neither would the
    // future's destructor, as a future from std::async blocks there.
    ~ControlServer() {
        server_->shutdown(0ms);
        served_.wait();
    }
    controlAddress address() const { return {server_->address(), std::string(64, 'a')}; }

private:
    std::unique_ptr<app::httpServer> server_;
    std::future<Result<void>> served_;
};

// fields() ties the JSON name to the member once, and the same description serves to encode the
// request and to decode the answer.
struct echoBody {
    std::string Password;
    template <class V>
    void fields(V& v) {
        v("password", Password);
    }
};

TEST(ConsoleClient, TokenInPathAndHeaderAnswerDecoded) {
    std::mutex mu;
    std::string seen;
    ControlServer server([&](const ScopePtr&, const app::httpRequest& req, app::httpResponse& resp) {
        // The handler runs on the server's thread, hence the lock. The mutex and the string are
        // declared before the server, so they outlive the thread that uses them.
        std::lock_guard lock(mu);
        seen = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
               std::string(req["X-Vantor"]) + " " + std::string(req[app::http::field::content_type]) + " " + req.body();
        app::jsonResponse(resp, 200, json::Value{{"password", "back"}});
    });
    const auto to = server.address();
    echoBody in{"sent"}, out;
    ASSERT_TRUE(nativeRequest(Scope::background(), to, "POST", "api/profile/export", &in, &out));
    EXPECT_EQ(out.Password, "back");
    {
        // Held only for this block. If the lock lasted until the next request, the handler would
        // wait for it while the test waits for the answer.
        std::lock_guard lock(mu);
        EXPECT_EQ(seen, "POST /" + to.token + "/api/profile/export " + to.token + " application/json {\"password\":\"sent\"}");
    }
    // The types are spelled out because a null pointer gives the compiler nothing to deduce them
    // from. No input means an empty body, which is why the expected record below ends in a blank.
    ASSERT_TRUE((nativeRequest<echoBody, echoBody>(Scope::background(), to, "GET", "api/status", nullptr, nullptr)));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "GET /" + to.token + "/api/status " + to.token + " application/json ");
}

TEST(ConsoleClient, FailuresGiveTheBackendsTextOrTheFixedOnes) {
    std::mutex mu;
    std::string answer;
    ControlServer server([&](const ScopePtr&, const app::httpRequest&, app::httpResponse& resp) {
        std::lock_guard lock(mu);
        resp.result(409);
        resp.body() = answer;
    });
    const auto to = server.address();
    // Only a non-empty "error" text is passed on to the user. An empty one, a body without that
    // member and a body that is not JSON all fall back to the fixed text.
    for (auto [body, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {R"({"error":"出口核验未通过"})", "出口核验未通过"},
             {R"({"error":""})", kControlFailed},
             {R"({"message":"x"})", kControlFailed},
             {"not json", kControlFailed}}) {
        {
            std::lock_guard lock(mu);
            answer = body;
        }
        auto r = controlRequest(Scope::background(), to, "POST", "api/test", "{}", nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want) << body;
    }

    // Nobody listening.
    auto listener = net::listenTCP("127.0.0.1:0");
    // Listening and closing again yields an address that was just free, so the connection is
    // refused and the unreachable text is tested apart from the failure text.
    ASSERT_TRUE(listener);
    const std::string closed = (*listener)->address();
    (*listener)->close();
    auto r = controlRequest(Scope::background(), {closed, "t"}, "GET", "api/status", std::nullopt, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kControlUnreachable);
}

TEST(ConsoleClient, LongAnswersAreCut) {
    ControlServer server([&](const ScopePtr&, const app::httpRequest& req, app::httpResponse& resp) {
        // The two quotes take up two of the bytes, so the body is exactly at the limit for "fits"
        // and one byte past it for "long".
        const std::size_t size = req.target().ends_with("long") ? maxControlAnswer + 1 : maxControlAnswer;
        // A JSON string that fills the body exactly.
        resp.body() = "\"" + std::string(size - 2, 'x') + "\"";
    });
    const auto to = server.address();
    std::size_t got = 0;
    auto ok = controlRequest(Scope::background(), to, "GET", "fits", std::nullopt, [&](std::string_view a) {
        got = a.size();
        return Result<void>{};
    });
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(got, maxControlAnswer);
    std::string out;
    // Past the limit the request must fail as a whole: the output stays empty, and no shortened
    // answer reaches the caller as if it were complete.
    auto cut = nativeRequest<echoBody, std::string>(Scope::background(), to, "GET", "long", nullptr, &out);
    EXPECT_FALSE(cut);
    EXPECT_TRUE(out.empty());
}

}  // namespace
