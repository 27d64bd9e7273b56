// Domain texts in the two forms the core prints them: lower case as Go's strings.ToLower
// gives it, and (older cores) with every non-ASCII label in punycode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor::desktop {

// Unicode simple lower-casing for the scripts whose case mapping is known here (Latin,
// Greek, Cyrillic, fullwidth Latin) and the caseless scripts domain names use (CJK, kana,
// Hangul, Arabic, Hebrew, Indic, Thai …). Anything else, or invalid UTF-8, gives nullopt:
// the core's result for it cannot be predicted.
std::optional<std::string> lowerUnicode(std::string_view text);

// Each "."-separated label that holds non-ASCII characters as "xn--" + its punycode;
// ASCII labels stay. nullopt for invalid UTF-8.
std::optional<std::string> punycodeLabels(std::string_view text);

}  // namespace vantor::desktop
