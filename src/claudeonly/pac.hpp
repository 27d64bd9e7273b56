// The proxy auto-config script that sends only Claude's hosts to the gateway.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

// One entry of the system proxy's exception list as the browser reads it. Kind "local"
// (names without dots), "implicit" (<-loopback>: loopback and link-local hosts are not
// exempt), "name" (Value a regular expression over the lower-cased host, IPv6 in
// brackets), "ip" (Value an address) or "net" (Value an address, Bits its prefix length).
// Scheme empty for any; Port -1 for any.
struct bypassRule {
    std::string Kind;
    std::string Scheme;
    int Port = -1;
    std::string Value;
    int Bits = 0;
    friend bool operator==(const bypassRule&, const bypassRule&) = default;
};

struct bypassResult {
    std::vector<bypassRule> rules;
    std::vector<std::string> warnings;  // entries the browser ignores, as given
};

// The system proxy's exception entries, parsed as the browser's own bypass rules.
bypassResult bypassRules(const std::vector<std::string>& entries);

struct pacResult {
    std::string script;
    std::vector<std::string> warnings;
};

// How every script PAC writes begins.
inline constexpr std::string_view pacOpening =
    "// Vantor: Claude hosts -> local gateway only; other hosts unchanged.\nfunction FindProxyForURL(url, host) {\n";

// upstream: empty for DIRECT, else an HTTP proxy's IP literal and port.
Result<pacResult> PAC(std::string_view gateway, bool includeShared, const std::vector<std::string>& extraDomains,
                      std::string_view upstream, const std::vector<std::string>& bypass);

// The text in double quotes with backslash escapes, as Go's %q writes it.
std::string quoteText(std::string_view s);

}  // namespace vantor::claudeonly
