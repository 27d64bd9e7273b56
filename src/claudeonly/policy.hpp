// Chrome and Edge policies: the PAC script as the browsers' proxy setting and the WebRTC
// rule, written without overwriting anyone else's policy and removed without deleting
// anything changed behind our back.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/registry.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

struct Browser {
    std::string Name;
    std::string Key;  // policy key below the store's root

    template <class V>
    void fields(V& v) {
        v("name", Name);
        v("key", Key);
    }
};

// Chrome, then Edge.
const std::vector<Browser>& defaultBrowsers();

struct rule {
    std::string URL;
    std::string Handling;

    template <class V>
    void fields(V& v) {
        v("url", URL);
        v("handling", Handling);
    }
};

struct policyEntry {
    std::string Key;
    std::string Name;
    std::string Value;

    template <class V>
    void fields(V& v) {
        v("key", Key);
        v("name", Name);
        v("value", Value);
    }
    friend bool operator==(const policyEntry&, const policyEntry&) = default;
};

struct policyJournal {
    int Version = 1;
    std::string Stage;  // "applying" or "applied"
    std::vector<policyEntry> Entries;

    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("stage", Stage);
        v("entries", Entries);
    }
};

class PolicyStore {
public:
    virtual ~PolicyStore() = default;
    virtual Result<void> Delete(std::string_view key, std::string_view name) = 0;
    // nullopt when the value does not exist.
    virtual Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) = 0;
    virtual Result<void> Set(std::string_view key, std::string_view name, std::string_view value) = 0;
};

// Plain strings (REG_SZ) only: any other value under a policy name is refused.
class RegistryStore : public PolicyStore {
public:
    explicit RegistryStore(platform::RegistryRoot root = platform::RegistryRoot::currentUser) : Root(root) {}
    Result<void> Delete(std::string_view key, std::string_view name) override;
    Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) override;
    Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override;

    platform::RegistryRoot Root;
};

inline constexpr std::string_view notPlainString = "策略值不是普通字符串，未做修改";

struct policyValuesResult {
    std::map<std::string, std::string> values;  // value name -> text
    std::vector<std::string> warnings;
};

// "ProxySettings" (the PAC script as a data URL) and "WebRtcIPHandlingUrl".
Result<policyValuesResult> PolicyValues(std::string_view gateway, bool includeShared,
                                        const std::vector<std::string>& extraDomains, std::string_view upstream,
                                        const std::vector<std::string>& bypass);

std::vector<policyEntry> policyEntries(const std::vector<Browser>& browsers,
                                       const std::map<std::string, std::string>& values);

Result<void> checkForeign(PolicyStore& store, const std::vector<policyEntry>& entries);
Result<void> checkOwned(PolicyStore& store, const std::vector<policyEntry>& entries);

Result<void> ApplyPolicies(PolicyStore& store, const std::filesystem::path& journalPath,
                           const std::vector<Browser>& browsers, const std::map<std::string, std::string>& values);
Result<void> UpdatePolicies(PolicyStore& store, const std::filesystem::path& journalPath,
                            const std::vector<Browser>& browsers, const std::map<std::string, std::string>& values);
Result<void> RestorePolicies(PolicyStore& store, const std::filesystem::path& journalPath);

}  // namespace vantor::claudeonly
