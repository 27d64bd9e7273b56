// The generated script run for real: Node.js evaluates FindProxyForURL in a fresh context
// that holds only the helper functions a browser's PAC environment defines.
#include "claudeonly/pac.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace vantor::claudeonly;
using List = std::vector<std::string>;

// The Netscape PAC helpers, as browsers define them. No name resolution: tests stay offline.
constexpr const char* pacHelpers = R"js(
function dnsDomainIs(host, domain) {
  return (host.length >= domain.length && host.substring(host.length - domain.length) == domain);
}
function dnsDomainLevels(host) { return host.split('.').length - 1; }
function convert_addr(ipchars) {
  var bytes = ipchars.split('.');
  return ((bytes[0] & 0xff) << 24) | ((bytes[1] & 0xff) << 16) | ((bytes[2] & 0xff) << 8) | (bytes[3] & 0xff);
}
function isInNet(ipaddr, pattern, maskstr) {
  var test = /^(\d{1,4})\.(\d{1,4})\.(\d{1,4})\.(\d{1,4})$/.exec(ipaddr);
  if (test == null) {
    ipaddr = dnsResolve(ipaddr);
    if (ipaddr == null) return false;
  } else if (test[1] > 255 || test[2] > 255 || test[3] > 255 || test[4] > 255) {
    return false;
  }
  var host = convert_addr(ipaddr), pat = convert_addr(pattern), mask = convert_addr(maskstr);
  return ((host & mask) == (pat & mask));
}
function isPlainHostName(host) { return (host.search('\\.') == -1); }
function isResolvable(host) { return dnsResolve(host) != null; }
function localHostOrDomainIs(host, hostdom) { return (host == hostdom) || (hostdom.lastIndexOf(host + '.', 0) == 0); }
function shExpMatch(url, pattern) {
  pattern = pattern.replace(/\./g, '\\.');
  pattern = pattern.replace(/\*/g, '.*');
  pattern = pattern.replace(/\?/g, '.');
  return new RegExp('^' + pattern + '$').test(url);
}
function dnsResolve(host) { return null; }
function myIpAddress() { return "127.0.0.1"; }
function weekdayRange() { return true; }
function dateRange() { return true; }
function timeRange() { return true; }
function alert(msg) {}
)js";

// The three paths after the script's own must come in the order helpers, PAC, cases. The helpers
// load first because the PAC text expects to find them defined, and one context serves the whole
// run, so the cases share the script's globals. A case prints one line, which is how routes()
// pairs answers with hosts by position.
constexpr const char* runner = R"js(
const vm = require('vm');
const fs = require('fs');
const [helpers, pac, cases] = process.argv.slice(2).map(f => fs.readFileSync(f, 'utf8'));
const ctx = vm.createContext({});
vm.runInContext(helpers, ctx);
vm.runInContext(pac, ctx);
// A case is a host (asked for as https://host/) or a URL, whose host the browser hands
// over lower-cased and, for IPv6, without brackets.
for (const c of JSON.parse(cases)) {
  const isURL = c.includes('://');
  ctx.url = isURL ? c : 'https://' + c + '/';
  ctx.host = isURL ? new URL(c).hostname.replace(/^\[(.*)\]$/, '$1') : c;
  console.log(vm.runInContext('FindProxyForURL(url, host)', ctx));
}
)js";

// The exit status is the answer: 0 when node starts and prints its version, something else when
// the shell cannot find it. Both output streams are discarded so that the probe leaves no trace in
// the test log.
bool haveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

