// A policy store in memory, for tests: it can hold values that are not plain strings, fail
// writes on request, and refuse every write as the user's real policy key does.
#pragma once

#include "claudeonly/policy.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vantor::claudeonly {

class MemoryStore : public PolicyStore {
public:
    Result<void> Delete(std::string_view key, std::string_view name) override {
        if (denyWrites) return denied();
        values.erase({std::string(key), std::string(name)});
        return {};
    }
    Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) override {
        auto it = values.find({std::string(key), std::string(name)});
        if (it == values.end()) return std::nullopt;
        if (!it->second) return fail(std::string(notPlainString));
        return it->second;
    }
    Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override {
        if (denyWrites) return denied();
        if (setsBeforeFailure == 0) return fail("Access is denied.");
        if (setsBeforeFailure > 0) --setsBeforeFailure;
        createKey(std::string(key));
        values[{std::string(key), std::string(name)}] = std::string(value);
        ++sets;
        return {};
    }
    Result<bool> HasKey(std::string_view key) override { return keys.contains(std::string(key)); }
    Result<void> RemoveEmptyKey(std::string_view key) override {
        if (denyWrites) return denied();
        const std::string k(key);
        for (const auto& [at, value] : values)
            if (at.first == k) return {};
        for (const auto& other : keys)
            if (other.starts_with(k + "\\")) return {};
        keys.erase(k);
        return {};
    }
    // A value of another type (a DWORD, say) under the name.
    void plantNonString(const std::string& key, const std::string& name) {
        createKey(key);
        values[{key, name}] = std::nullopt;
    }
    // The key and its parents, as the registry creates them.
    void createKey(const std::string& key) {
        for (std::size_t cut = key.find('\\'); cut != std::string::npos; cut = key.find('\\', cut + 1)) {
            keys.insert(key.substr(0, cut));
        }
        keys.insert(key);
    }

    std::map<std::pair<std::string, std::string>, std::optional<std::string>> values;
    std::set<std::string> keys;
    int setsBeforeFailure = -1;  // negative: never fail
    int sets = 0;
    bool denyWrites = false;  // every write answers "access denied", as HKCU\Software\Policies does

private:
    static std::unexpected<Error> denied() { return fail("Access is denied.", ErrorKind::denied); }
};

// HKEY_USERS as the elevated step sees it, over a store of one account's own keys: the
// account's SID and a backslash in front of every key.
class UsersView : public PolicyStore {
public:
    UsersView(PolicyStore& inner, std::string sid) : inner_(inner), prefix_(std::move(sid) + "\\") {}
    Result<void> Delete(std::string_view key, std::string_view name) override {
        if (!key.starts_with(prefix_)) return outside(key);
        return inner_.Delete(key.substr(prefix_.size()), name);
    }
    Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) override {
        if (!key.starts_with(prefix_)) return outside(key);
        return inner_.Get(key.substr(prefix_.size()), name);
    }
    Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override {
        if (!key.starts_with(prefix_)) return outside(key);
        return inner_.Set(key.substr(prefix_.size()), name, value);
    }
    Result<bool> HasKey(std::string_view key) override {
        if (!key.starts_with(prefix_)) return outside(key);
        return inner_.HasKey(key.substr(prefix_.size()));
    }
    Result<void> RemoveEmptyKey(std::string_view key) override {
        if (!key.starts_with(prefix_)) return outside(key);
        return inner_.RemoveEmptyKey(key.substr(prefix_.size()));
    }

private:
    static std::unexpected<Error> outside(std::string_view key) { return fail("outside the account: " + std::string(key)); }
    PolicyStore& inner_;
    std::string prefix_;
};

}  // namespace vantor::claudeonly
