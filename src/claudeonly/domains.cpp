#include "claudeonly/domains.hpp"

#include "desktop/catalog.hpp"

namespace vantor::claudeonly {

const std::vector<Host>& claudeHosts() {
    static const std::vector<Host> rows = [] {
        std::vector<Host> out;
        for (const auto& d : desktop::claudeCatalog()) out.push_back({d.Name, d.Suffix, false, d.Purpose});
        return out;
    }();
    return rows;
}

const std::vector<Host>& sharedHosts() {
    // The sign-in, verification and support services of Claude's web pages, by name: the
    // Android app's logging and time services stay out of the browsers' route.
    static constexpr std::string_view webServices[] = {
        "accounts.google.com",          "oauth2.googleapis.com", "hcaptcha.com", "challenges.cloudflare.com",
        "browser-intake-datadoghq.com", "api3.siftscience.com",  "nexus-websocket-a.intercom.io"};
    static const std::vector<Host> rows = [] {
        std::vector<Host> out;
        for (std::string_view name : webServices) {
            for (const auto& d : desktop::sharedCatalog()) {
                if (d.Name == name) out.push_back({d.Name, d.Suffix, true, d.Purpose});
            }
        }
        return out;
    }();
    return rows;
}

Result<ip::AddrPort> gatewayAddr(std::string_view text) {
    auto ap = ip::parseAddrPort(text);
    if (!ap || ap->port == 0 || !ap->addr.isLoopback()) return fail(std::string(gatewayAddrMessage));
    return *ap;
}

Result<std::vector<Host>> Hosts(bool includeShared, const std::vector<std::string>& extraDomains) {
    auto extra = desktop::ValidateExtraDomains(extraDomains);
    if (!extra) return fail(extra.error());
    // This is a copy, so appending leaves the shared static list unchanged.
    std::vector<Host> out = claudeHosts();
    if (includeShared) out.insert(out.end(), sharedHosts().begin(), sharedHosts().end());
    for (auto& name : *extra) out.push_back({std::move(name), false, false, "用户补充的精确域名"});
    return out;
}

}  // namespace vantor::claudeonly
