/*
 * Builds the text of a JavaScript main(config) that rewrites a proxy client's settings so chosen
 * processes and domains go to the local SOCKS5 gateway. The one-argument overload looks up the
 * running executable's name and hands it, or an empty name on failure, to the two-argument one,
 * which returns the script as a string. The node and the own-process rules are fixed here as JSON,
 * while the script derives its reject and route rules from one scopes list when it runs. Rule
 * order matters: own processes, UDP rejections, routes, then the user's remaining rules.
 */
#include "app/adapter.hpp"

#include "base/ip.hpp"
#include "base/json.hpp"
#include "desktop/catalog.hpp"
#include "platform/paths.hpp"

#include <charconv>
#include <vector>

namespace vantor::app {

namespace {

// Both conditions must hold: the traffic came in through TUN and belongs to the named process.
// DIRECT then keeps the gateway's own connections from being captured and sent back into it.
std::string ownProcessRule(std::string_view name) {
    return "AND,((IN-TYPE,TUN),(PROCESS-NAME," + std::string(name) + ")),DIRECT";
}

// Nothing is escaped, so the text must hold no quote, backslash or line break.
std::string singleQuoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::string adapterScript(std::string_view gatewayAddress, std::string_view selfName) {
    std::string host(gatewayAddress);
    int port = 0;
    if (auto split = ip::splitHostPort(gatewayAddress)) {
        host = split->first;
        const std::string& p = split->second;
        int value = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        if (ec == std::errc() && end == p.data() + p.size()) port = value;
    }
    json::Value node = json::Value::object();
    node["name"] = std::string(desktop::proxyName);
    node["port"] = port;
    node["server"] = host;
    node["type"] = "socks5";
    node["udp"] = false;

    std::vector<std::string> own = {ownProcessRule("Vantor.exe"), ownProcessRule("Vantor-macos")};
    if (!selfName.empty() && selfName.find_first_of(",\r\n") == std::string_view::npos) {
        std::string rule = ownProcessRule(selfName);
        // A self name of Vantor.exe builds the same rule as own[0], so the list stays at two.
        if (rule != own[0] && rule != own[1]) own.push_back(std::move(rule));
    }

    const std::vector<std::string>& d = desktop::dedicatedNames();
    std::vector<std::string> e;
    for (const desktop::emulatorPair& pair : desktop::emulatorPairs()) e.push_back(singleQuoted(pair.Name));

    std::string s;
    auto line = [&s](std::string_view text) {
        s += text;
        s += '\n';
    };
    line("// Vantor optional adapter — contains no upstream credentials.");
    line("// This is an independent example main(). Merge it with your existing script;");
    line("// do not replace an existing custom main() blindly. Save an original backup first.");
    line("// Requires working TUN/process detection for desktop and MuMu capture.");
    line("// It does not enable TUN, change DNS, or guarantee Android per-app isolation.");
    line("// Keep Vantor running. Do not choose Vantor Local as the relay itself.");
    line("function main(config) {");
    line("  const node = " + json::encode(node) + ";");
    line("  const scopes = [");
    line("    'PROCESS-NAME-REGEX,(?i)^claude[.]exe$',");
    line(R"(    'PROCESS-PATH-REGEX,(?i).*[/\\\\]Claude[.]app[/\\\\]Contents[/\\\\].*',)");
    line(R"(    'PROCESS-PATH-REGEX,(?i).*[/\\\\]WindowsApps[/\\\\]Claude_[^/\\\\]+[/\\\\]app[/\\\\].*[.]exe$',)");
    // Claude's own names, two to a line.
    for (std::size_t i = 0; i < d.size(); i += 2) {
        std::string text = "    " + singleQuoted("DOMAIN-SUFFIX," + d[i]);
        if (i + 1 < d.size()) text += ", " + singleQuoted("DOMAIN-SUFFIX," + d[i + 1]);
        // With five names, i is 0, 2, 4; the last line holds one name and, as 4 + 2 < 5 is false,
        // no trailing comma.
        line(text + (i + 2 < d.size() ? "," : ""));
    }
    line("  ];");
    // Needs at least five emulator pairs, since at() throws on a shorter list.
    line("  for (const domain of [" + e.at(0) + "," + e.at(1) + ",");
    line("    " + e.at(2) + "," + e.at(3) + "," + e.at(4) + "]) {");
    line("    scopes.push('AND,((PROCESS-NAME,MuMuNxDevice.exe),(DOMAIN-SUFFIX,'+domain+'))');");
    line("  }");
    line("  const guard = scopes.map(s => 'AND,((NETWORK,UDP),('+s+')),REJECT');");
    line("  const routes = scopes.map(s => s+','+node.name);");
    line("  const ownProcess = " + json::encode(own) + ";");
    line("  const added = [...ownProcess,...guard,...routes];");
    line("  config.proxies = [...(config.proxies||[]).filter(p=>p.name!==node.name),node];");
    // Filtering out rules equal to the added ones keeps a second run from doubling them.
    line("  config.rules = [...added,...(config.rules||[]).filter(r=>!added.includes(r))];");
    line("  config['find-process-mode'] = 'always';");
    line("  return config;");
    line("}");
    return s;
}

std::string adapterScript(std::string_view gatewayAddress) {
    auto name = platform::executableName();
    return adapterScript(gatewayAddress, name ? std::string_view(*name) : std::string_view());
}

}  // namespace vantor::app
