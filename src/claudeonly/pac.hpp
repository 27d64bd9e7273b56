// The proxy auto-config script that sends only Claude's hosts to the gateway.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

struct bypassResult {
    bool local = false;                 // "<local>": plain host names go direct
    std::vector<std::string> patterns;  // anchored regular expressions, matched without case
    std::vector<std::string> warnings;  // entries that could not be converted safely
};

// The system proxy's exception entries as PAC patterns.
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
