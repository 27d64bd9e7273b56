// normalizeRule on arbitrary text: never crashes, gives a known type, and a rule put
// back together from its top-level parts splits and normalises the same way.
#include "desktop/rules.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ',';
        out += parts[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantor::desktop;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto rule = normalizeRule(text);
    if (rule) {
        if (rule->Type.empty()) std::abort();
        if (rule->Type == "Match" && !rule->Payload.empty()) std::abort();
    }
    (void)normalizeMatcher(text);

    auto parts = splitTop(text);
    if (!parts) {
        if (rule) std::abort();  // a rule that does not split cannot normalise
        return 0;
    }
    if (parts->empty()) std::abort();
    for (const auto& p : *parts) {
        // Each part is trimmed, balanced and free of top-level commas.
        if (trimRuleSpace(p) != p) std::abort();
        auto alone = splitTop(p);
        if (!alone || alone->size() != 1 || (*alone)[0] != p) std::abort();
    }
    // A part ending in a backslash would escape the comma put back after it.
    for (const auto& p : *parts)
        if (!p.empty() && p.back() == '\\') return 0;
    std::string rejoined = join(*parts);
    auto again = splitTop(rejoined);
    if (!again || *again != *parts) std::abort();
    auto ruleAgain = normalizeRule(rejoined);
    if (rule.has_value() != ruleAgain.has_value()) std::abort();
    if (rule ? *rule != *ruleAgain : rule.error() != ruleAgain.error()) std::abort();
    return 0;
}
