/*
 * Supplies the hosts to route and checks the gateway's address. Hosts joins the fixed Claude rows,
 * the shared rows when asked for and the validated extra domains, in that order and without
 * merging duplicates between them. The two fixed lists are built on first use and returned by
 * reference.
 */
#include "claudeonly/domains.hpp"

#include "desktop/catalog.hpp"

namespace vantor::claudeonly {

const std::vector<Host>& claudeHosts() {
    static const std::vector<Host> rows{
        {"anthropic.com", true, false, "Anthropic"},
        {"claude.ai", true, false, "Claude"},
        {"claude.com", true, false, "Claude"},
        {"claude.app", true, false, "Claude 预览"},
        {"claudeusercontent.com", true, false, "Claude 用户内容"},
        {"claudemcpcontent.com", true, false, "Claude 连接器组件"},
        // Only Claude's own intake at the error-tracking service, not the service itself.
        {"o1158394.ingest.us.sentry.io", false, false, "Claude 专用错误上报"},
    };
    return rows;
}

const std::vector<Host>& sharedHosts() {
    static const std::vector<Host> rows = [] {
        // The catalog's shared rows without the Android-only ones (rows 7 to 9).
        std::vector<Host> out;
        const auto& catalog = desktop::sharedCatalog();
        // Positions count from zero, so 6, 7 and 8 are left out. Moving a row in the catalog
        // changes what is picked here.
        for (std::size_t i : {0, 1, 2, 3, 4, 5, 9}) {
            const auto& d = catalog[i];
            out.push_back({d.Name, d.Suffix, true, d.Purpose});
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
