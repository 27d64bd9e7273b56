// The domain catalog: what counts as Claude's traffic, and the user's extra domains.
#pragma once

#include "base/error.hpp"

#include <string>
#include <vector>

namespace vantor::desktop {

// Normalises the user's extra domains: trimmed, lower case, de-duplicated, sorted; at
// most 32 entries.
Result<std::vector<std::string>> ValidateExtraDomains(const std::vector<std::string>& entries);

}  // namespace vantor::desktop
