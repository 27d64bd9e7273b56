// patchConfig on arbitrary configurations: never crashes; what it writes parses again,
// keeps every byte it did not replace, holds its rules first and refuses a second patch.
#include "desktop/patch.hpp"
#include "desktop/readiness.hpp"
#include "desktop/target.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace vantor;
using namespace vantor::desktop;

namespace {

// Aborts so that the fuzzer records the input as a crash; unlike assert, it still works when
// NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// The input's byte ranges whose values the patch may replace.
std::vector<yaml::Span> replaceable(const yaml::Document& doc) {
    std::vector<yaml::Span> out;
    auto add = [&](const yaml::NodePtr& n) {
        // A node without a span has no bytes of its own to leave out of the comparison.
        if (n && n->span) out.push_back(*n->span);
    };
    add(topValue(doc, "find-process-mode"));
    if (auto sniffer = topValue(doc, "sniffer"); sniffer && sniffer->kind == yaml::Kind::mapping) {
        add(mappingValue(*sniffer, "enable"));
    }
    if (auto dns = topValue(doc, "dns"); dns && dns->kind == yaml::Kind::mapping) {
        if (auto policy = mappingValue(*dns, "nameserver-policy"); policy && policy->kind == yaml::Kind::mapping) {
            // Keys and values alternate, so the values sit at the odd positions.
            for (std::size_t i = 1; i < policy->children.size(); i += 2) add(policy->children[i]);
        }
    }
    return out;
}

// Takes the earliest match for each byte, which finds a subsequence whenever there is one: "ac" is
// found in "abc", "ca" is not.
bool isSubsequence(std::string_view part, std::string_view whole) {
    std::size_t j = 0;
    for (char c : part) {
        while (j < whole.size() && whole[j] != c) ++j;
        if (j == whole.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

// A refused input ends the run early; the checks apply to what was patched.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Options options;
    options.SelfProcessName = "Vantor.exe";
    options.Transparent = true;
    options.IncludeShared = true;
    options.ProtectDNS = true;
    options.ExtraDomains = {"api.example.org"};
    auto patched = patchConfig(input, options);
    if (!patched) return 0;

    auto before = parseConfig(input);
    auto after = parseConfig(patched->content);
    check(before.has_value() && after.has_value());
    check(configReady(*after).has_value());

    std::string kept(input);
    auto spans = replaceable(*before);
    // Cuts from the back to the front, so that the offsets of the spans still to be cut stay
    // correct.
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start > b.start; });
    for (const auto& s : spans) kept.erase(s.start, s.end - s.start);
    // Whatever remains must appear in the result in its old order, which leaves the patch only
    // insertions outside the replaceable values.
    check(isSubsequence(kept, patched->content));

    if (auto oldRules = configRules(*before)) {
        auto newRules = configRules(*after);
        check(newRules.has_value());
        // The added rules come first and the old ones follow in their old order.
        auto expected = patched->added;
        expected.insert(expected.end(), oldRules->begin(), oldRules->end());
        check(*newRules == expected);
    }
    check(!patchConfig(patched->content, options).has_value());
    return 0;
}
