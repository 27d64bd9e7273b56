// The adapter script run for real over sample configurations, as the proxy client runs it.
#include "app/adapter.hpp"

#include "support/node.hpp"

#include <nlohmann/json.hpp>

using vantor::app::adapterScript;
using vantor::testing::runNode;
using vantor::testing::ScriptDir;

namespace {

// Runs under Node with the adapter's path in argv[2] and the configuration's in argv[3]. The
// adapter gets an empty vm context, so it must not lean on require or process, and its top-level
// main becomes a property of ctx. The JSON round trips hand main a fresh copy: it edits its
// argument in place, and without the second copy once would change along with twice.
constexpr const char* driver = R"js(
const fs = require('fs');
const vm = require('vm');
const ctx = vm.createContext({});
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), ctx);
const input = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const once = ctx.main(JSON.parse(JSON.stringify(input)));
const twice = ctx.main(JSON.parse(JSON.stringify(once)));
console.log(JSON.stringify({once, twice}));
)js";

nlohmann::json run(const std::string& script, const nlohmann::json& config) {
    ScriptDir dir;
    // The argument order must match what the driver reads: the driver itself, then the adapter,
    // then the configuration.
    auto out = runNode({dir.write("driver.js", driver), dir.write("adapter.js", script),
                        dir.write("config.json", config.dump())});
    EXPECT_EQ(out.status, 0) << out.output;
    // With exceptions off, unparsable output becomes a discarded value, which the caller's
    // is_object check catches.
    return nlohmann::json::parse(out.output, nullptr, false);
}

}  // namespace

TEST(AdapterNode, MergesIntoConfigurations) {
    VANTOR_REQUIRE_NODE();
    const std::string script = adapterScript("127.0.0.1:18789", "Vantor.exe");
    const nlohmann::json node = {{"name", "Vantor Local"}, {"port", 18789}, {"server", "127.0.0.1"},
                                 {"type", "socks5"}, {"udp", false}};
    const nlohmann::json inputs[] = {
        nlohmann::json::object(),
        {{"proxies", {{{"name", "relay"}, {"type", "ss"}}, {{"name", "Vantor Local"}, {"port", 1}}}},
         {"rules", {"DOMAIN-SUFFIX,example.com,DIRECT", "AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor.exe)),DIRECT", "MATCH,relay"}},
         {"find-process-mode", "off"}},
    };
    for (const auto& input : inputs) {
        auto out = run(script, input);
        ASSERT_TRUE(out.is_object()) << input.dump();
        for (const char* round : {"once", "twice"}) {
            const auto& c = out[round];
            EXPECT_EQ(c["find-process-mode"], "always");
            // The gateway entry exactly once, last, replacing a stale one of the same name.
            int count = 0;
            for (const auto& p : c["proxies"]) count += p["name"] == "Vantor Local";
            EXPECT_EQ(count, 1) << round;
            EXPECT_EQ(c["proxies"].back(), node) << round;
            // 2 own-process rules, 15 UDP refusals (3 processes, 7 names, 5 emulator names), 15 routes, then the user's.
            const auto& rules = c["rules"];
            ASSERT_GE(rules.size(), 32u);
            EXPECT_EQ(rules[0], "AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor.exe)),DIRECT");
            EXPECT_EQ(rules[1], "AND,((IN-TYPE,TUN),(PROCESS-NAME,Vantor-macos)),DIRECT");
            EXPECT_EQ(rules[2], "AND,((NETWORK,UDP),(PROCESS-NAME-REGEX,(?i)^claude[.]exe$)),REJECT");
            EXPECT_EQ(rules[16], "AND,((NETWORK,UDP),(AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN-SUFFIX,datadog.pool.ntp.org)))),REJECT");
            EXPECT_EQ(rules[17], "PROCESS-NAME-REGEX,(?i)^claude[.]exe$,Vantor Local");
            EXPECT_EQ(rules[18], R"(PROCESS-PATH-REGEX,(?i).*[/\\]Claude[.]app[/\\]Contents[/\\].*,Vantor Local)");
            EXPECT_EQ(rules[22], "DOMAIN-SUFFIX,anthropic.com,Vantor Local");
            EXPECT_EQ(rules[25], "DOMAIN-SUFFIX,claudemcpcontent.com,Vantor Local");
            std::vector<std::string> user(rules.begin() + 32, rules.end());
            if (input.contains("rules")) {
                EXPECT_EQ(user, (std::vector<std::string>{"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,relay"})) << round;
            } else {
                EXPECT_TRUE(user.empty());
            }
        }
        EXPECT_EQ(out["once"], out["twice"]) << "running twice changes nothing more";
    }
}