// Gives a test its own temporary directory with the helpers and the runner in it. A test then
// builds a script with PAC() and hands it to routes(), which adds the script and the cases and
// runs node over the four files.
class PACNode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNode()) {
            // Without node a local run skips these tests, but with CI set to a non-empty value the
            // same situation fails, so an automated run cannot pass with the script left
            // unexecuted. An empty CI counts as unset.
            const char* ci = std::getenv("CI");
            if (ci == nullptr || *ci == '\0') GTEST_SKIP() << "node is not installed (Debian package nodejs)";
            FAIL() << "node is not installed, but CI is set: scripts/setup.sh installs nodejs";
        }
        // The random number keeps concurrent runs from overwriting each other's files. dir_ is
        // assigned after the node check, so a skipped or failed check leaves it empty, and
        // TearDown relies on that.
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vantor-pac-" + std::to_string(rd()));
        fs::create_directories(dir_);
        write("helpers.js", pacHelpers);
        write("runner.js", runner);
    }
    // GoogleTest calls this even when SetUp skipped or failed, hence the test for an empty path.
    // The error_code overload keeps a directory that cannot be removed from throwing and failing a
    // test that passed.
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    // Binary mode stores the line ends exactly as given. The stream is a temporary that closes at
    // the end of the statement, so the file is complete before node opens it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // The route the script gives each host.
    List routes(const std::string& script, const List& hosts) {
        // A second call in the same test overwrites the script and the cases, while the helpers
        // and the runner from SetUp stay, so one test can try several scripts in turn.
        write("proxy.pac", script);
        // The JSON array is put together by hand: hosts a and b give ["a","b"], and an empty list
        // gives []. Nothing is escaped, so a host must not contain a quote or a backslash, or the
        // runner cannot parse the file.
        std::string cases = "[";
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (i) cases += ",";
            cases += "\"" + hosts[i] + "\"";
        }
        write("cases.json", cases + "]");
        // The error stream is folded into the pipe, so a syntax error or exception in the
        // generated script ends up in the captured text and is shown with the failed exit check
        // below.
        std::string cmd = "node " + (dir_ / "runner.js").string() + " " + (dir_ / "helpers.js").string() + " " +
                          (dir_ / "proxy.pac").string() + " " + (dir_ / "cases.json").string() + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        // An empty list makes the callers' comparison of sizes or lists fail, so a command that
        // did not start cannot pass for an answer.
        if (p == nullptr) return {};
        std::string out;
        char buf[4096];
        // Reads until end of file or until 1 MiB (1u << 20 bytes) is held, so a script that prints
        // without end cannot fill memory. The size is checked after the read, so the block read
        // once the limit is reached is dropped.
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0 && out.size() < (1u << 20);) out.append(buf, n);
        // The exit status is known only after pclose. EXPECT is used because the ASSERT macros
        // return without a value, which does not compile in a function returning a List.
        int rc = pclose(p);
        EXPECT_EQ(rc, 0) << out;
        List l;
        std::istringstream in(out);
        // getline yields no extra empty element after the final newline, so n printed routes give
        // exactly n entries.
        for (std::string line; std::getline(in, line);) l.push_back(line);
        return l;
    }

    fs::path dir_;
};

