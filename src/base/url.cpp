/*
 * Takes absolute URLs apart and prepares the piece that goes on a request line, checking syntax on
 * the way. The authority and rest that split yields have the form the other two functions take:
 * splitAuthority checks and copies host and port, requestTarget turns rest into a path. They share
 * no state, and bad input to the two splitters gives nullopt.
 */
#include "base/url.hpp"

#include <algorithm>

namespace vantor::url {

std::optional<Parts> split(std::string_view absolute) {
    const auto sep = absolute.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view rest = absolute.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    // The views point into absolute and must not outlive its text. Without a delimiter end is
    // npos, and rest.substr(npos) would throw, hence the explicit empty view.
    return Parts{absolute.substr(0, sep), rest.substr(0, end),
                 end == std::string_view::npos ? std::string_view() : rest.substr(end)};
}

std::optional<Authority> splitAuthority(std::string_view authority, AuthorityRules rules) {
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    Authority a;
    std::string_view host = authority, port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            a.hasPort = true;
            port = after.substr(1);
        }
        a.bracketed = true;
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        a.hasPort = true;
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (rules.hostRequired && host.empty()) return std::nullopt;
    // With "::1" the last colon leaves host ":" and port "1"; the colon still in host gives the
    // unbracketed IPv6 address away.
    if (rules.colonsOnlyInBrackets && !a.bracketed && host.find(':') != std::string_view::npos) return std::nullopt;
    a.host = std::string(host);
    a.port = std::string(port);
    return a;
}

std::string requestTarget(std::string_view rest) {
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (rest.empty() || rest.front() == '?') return "/" + std::string(rest);
    return std::string(rest);
}

}  // namespace vantor::url
