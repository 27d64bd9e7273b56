/*
 * Checks proxy hops before the gateway may use them. validateEndpoint judges one hop by its type,
 * address, port, credentials and TLS name; Validate applies it to the exit and then to the relay
 * if there is one, and validateForListener also refuses a hop that leads back to the gateway. The
 * handshake code relies on the length limits set here.
 */
#include "gateway/chain.hpp"

#include "base/ip.hpp"

#include <string_view>

using namespace std::string_view_literals;

namespace vantor::gateway {

std::string Endpoint::address() const { return ip::joinHostPort(Host, Port); }

namespace {

bool hasCredentialBreaker(std::string_view s) {
    // The sv suffix keeps the NUL in the search set; as a plain C string the set would end before
    // it.
    return s.find_first_of("\r\n\0"sv) != std::string_view::npos;
}

Result<void> validateServerName(const Endpoint& e) {
    const std::string& name = e.ServerName;
    if (e.Type != "https" || name.size() > 253 ||
        name.find_first_of("/:\\@[]?# \t\r\n\0"sv) != std::string::npos) {
        return fail("TLS server name is invalid or supplied for a non-HTTPS proxy");
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Empty labels cover a leading, doubled or trailing dot: "proxy.example." leaves an empty
        // label after its last dot and is refused.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return fail("TLS server name is invalid");
        }
        for (unsigned char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return fail("TLS server name must be an ASCII hostname");
        }
        if (dot == std::string::npos) return {};
        start = dot + 1;
    }
}

}  // namespace

Result<void> validateEndpoint(const Endpoint& e) {
    if (e.Type != "socks5" && e.Type != "http" && e.Type != "https") return fail("unsupported proxy type");
    auto addr = ip::Addr::parse(e.Host);
    if (!addr) return fail("proxy server must be an IP address, not a domain name");
    if (addr->isUnspecified() || addr->isMulticast()) return fail("proxy server must be a unicast IP address");
    if (e.Port < 1 || e.Port > 65535) return fail("port must be between 1 and 65535");
    // The SOCKS5 login sends each length in one byte, hence 255.
    if (e.Username.size() > 255 || e.Password.size() > 255 || hasCredentialBreaker(e.Username) ||
        hasCredentialBreaker(e.Password)) {
        return fail("invalid proxy credentials");
    }
    if (!e.Password.empty() && e.Username.empty()) return fail("a proxy password requires a username");
    if (e.Type == "socks5") {
        // socksConnect logs in whenever a username is set, so a username alone would send an empty
        // password.
        if (!e.Username.empty() && e.Password.empty()) return fail("SOCKS5 authentication requires a non-empty password");
    } else if (e.Username.find(':') != std::string::npos) {
        // httpConnect joins the two with a colon: user "a:b" with password "c" would be read as
        // user "a" with password "b:c".
        return fail("HTTP proxy username must not contain a colon");
    }
    if (e.ServerName.empty()) return {};
    return validateServerName(e);
}

Result<void> Validate(const Config& c) {
    if (auto r = validateEndpoint(c.Exit); !r) return fail(r.error().wrap("exit: "));
    if (c.Relay) {
        if (auto r = validateEndpoint(*c.Relay); !r) return fail(r.error().wrap("relay: "));
    }
    return {};
}

Result<void> validateForListener(const Config& c, int listenerPort) {
    if (auto r = Validate(c); !r) return r;
    auto loopsBack = [&](const Endpoint& e) {
        auto addr = ip::Addr::parse(e.Host);
        // Any loopback address on the listener's port counts, since a connection to it could come
        // straight back to the gateway and loop.
        return addr && addr->isLoopback() && e.Port == listenerPort;
    };
    if (loopsBack(c.Exit) || (c.Relay && loopsBack(*c.Relay))) {
        return fail("an upstream proxy cannot point to this local listener");
    }
    return {};
}

}  // namespace vantor::gateway
