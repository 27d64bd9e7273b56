// The exit probe: what public IP and country the world sees through the chain, and the
// rules for public addresses and country codes.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::guard {

struct Observation {
    std::string IP;
    std::string Country;
    std::string Colo;

    template <class V>
    void fields(V& v);
    friend bool operator==(const Observation&, const Observation&) = default;
};

using ProbeFunc = std::function<Result<Observation>(const ScopePtr&)>;
using DialFunc = std::function<Result<net::ConnPtr>(const ScopePtr&, std::string_view network, std::string_view address)>;

// The trace service the default probe asks, addressed by name so its certificate is
// checked against that name.
inline constexpr std::string_view defaultTraceURL = "https://www.cloudflare.com/cdn-cgi/trace";

// The same service at an address literal of each family: the literal makes the exit leave
// over that family, which a name would leave to the exit. Its certificate is checked
// against traceFamilyServerName.
inline constexpr std::string_view traceIPv4URL = "https://1.1.1.1/cdn-cgi/trace";
inline constexpr std::string_view traceIPv6URL = "https://[2606:4700:4700::1111]/cdn-cgi/trace";
inline constexpr std::string_view traceFamilyServerName = "one.one.one.one";

enum class ipFamily { v4, v6 };
// "IPv4" or "IPv6".
std::string_view familyName(ipFamily f);
// The family of a canonical address text (an IPv4-mapped address is written as IPv4).
ipFamily familyOf(std::string_view canonicalIP);

// Asks the trace service over the given family.
using FamilyProbeFunc = std::function<Result<Observation>(const ScopePtr&, ipFamily)>;

bool publicIP(std::string_view text);
bool validCountry(std::string_view text);
bool validColo(std::string_view text);

// The canonical IP text and the upper-case country, or the message for the user.
Result<std::pair<std::string, std::string>> ValidateExpected(std::string_view ip, std::string_view country);

Result<Observation> parseTrace(std::string_view body);

// The fixed text of every failed exit check.
inline constexpr char kProbeFailed[] = "HTTPS exit verification failed or timed out; client access is locked";

// TLS settings of the probe: the URL's host is the server name unless one is given here;
// roots replace the system's trusted roots (tests).
struct ProbeTLS {
    std::string serverName;
    std::optional<std::string> rootsPem;
};

// Time limits of one probe; tests shorten them.
struct ProbeLimits {
    std::chrono::milliseconds overall{15000};
    std::chrono::milliseconds tlsHandshake{10000};
    std::chrono::milliseconds responseHead{15000};
};

// Asks the trace service at url through dial. A failure says why, in words a user can act
// on (the chain's own error, a TLS refusal, a timeout); never a secret or a response body.
Result<Observation> traceCheck(const ScopePtr& scope, const DialFunc& dial, std::string_view url, const ProbeTLS& tls,
                               const ProbeLimits& limits = {});
// The same, with every failure but duplicate metadata reported as the fixed probe failure.
Result<Observation> traceCheckFixedText(const ScopePtr& scope, const DialFunc& dial, std::string_view url, const ProbeTLS& tls,
                               const ProbeLimits& limits = {});
// The guard's probe: traceCheck with the system's roots.
Result<Observation> HTTPSProbe(const ScopePtr& scope, const DialFunc& dial, std::string_view url);
// The guard's family probe: traceCheck at the family's address literal, the system's roots.
Result<Observation> familyProbe(const ScopePtr& scope, const DialFunc& dial, ipFamily family);

}  // namespace vantor::guard

#include "base/json.hpp"

template <class V>
void vantor::guard::Observation::fields(V& v) {
    v("ip", IP);
    v("country", Country);
    v("colo", Colo, json::omitEmpty);
}
