#include "desktop/catalog.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "desktop/rules.hpp"

#include <algorithm>
#include <string_view>

using namespace std::string_view_literals;

namespace vantor::desktop {

namespace {

// Only host is lowered for the suffix test, so name must already be lower case. One character more
// than name is cut off to check the dot: "api.claude.ai" leaves ".claude.ai" and matches, while
// "notclaude.ai" leaves "tclaude.ai" and does not.
bool matchesName(std::string_view host, std::string_view name, bool suffix) {
    if (equalFoldASCII(host, name)) return true;
    if (!suffix || host.size() <= name.size()) return false;
    std::string tail = lowerASCII(host.substr(host.size() - name.size() - 1));
    return tail[0] == '.' && std::string_view(tail).substr(1) == name;
}

bool matchesDedicated(std::string_view host) {
    for (const auto& name : dedicatedNames())
        if (matchesName(host, name, true)) return true;
    return false;
}

// The three ways Claude's processes are recognised inside the core: the desktop
// client by name, the Microsoft Store package and a macOS bundle by path.
constexpr std::string_view claudeNameMatcher = R"x(PROCESS-NAME-REGEX,(?i)^claude[.]exe$)x";
// Matches every .exe below the package's app folder, not just the main program, so helper
// processes are covered too. The part after "Claude_" is left open because it varies with the
// installed package.
constexpr std::string_view claudeStoreMatcher =
    R"x(PROCESS-PATH-REGEX,(?i)^[A-Z]:[\\/]Program Files[\\/]WindowsApps[\\/]Claude_[^\\/]+[\\/]app[\\/].*[.]exe$)x";
constexpr std::string_view claudeBundleMatcher = R"x(PROCESS-PATH-REGEX,(?i).*[/\\]Claude[.]app[/\\]Contents[/\\].*)x";

// The matcher gets its own parentheses because AND takes a list of bracketed conditions; it may
// itself be an AND rule, as the emulator matchers are.
std::string udpRefusal(std::string_view matcher) {
    return "AND,((NETWORK,UDP),(" + std::string(matcher) + ")),REJECT";
}

std::string route(std::string_view matcher) { return std::string(matcher) + "," + std::string(proxyName); }

}  // namespace

const std::vector<Domain>& claudeCatalog() {
    static const std::vector<Domain> rows{
        {"claude.ai", true, false, "Claude"},
        {"claude.com", true, false, "Claude"},
        {"anthropic.com", true, false, "Anthropic"},
        {"claudeusercontent.com", true, false, "Claude 用户内容"},
        {"claude.app", true, false, "Claude 预览"},
        {"claudemcpcontent.com", true, false, "Claude 连接器组件"},
        // Claude's own intake at the error-tracking service, not the service itself.
        {"o1158394.ingest.us.sentry.io", true, false, "Claude 专用错误上报"},
    };
    return rows;
}

const std::vector<std::string>& dedicatedNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const Domain& d : claudeCatalog()) out.push_back(d.Name);
        return out;
    }();
    return names;
}

const std::vector<Domain>& sharedCatalog() {
    static const std::vector<Domain> rows{
        {"accounts.google.com", false, true, "Google 登录"},
        {"oauth2.googleapis.com", false, true, "Google 授权"},
        {"hcaptcha.com", true, true, "人机验证"},
        {"challenges.cloudflare.com", false, true, "人机验证"},
        {"browser-intake-datadoghq.com", true, true, "已识别统计服务"},
        {"api3.siftscience.com", false, true, "已识别辅助服务"},
        {"firebaselogging-pa.googleapis.com", false, true, "已识别安卓日志服务"},
        {"firebaseinstallations.googleapis.com", false, true, "已识别安卓安装服务"},
        {"datadog.pool.ntp.org", true, true, "已识别时间服务"},
        {"nexus-websocket-a.intercom.io", false, true, "已识别客服连接"},
    };
    return rows;
}

