#include "app/adapter.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using vantor::app::adapterScript;

namespace {

// Splits on line feeds alone. A final line feed adds no empty element, and a carriage return would
// stay in its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(Adapter, ScriptText) {
    const std::vector<std::string> want = {
        "// Vantor optional adapter — contains no upstream credentials.",
        "// This is an independent example main(). Merge it with your existing script;",
        "// do not replace an existing custom main() blindly. Save an original backup first.",
        "// Requires working TUN/process detection for desktop and MuMu capture.",
        "// It does not enable TUN, change DNS, or guarantee Android per-app isolation.",
        "// Keep Vantor running. Do not choose Vantor Local as the relay itself.",
        "function main(config) {",
        R"(  const node = {"name":"Vantor Local","port":18789,"server":"127.0.0.1","type":"socks5","udp":false};)",
        "  const scopes = [",
        "    'PROCESS-NAME-REGEX,(?i)^claude[.]exe$',",
        R"(    'PROCESS-PATH-REGEX,(?i).*[/\\\\]Claude[.]app[/\\\\]Contents[/\\\\].*',)",
        R"(    'PROCESS-PATH-REGEX,(?i).*[/\\\\]WindowsApps[/\\\\]Claude_[^/\\\\]+[/\\\\]app[/\\\\].*[.]exe$',)",
        "    'DOMAIN-SUFFIX,claude.ai', 'DOMAIN-SUFFIX,claude.com',",
        "    'DOMAIN-SUFFIX,anthropic.com', 'DOMAIN-SUFFIX,claudeusercontent.com',",
        "    'DOMAIN-SUFFIX,claude.app', 'DOMAIN-SUFFIX,claudemcpcontent.com',",
        "    'DOMAIN-SUFFIX,o1158394.ingest.us.sentry.io'",
        "  ];",
        "  for (const domain of ['browser-intake-datadoghq.com','api3.siftscience.com',",
        "    'firebaselogging-pa.googleapis.com','firebaseinstallations.googleapis.com','datadog.pool.ntp.org']) {",
        "    scopes.push('AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN-SUFFIX,'+domain+'))');",
        "  }",
        "  const guard = scopes.map(s => 'AND,((NETWORK,UDP),('+s+')),REJECT');",
        "  const routes = scopes.map(s => s+','+node.name);",
        R"(  const ownProcess = ["AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor.exe)),DIRECT","AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor-macos)),DIRECT"];)",
        "  const added = [...ownProcess,...guard,...routes];",
        "  config.proxies = [...(config.proxies||[]).filter(p=>p.name!==node.name),node];",
        "  config.rules = [...added,...(config.rules||[]).filter(r=>!added.includes(r))];",
        "  config['find-process-mode'] = 'always';",
        "  return config;",
        "}",
    };
    const std::string script = adapterScript("127.0.0.1:18789", "Vantor.exe");
    ASSERT_EQ(lines(script), want);
    EXPECT_EQ(script.back(), '\n');
    EXPECT_EQ(script.find('\r'), std::string::npos);
}

TEST(Adapter, GatewayAndOwnName) {
    struct Case {
        const char* gateway;
        const char* self;
        const char* node;        // line 8's JSON
        const char* ownProcess;  // line 23's array
    };
    const std::string two =
        R"(["AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor.exe)),DIRECT","AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor-macos)),DIRECT")";
    const Case cases[] = {
        // IPv6 without brackets in the node; the port as a number.
        {"[::1]:18789", "Vantor.exe", R"({"name":"Vantor Local","port":18789,"server":"::1","type":"socks5","udp":false})",
         "]"},
        {"127.0.0.1:0", "", R"({"name":"Vantor Local","port":0,"server":"127.0.0.1","type":"socks5","udp":false})", "]"},
        // A renamed copy of the program gets its own rule; unusable names do not.
        {"127.0.0.1:18789", "Vantor-dev.exe", nullptr,
         R"(,"AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor-dev.exe)),DIRECT"])"},
        {"127.0.0.1:18789", "Vantor-macos", nullptr, "]"},
        {"127.0.0.1:18789", "a,b.exe", nullptr, "]"},
        {"127.0.0.1:18789", "a\nb.exe", nullptr, "]"},
    };
    for (const Case& c : cases) {
        auto l = lines(adapterScript(c.gateway, c.self));
        ASSERT_EQ(l.size(), 30u) << c.gateway << " " << c.self;
        if (c.node) {
            EXPECT_EQ(l[7], std::string("  const node = ") + c.node + ";") << c.gateway;
        }
        EXPECT_EQ(l[23], "  const ownProcess = " + two + c.ownProcess + ";") << c.self;
    }
}
