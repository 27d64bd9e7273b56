// What the configuration file says about the running core: its rules in the core's own
// form, and whether it runs in rule mode with TUN on.
#pragma once

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "desktop/rules.hpp"

#include <optional>
#include <vector>

namespace vantor::desktop {

// The file's rules in the core's form, in file order. Refuses the whole file when any rule
// cannot be put into that form.
Result<std::vector<apiRule>> configRules(const yaml::Document& doc, domainForm form = domainForm::unicode);

// Whether the core's listing equals the file's rules in either of the forms cores print
// them in. The file's rules must normalise (configRules' error otherwise).
Result<bool> rulesAgree(const yaml::Document& doc, const std::optional<std::vector<apiRule>>& reported);

// The file describes a core in rule mode with TUN enabled.
Result<void> configReady(const yaml::Document& doc);

}  // namespace vantor::desktop