const std::vector<emulatorPair>& emulatorPairs() {
    // Named, so that reordering the display table cannot change what the emulator routes.
    static constexpr std::string_view emulatorHosts[] = {
        "browser-intake-datadoghq.com", "api3.siftscience.com", "firebaselogging-pa.googleapis.com",
        "firebaseinstallations.googleapis.com", "datadog.pool.ntp.org"};
    // Takes Suffix from the catalog row, so the emulator rules and the table cannot disagree on
    // it. A host without a row yields no pair and no error, so renaming a row requires the same
    // change in emulatorHosts.
    static const std::vector<emulatorPair> pairs = [] {
        std::vector<emulatorPair> out;
        for (std::string_view host : emulatorHosts) {
            for (const Domain& row : sharedCatalog()) {
                if (row.Name == host) out.push_back({row.Name, row.Suffix});
            }
        }
        return out;
    }();
    return pairs;
}

const std::vector<Domain>& catalogRows() {
    static const std::vector<Domain> rows = [] {
        std::vector<Domain> out = claudeCatalog();
        out.insert(out.end(), sharedCatalog().begin(), sharedCatalog().end());
        return out;
    }();
    return rows;
}

Result<std::vector<Domain>> domainsFor(const Options& opts) {
    std::vector<Domain> out;
    for (const auto& name : dedicatedNames()) out.push_back({name, true, false, ""});
    if (opts.Transparent && opts.IncludeShared) out.insert(out.end(), sharedCatalog().begin(), sharedCatalog().end());
    // Validation happens here too, so one bad entry fails the whole list. Extras are not compared
    // with the names already in out: an extra "claude.ai" appears a second time, and
    // transparentRules later skips it by name.
    auto extra = ValidateExtraDomains(opts.ExtraDomains);
    if (!extra) return fail(extra.error());
    for (auto& name : *extra) out.push_back({std::move(name), false, false, "用户补充的精确域名"});
    return out;
}

Result<std::vector<std::string>> rulesFor(std::string_view selfName) {
    const std::string name(selfName);
    if (name.empty()) return fail("无法确定 Vantor 自身进程名");
    // The name is inserted into a rule text as it stands, where a comma or line break would change
    // the rule's structure. Path separators are refused because PROCESS-NAME compares a bare file
    // name.
    if (name.find_first_of(",\r\n/\\") != std::string::npos || name == "." || name == ".." ||
        trimRuleSpace(name).empty()) {
        return fail("Vantor 自身进程名无效");
    }
    // The process rules could not tell the program from the applications it routes.
    if (equalFoldASCII(name, claudeProcessName) || equalFoldASCII(name, "Claude") ||
        equalFoldASCII(name, emulatorProcessName)) {
        return fail("不能将 Vantor 程序重命名为 Claude 或 MuMu；否则进程规则无法区分");
    }

    // Three process matchers, five dedicated names and five emulator pairs make 13. Each gives a
    // refusal and a route, and with the leading DIRECT rule that is 1 + 2 * 13 = 27.
    std::vector<std::string> matchers{std::string(claudeNameMatcher), std::string(claudeStoreMatcher),
                                      std::string(claudeBundleMatcher)};
    for (const auto& n : dedicatedNames()) matchers.push_back("DOMAIN-SUFFIX," + n);
    for (const auto& p : emulatorPairs()) {
        matchers.push_back("AND,((PROCESS-NAME," + std::string(emulatorProcessName) + "),(" +
                           (p.Suffix ? "DOMAIN-SUFFIX" : "DOMAIN") + "," + p.Name + "))");
    }

    std::vector<std::string> rules;
    rules.reserve(1 + 2 * matchers.size());
    // The gateway's own upstream connections come back through TUN: send them direct so
    // they never loop into the gateway again.
    rules.push_back("AND,((IN-TYPE,TUN),(PROCESS-NAME," + name + ")),DIRECT");
    // The gateway carries no UDP: refuse it rather than let it leave by another route.
    for (const auto& m : matchers) rules.push_back(udpRefusal(m));
    // The first matching rule decides, so all refusals stand before the routes; otherwise UDP that
    // fits two matchers could be caught by a route first.
    for (const auto& m : matchers) rules.push_back(route(m));
    return rules;
}

