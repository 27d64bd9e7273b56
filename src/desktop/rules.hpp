// Rule texts in the core's own form: the file writes "KEYWORD,argument,target", the
// core's rule listing reports type name, payload and target. Turning the first into the
// second lets the two lists be compared element by element, byte for byte.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::desktop {

// One rule as the core lists it (GET /rules); also what a file's rule normalises to.
struct apiRule {
    std::string Type;     // the core's type name, e.g. "DomainSuffix"
    std::string Payload;  // the normalised argument; empty for "Match"
    std::string Proxy;    // the target as written

    template <class V>
    void fields(V& v) {
        v("type", Type);
        v("payload", Payload);
        v("proxy", Proxy);
    }
    // Lists compare with std::vector's ==: same length, every field byte-equal.
    friend bool operator==(const apiRule&, const apiRule&) = default;
};

// A core answer without a "rules" list (absent or null) never equals a file's list,
// not even an empty one.
bool sameRules(const std::optional<std::vector<apiRule>>& reported, const std::vector<apiRule>& file);

// A matcher (keyword "," argument) in the core's form.
struct ruleMatcher {
    std::string Type;
    std::string Payload;
    friend bool operator==(const ruleMatcher&, const ruleMatcher&) = default;
};

// The core's type name for an upper-case rule keyword ("IP-CIDR6" -> "IPCIDR"); empty
// for a keyword the comparison does not support.
std::string_view ruleTypeName(std::string_view keyword);

// Splits at commas outside parentheses; text inside [...] and the character after a
// backslash never split or nest, so regular expressions stay whole. Every part is trimmed.
// Unbalanced parentheses or brackets fail with "规则括号不匹配".
Result<std::vector<std::string>> splitTop(std::string_view text);

// How the core writes non-ASCII domain labels: current cores keep them (lower-cased),
// older ones write them as punycode.
enum class domainForm { unicode, punycode };

// "KEYWORD,argument,target[,options…]" or "MATCH,target" in the core's form. Options
// behind the target are dropped, as the core never lists them. Logical rules, SUB-RULE
// and the *-REGEX kinds take their last field as the target and keep the commas of their
// payload, as the core parses them. Texts whose core form cannot be predicted fail.
Result<apiRule> normalizeRule(std::string_view text, domainForm form = domainForm::unicode);

// "KEYWORD,argument" in the core's form; logical matchers (AND, OR, NOT) recurse.
Result<ruleMatcher> normalizeMatcher(std::string_view text, domainForm form = domainForm::unicode);

// White space trimmed as the core trims rule fields (ASCII and Unicode spaces).
std::string_view trimRuleSpace(std::string_view text);

}  // namespace vantor::desktop
