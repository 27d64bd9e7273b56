// Claude Code's settings file is the user's: whatever splits into raw members is written
// back as JSON holding the same members and values, and writing it again changes nothing.
#include "base/json.hpp"
#include "claudeonly/jsonfile.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto members = claudeonly::rawMembers(text);
    if (!members) return 0;
    if (!json::parse(text)) std::abort();
    const std::string out = claudeonly::encodeRawMembers(*members);
    auto back = json::parse(out);
    if (!back || !back->is_object() || back->size() != members->size()) std::abort();
    for (const auto& [name, raw] : *members) {
        auto value = json::parse(raw);
        if (!value || !back->contains(name) || (*back)[name] != *value) std::abort();
    }
    auto again = claudeonly::rawMembers(out);
    if (!again || claudeonly::encodeRawMembers(*again) != out) std::abort();
    return 0;
}