TEST_F(PACNode, RoutesPerHost) {
    // The arguments are the gateway, the switch for shared hosts, the extra exact hosts, the proxy
    // for other traffic and its exceptions. With the switch off, accounts.google.com is an
    // ordinary site and takes the upstream proxy.
    auto r = PAC("127.0.0.1:18789", false, {"docs.example.com"}, "127.0.0.1:7890",
                 {"<local>", "*.corp.example", "intranet.example:8080", "fe80::1", "*.claude.ai", "10.1.*"});
    ASSERT_TRUE(r) << r.error().message();
    const std::string gw = "PROXY 127.0.0.1:18789";
    const std::string up = "PROXY 127.0.0.1:7890";
    const std::string direct = "DIRECT";
    struct Case {
        const char* host;
        std::string want;
    };
    // The near misses matter as much as the hits. "notclaude.ai" ends in the right letters but not
    // at a dot, and "claude.ai.evil.example" only begins with the name. One trailing dot is
    // ignored, two are not. "docs.example.com" is an extra, so its subdomain stays with the
    // upstream. These hosts are asked for over https at the default port 443, which is why the
    // exception for port 8080 needs a full URL to match.
    const Case cases[] = {
        {"claude.ai", gw},
        {"CLAUDE.AI", gw},
        {"claude.ai.", gw},
        {"Api.Anthropic.Com.", gw},
        {"a.b.claudeusercontent.com", gw},
        {"x.claudemcpcontent.com", gw},
        {"claude.app", gw},
        {"www.claude.com", gw},
        {"notclaude.ai", up},
        {"myanthropic.com", up},
        {"claude.ai.evil.example", up},
        {"claude.ai..", up},
        {"o1158394.ingest.us.sentry.io", gw},
        {"O1158394.INGEST.US.SENTRY.IO.", gw},
        {"x.o1158394.ingest.us.sentry.io", gw},
        {"ingest.us.sentry.io", up},
        {"docs.example.com", gw},
        {"sub.docs.example.com", up},
        {"accounts.google.com", up},
        {"localhost", direct},
        {"LocalHost.", direct},
        {"app.localhost", direct},
        {"notlocalhost", direct},  // a plain name, through "<local>"
        {"127.0.0.1", direct},
        {"127.8.9.10", direct},
        {"::1", direct},
        {"[::1]", direct},
        {"intranet", direct},
        {"x.corp.example", direct},
        {"X.Y.CORP.EXAMPLE", direct},
        {"corp.example", up},
        {"xcorp.example", up},
        {"intranet.example", up},  // the exception names port 8080
        {"http://intranet.example:8080/", direct},
        {"fe80::1", direct},
        {"fe80::2", direct},  // link-local: always direct
        {"10.1.2.3", direct},
        {"110.1.2.3", up},
        {"example.com", up},
        {"128.0.0.1", up},
    };
    List hosts;
    for (const auto& c : cases) hosts.push_back(c.host);
    auto got = routes(r->script, hosts);
    // The sizes must agree before the loop indexes both lists; a script that throws half-way
    // prints fewer lines.
    ASSERT_EQ(got.size(), hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << hosts[i];
}

// Every form of exception entry, decided as the browser's own bypass rules decide it
// for the system proxy: what went direct before goes direct now, the rest goes to the
// user's proxy alone.
TEST_F(PACNode, ExceptionsAsTheBrowserReadsThem) {
    const List entries = {"<local>", "*.suffix.test", ".dot.test", "bypass.test:8080", "10.1.*", "198.18.8.0/24",
                          "fd00:abcd::/32", "[fd7a:6e74:6f72::5]", "fd7a:6e74:6f72::6", "192.0.2.7", "192.0.2.8:8443",
                          "http://plain.test", "HTTPS://Secure.Test", "Exact.Test", "bad:port:x", "300.1.1.1/8",
                          "://nothing.test", "10.0.0.0/33", "a.test,b.test c.test"};
    auto r = PAC("127.0.0.1:18789", false, {}, "127.0.0.1:7890", entries);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->warnings, (List{"忽略无法安全转换的代理例外：\"bad:port:x\"", "忽略无法安全转换的代理例外：\"300.1.1.1/8\"",
                                 "忽略无法安全转换的代理例外：\"://nothing.test\"",
                                 "忽略无法安全转换的代理例外：\"10.0.0.0/33\""}));
    // In a browser these helpers may look names up or depend on the local network, so the script
    // has to decide from the text of the URL and host alone. The search covers the whole script,
    // so even a mention of one of the names fails the test.
    for (const char* call : {"dnsResolve", "isInNet", "isResolvable", "myIpAddress"}) {
        EXPECT_EQ(r->script.find(call), std::string::npos) << call;
    }
    const std::string up = "PROXY 127.0.0.1:7890", direct = "DIRECT";
    struct Case {
        const char* url;
        std::string want;
    };
    const Case cases[] = {
        {"https://claude.ai/", "PROXY 127.0.0.1:18789"},
        {"https://intranet/", direct},
        {"https://a.suffix.test/", direct},
        {"https://suffix.test/", up},
        {"https://x.dot.test/", direct},
        {"https://dot.test/", up},
        {"http://bypass.test:8080/", direct},
        {"https://bypass.test:8080/x", direct},
        {"https://bypass.test/", up},
        {"http://bypass.test/", up},
        {"https://10.1.2.3/", direct},
        {"https://110.1.2.3/", up},
        {"https://198.18.8.77/", direct},
        {"https://198.18.9.1/", up},
        {"https://[fd00:abcd::1]/", direct},
        {"https://[fd00:abce::1]/", up},
        {"https://[fd7a:6e74:6f72::5]/", direct},
        {"https://[fd7a:6e74:6f72:0:0:0:0:5]:9/", direct},
        {"https://[fd7a:6e74:6f72::6]/", up},  // unbracketed, the browser reads "fd7a:6e74:6f72:" and port 6
        {"https://192.0.2.7:1234/", direct},
        {"https://192.0.2.8/", up},
        {"https://192.0.2.8:8443/", direct},
        {"https://[::ffff:192.0.2.7]/", up},  // another family than the exception's
        {"http://plain.test/", direct},
        {"https://plain.test/", up},
        {"https://secure.test/", direct},
        {"http://secure.test/", up},
        {"https://exact.test/", direct},
        {"https://sub.exact.test/", up},
        {"https://exact.test./", up},
        {"https://a.test/", direct},
        {"https://b.test/", direct},
        {"https://c.test/", direct},
        {"https://localhost/", direct},
        {"https://x.localhost./", direct},
        {"https://127.5.5.5/", direct},
        {"https://[::1]:8443/", direct},
        {"https://[::ffff:127.0.0.1]/", direct},
        {"https://169.254.1.1/", direct},
        {"https://[fe80::1]/", direct},
        {"https://example.com/", up},
        {"https://[2001:db8::1]/", up},
        {"https://203.0.113.9/", up},
    };
    List urls;
    for (const auto& c : cases) urls.push_back(c.url);
    auto got = routes(r->script, urls);
    ASSERT_EQ(got.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << urls[i];

    // <-loopback> takes the always-direct hosts back, where no earlier entry names them;
    // a lone "*" exempts every host that is not Claude's.
    auto loop = PAC("127.0.0.1:18789", false, {}, "127.0.0.1:7890", {"localhost", "<-loopback>"});
    ASSERT_TRUE(loop);
    EXPECT_EQ(routes(loop->script, {"https://localhost/", "https://127.0.0.1/", "https://[fe80::1]/", "https://example.com/"}),
              (List{direct, up, up, up}));
    auto all = PAC("127.0.0.1:18789", false, {}, "127.0.0.1:7890", {"*"});
    ASSERT_TRUE(all);
    EXPECT_EQ(routes(all->script, {"https://example.com/", "https://[2001:db8::1]/", "https://claude.ai/"}),
              (List{direct, direct, "PROXY 127.0.0.1:18789"}));
}

TEST_F(PACNode, SharedHostsAndNoLocal) {
    // An empty upstream means DIRECT for whatever is not routed to the gateway, so the two plain
    // and corporate hosts are direct either way. The shared switch adds accounts.google.com as an
    // exact name, so its subdomain is left out, and hcaptcha.com as a suffix, so a.hcaptcha.com is
    // taken in.
    auto r = PAC("[::1]:18789", true, {}, "", {"*.corp.example"});
    ASSERT_TRUE(r) << r.error().message();
    const std::string gw = "PROXY [::1]:18789";
    auto got = routes(r->script, {"accounts.google.com", "x.accounts.google.com", "a.hcaptcha.com", "hcaptcha.com",
                                  "intranet", "x.corp.example", "claude.ai", "example.com"});
    EXPECT_EQ(got, (List{gw, "DIRECT", gw, gw, "DIRECT", "DIRECT", gw, "DIRECT"}));

    // Without "<local>" a plain name takes the upstream route.
    auto p = PAC("127.0.0.1:18789", false, {}, "[2001:db8::1]:3128", {});
    ASSERT_TRUE(p);
    // localhost stays direct with no exception given at all, since the loopback rule is built into
    // the script and does not depend on "<local>". The IPv6 proxy keeps its brackets in the PROXY
    // text.
    EXPECT_EQ(routes(p->script, {"intranet", "localhost", "claude.ai"}),
              (List{"PROXY [2001:db8::1]:3128", "DIRECT", "PROXY 127.0.0.1:18789"}));
}

}  // namespace
