// A policy store in memory, for tests: it can hold values that are not plain strings and
// fail writes on request.
#pragma once

#include "claudeonly/policy.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vantor::claudeonly {

class MemoryStore : public PolicyStore {
public:
    Result<void> Delete(std::string_view key, std::string_view name) override {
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
        if (setsBeforeFailure == 0) return fail("Access is denied.");
        if (setsBeforeFailure > 0) --setsBeforeFailure;
        values[{std::string(key), std::string(name)}] = std::string(value);
        ++sets;
        return {};
    }
    // A value of another type (a DWORD, say) under the name.
    void plantNonString(const std::string& key, const std::string& name) { values[{key, name}] = std::nullopt; }

    std::map<std::pair<std::string, std::string>, std::optional<std::string>> values;
    int setsBeforeFailure = -1;  // negative: never fail
    int sets = 0;
};

}  // namespace vantor::claudeonly