Result<std::vector<std::string>> transparentRules(const Options& opts) {
    auto rules = rulesFor(opts.SelfProcessName);
    // Outside transparent mode the extra domains are neither validated nor routed here.
    if (!rules || !opts.Transparent) return rules;
    auto domains = domainsFor(opts);
    if (!domains) return fail(domains.error());
    const auto& dedicated = dedicatedNames();
    for (const auto& d : *domains) {
        // rulesFor already refuses and routes these names with DOMAIN-SUFFIX, which also covers an
        // extra domain equal to one of them.
        if (std::find(dedicated.begin(), dedicated.end(), d.Name) != dedicated.end()) continue;
        std::string matcher = (d.Suffix ? "DOMAIN-SUFFIX," : "DOMAIN,") + d.Name;
        rules->push_back(udpRefusal(matcher));
        rules->push_back(route(matcher));
    }
    return rules;
}

bool matchesDomain(std::string_view host, const Domain& d) { return matchesName(host, d.Name, d.Suffix); }

bool isClaude(std::string_view host, std::string_view processName, std::string_view processPath) {
    // Lower case and forward slashes let one substring test serve both path styles: "C:\Program
    // Files\WindowsApps\Claude_x\app\a.exe" contains "/windowsapps/claude_" and "/app/".
    std::string path = lowerASCII(processPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (equalFoldASCII(processName, claudeProcessName) || path.find("/claude.app/contents/") != std::string::npos ||
        (path.find("/windowsapps/claude_") != std::string::npos && path.find("/app/") != std::string::npos)) {
        return true;
    }
    if (matchesDedicated(host)) return true;
    // The emulator runs other apps as well, so its process name alone is not enough; the host must
    // be in its list too.
    if (equalFoldASCII(processName, emulatorProcessName)) {
        for (const auto& p : emulatorPairs())
            if (matchesName(host, p.Name, p.Suffix)) return true;
    }
    return false;
}

std::string classify(std::string_view host, std::string_view processName, std::string_view processPath,
                     const Options& opts) {
    if (matchesDedicated(host)) return "dedicated";
    // A listed shared host is settled inside this loop, so it is never reported as "custom" even
    // if the user also added it. Without shared routing, only Claude's own processes make it
    // "process"; for other programs it is a "candidate".
    for (const auto& row : sharedCatalog()) {
        if (!matchesDomain(host, row)) continue;
        if (opts.Transparent && opts.IncludeShared) return "shared";
        return isClaude(host, processName, processPath) ? "process" : "candidate";
    }
    // Entries are compared as stored, ignoring only case, and match that exact host but no name
    // below it.
    for (const auto& extra : opts.ExtraDomains)
        if (!extra.empty() && equalFoldASCII(host, extra)) return "custom";
    if (isClaude(host, processName, processPath)) return "process";
    return "";
}

Result<std::vector<std::string>> ValidateExtraDomains(const std::vector<std::string>& entries) {
    // Counts the raw entries, before blanks and duplicates are dropped.
    if (entries.size() > 32) return fail("补充域名最多32个");
    std::vector<std::string> out;
    for (const auto& raw : entries) {
        std::string name = lowerASCII(trimASCIISpace(raw));
        if (name.empty()) continue;
        // The sv suffix keeps the final NUL in the set; as a plain C string the list would end
        // before it.
        if (name.size() > 253 || name.find('.') == std::string::npos || ip::Addr::parse(name) ||
            name.find_first_of("/:\\@[]?#*, \t\r\n\0"sv) != std::string::npos) {
            return fail("补充域名需为完整主机名，不含网址、通配符或IP");
        }
        std::string_view rest(name);
        for (;;) {
            auto dot = rest.find('.');
            std::string_view label = rest.substr(0, dot);
            // A label has 1 to 63 characters. "example.com." is refused here, because its trailing
            // dot leaves an empty last label.
            if (label.empty() || label.size() >= 64 || label.front() == '-' || label.back() == '-') {
                return fail("补充域名格式无效");
            }
            for (char c : label) {
                if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
                    return fail("补充域名仅支持ASCII主机名");
                }
            }
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
        // Compared after trimming and lowering, so " Example.com" and "example.com" give one
        // entry.
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    // Sorting makes the result, and the rules built from it, independent of the order of entry.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vantor::desktop
