// Chrome and Edge policies: the PAC script as the browsers' proxy setting and the WebRTC
// rule, written without overwriting anyone else's policy and removed without deleting
// anything changed behind our back.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "claudeonly/systemproxy.hpp"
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
    std::vector<std::string> CreatedKeys;  // keys that did not exist before, parents first

    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("stage", Stage);
        v("entries", Entries);
        v("createdKeys", CreatedKeys, json::omitEmpty);
    }
};

// One change of the policy keys: Op "set" (Value under Key\Name), "delete" (the value
// Key\Name) or "removeKey" (Key itself, only when it holds nothing).
struct policyChange;
// Key\Name of a change (the key alone for one without a name), as messages name it.
std::string changedPlace(const policyChange& c);

struct policyChange {
    std::string Op;
    std::string Key;
    std::string Name;
    std::string Value;

    template <class V>
    void fields(V& v) {
        v("op", Op);
        v("key", Key);
        v("name", Name, json::omitEmpty);
        v("value", Value, json::omitEmpty);
    }
    friend bool operator==(const policyChange&, const policyChange&) = default;
};

// What the policy values are built from: our gateway, the routing options, and the route
// other hosts keep.
struct policyParams {
    std::string Gateway;  // loopback IP and port
    bool IncludeShared = false;
    std::vector<std::string> ExtraDomains;
    claudeonly::Upstream Upstream;

    template <class V>
    void fields(V& v) {
        v("gateway", Gateway);
        v("includeShared", IncludeShared);
        v("extraDomains", ExtraDomains, json::omitEmpty);
        v("upstream", Upstream);
    }
    friend bool operator==(const policyParams&, const policyParams&) = default;
};

// The changes of one apply, update or restore. When they set values, Built says what the
// values were built from, so that a store that cannot take the values from us (the
// elevated step) can build them itself.
struct policyBatch {
    std::vector<policyChange> Changes;
    std::optional<policyParams> Built;
};

// Whether a write the user's own rights refuse may ask for an administrator's consent.
// Only a user's action asks: a prompt nobody asked for teaches people to click it away.
enum class consent { ask, never };

class PolicyStore {
public:
    virtual ~PolicyStore() = default;
    virtual Result<void> Delete(std::string_view key, std::string_view name) = 0;
    // nullopt when the value does not exist.
    virtual Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) = 0;
    virtual Result<void> Set(std::string_view key, std::string_view name, std::string_view value) = 0;
    virtual Result<bool> HasKey(std::string_view key) = 0;
    // Removes the key when it holds no value and no subkey; otherwise leaves it.
    virtual Result<void> RemoveEmptyKey(std::string_view key) = 0;
    // All the changes in order, stopping at the first failure. One call per apply, update or
    // restore, so that a store needing the user's consent asks once; with consent::never such
    // a store writes nothing and answers ErrorKind::denied.
    virtual Result<void> Commit(const policyBatch& batch, consent c = consent::ask);
};

// Plain strings (REG_SZ) only: any other value under a policy name is refused. prefix goes
// in front of every key (under HKEY_USERS the account's SID and a backslash).
class RegistryStore : public PolicyStore {
public:
    explicit RegistryStore(platform::RegistryRoot root = platform::RegistryRoot::currentUser, std::string prefix = {})
        : Root(root), Prefix(std::move(prefix)) {}
    Result<void> Delete(std::string_view key, std::string_view name) override;
    Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) override;
    Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override;
    Result<bool> HasKey(std::string_view key) override;
    Result<void> RemoveEmptyKey(std::string_view key) override;

    platform::RegistryRoot Root;
    std::string Prefix;

private:
    std::string path(std::string_view key) const { return Prefix + std::string(key); }
};

inline constexpr std::string_view notPlainString = "策略值不是普通字符串，未做修改";

struct policyValuesResult {
    policyParams built;
    std::map<std::string, std::string> values;  // value name -> text
    std::vector<std::string> warnings;
};

// "ProxySettings" (the PAC script as a data URL) and "WebRtcIPHandlingUrl".
Result<policyValuesResult> PolicyValues(const policyParams& p);

// Whether value has the form PolicyValues writes under name: the exact layout, every fixed
// member as PolicyValues sets it, the PAC script ours in shape and bounded in size. Only
// such a value is ours to replace or delete.
Result<void> checkPolicyValue(std::string_view name, std::string_view value);

std::vector<policyEntry> policyEntries(const std::vector<Browser>& browsers,
                                       const std::map<std::string, std::string>& values);

Result<void> checkForeign(PolicyStore& store, const std::vector<policyEntry>& entries);
Result<void> checkOwned(PolicyStore& store, const std::vector<policyEntry>& entries);

Result<void> ApplyPolicies(PolicyStore& store, const std::filesystem::path& journalPath,
                           const std::vector<Browser>& browsers, const policyValuesResult& values);
// A refused or declined write (ErrorKind::denied or canceled) leaves the journal as it was.
Result<void> UpdatePolicies(PolicyStore& store, const std::filesystem::path& journalPath,
                            const std::vector<Browser>& browsers, const policyValuesResult& values,
                            consent c = consent::ask);
Result<void> RestorePolicies(PolicyStore& store, const std::filesystem::path& journalPath);

}  // namespace vantor::claudeonly
