// The domain catalog: what counts as Claude's traffic, and the user's extra domains.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/options.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantor::desktop {

// The proxy entry the core routes Claude's traffic to (the gateway).
inline constexpr std::string_view proxyName = "Vantor Local";
inline constexpr std::string_view claudeProcessName = "Claude.exe";
// The Android emulator that runs the Claude app.
inline constexpr std::string_view emulatorProcessName = "MuMuNxDevice.exe";
inline constexpr std::string_view claudeWebDomain = "claude.ai";
inline constexpr std::string_view claudeWebAddress = "https://claude.ai/";

// One catalog row; also a row of the window's catalog table.
struct Domain {
    std::string Name;     // lower case, no trailing dot
    bool Suffix = false;  // the name and every name below it
    bool Shared = false;  // an outside service other software uses too
    std::string Purpose;  // shown to the user

    template <class V>
    void fields(V& v) {
        v("name", Name);
        v("suffix", Suffix);
        v("shared", Shared);
        v("purpose", Purpose);
    }
    friend bool operator==(const Domain&, const Domain&) = default;
};

// A host the emulator's Claude app uses; routed only for the emulator process.
struct emulatorPair {
    std::string Name;
    bool Suffix = false;
    friend bool operator==(const emulatorPair&, const emulatorPair&) = default;
};

// Claude's and Anthropic's own hosts, each with every name below it: what both modes
// always route.
const std::vector<Domain>& claudeCatalog();
// Their names.
const std::vector<std::string>& dedicatedNames();
// Outside services that Claude's sign-in and apps use.
const std::vector<Domain>& sharedCatalog();
// The shared services the emulator's Claude app uses (a subset of sharedCatalog).
const std::vector<emulatorPair>& emulatorPairs();
// The catalog as shown to the user: the dedicated names, then the shared rows.
const std::vector<Domain>& catalogRows();

// The domains a deployment routes: dedicated names, the shared rows (Transparent and
// IncludeShared only), then the user's extra domains as exact names.
Result<std::vector<Domain>> domainsFor(const Options& opts);

// The rules every deployment puts in front of the core's rules; selfName is the
// program's own executable name (empty: it could not be determined, an error).
Result<std::vector<std::string>> rulesFor(std::string_view selfName);
// rulesFor plus, in transparent mode, a UDP refusal and a route for every listed domain
// that is not a dedicated name.
Result<std::vector<std::string>> transparentRules(const Options& opts);

// host is the row's name, or (for a suffix row) a name below it; case is ignored.
bool matchesDomain(std::string_view host, const Domain& d);
// Whether a connection belongs to Claude by its process or by a dedicated name.
bool isClaude(std::string_view host, std::string_view processName, std::string_view processPath);
// "dedicated", "shared", "process", "candidate", "custom", or empty for a connection
// that is not listed.
std::string classify(std::string_view host, std::string_view processName, std::string_view processPath,
                     const Options& opts);

// Normalises the user's extra domains: trimmed, lower case, de-duplicated, sorted; at
// most 32 entries.
Result<std::vector<std::string>> ValidateExtraDomains(const std::vector<std::string>& entries);

}  // namespace vantor::desktop
