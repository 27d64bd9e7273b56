// Splitting absolute URLs the way the proxy, the trace probe and the controller check need:
// syntax only; which schemes, hosts and ports are acceptable stays with each caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor::url {

// "scheme://authority<rest>": the authority runs to the first '/', '?' or '#'; rest is the
// remainder (path, query and fragment as written, possibly empty). Fails without "://" or
// with an empty scheme.
struct Parts {
    std::string_view scheme;
    std::string_view authority;
    std::string_view rest;
};
std::optional<Parts> split(std::string_view absolute);

// An authority's host and port: "[v6]" or "[v6]:port", otherwise the host runs to the last
// colon. Fails on user information ('@'), an empty authority, an unclosed bracket, anything
// but ":port" after the bracket, a port that is not all digits, and what rules refuse.
struct Authority {
    std::string host;  // brackets removed
    std::string port;  // digits; empty when absent or written as a bare ':'
    bool bracketed = false;
    bool hasPort = false;  // a ':' follows the host
};
// Refusals for an authority that is to be dialled.
struct AuthorityRules {
    bool hostRequired = false;
    bool colonsOnlyInBrackets = false;  // an IPv6 host must be written "[v6]"
};
std::optional<Authority> splitAuthority(std::string_view authority, AuthorityRules rules = {});

// The request target for rest: the fragment dropped, "/" in front of an empty path.
std::string requestTarget(std::string_view rest);

}  // namespace vantor::url
