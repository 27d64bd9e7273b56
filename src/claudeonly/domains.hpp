// The hosts Claude-only mode sends to the gateway, and the gateway address check.
#pragma once

#include "base/error.hpp"
#include "base/ip.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

struct Host {
    std::string Name;     // lower-case ASCII, no trailing dot
    bool Suffix = false;  // the name and every sub-domain of it
    bool Shared = false;  // another company's service that other sites use too
    std::string Purpose;  // shown to the user

    template <class V>
    void fields(V& v) {
        v("name", Name);
        v("suffix", Suffix);
        v("shared", Shared);
        v("purpose", Purpose);
    }
    friend bool operator==(const Host&, const Host&) = default;
};

// Claude's own hosts, always routed.
const std::vector<Host>& claudeHosts();
// Services of other companies that Claude's pages use; routed only on request.
const std::vector<Host>& sharedHosts();

inline constexpr std::string_view gatewayAddrMessage = "网关地址必须是本机回环地址和端口，例如 127.0.0.1:18789";

// A loopback IP literal with a non-zero port.
Result<ip::AddrPort> gatewayAddr(std::string_view text);

// The Claude hosts, the shared hosts when includeShared, then the extra domains (checked
// and normalised by the catalog) as exact rows.
Result<std::vector<Host>> Hosts(bool includeShared, const std::vector<std::string>& extraDomains);

}  // namespace vantor::claudeonly
