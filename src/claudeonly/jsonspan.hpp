// Where the members of a JSON object lie in its text, so that an edit can splice a few
// members in or out and leave every other byte of a user's file as it was.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

// Bigger input is refused; nesting is bounded by the JSON parser that checks the text.
inline constexpr std::size_t maxJsonSpanBytes = 16u << 20;

// One member as offsets into the text.
struct jsonMember {
    std::string name;        // decoded
    std::size_t lead = 0;    // just after the '{' or ',' before the name
    std::size_t key = 0;     // the name's opening quote
    std::size_t keyEnd = 0;  // just after the name's closing quote
    std::size_t value = 0;   // the value's first byte
    std::size_t end = 0;     // just after the value
};

struct jsonObject {
    std::size_t open = 0;   // the '{'
    std::size_t close = 0;  // the '}'
    std::vector<jsonMember> members;  // in text order, repeated names included

    // The member a parser keeps for that name (the last), or null.
    const jsonMember* find(std::string_view name) const;
};

// The text as one JSON object with white space around it. Anything else, or invalid JSON,
// is an error.
Result<jsonObject> scanObject(std::string_view text);

// The object whose '{' is at `at`, in text that the JSON parser accepted.
Result<jsonObject> objectAt(std::string_view text, std::size_t at);

}  // namespace vantor::claudeonly
