// The patched running configuration: our proxy entry, our rules in front of the user's,
// process lookup on and, in full transparent mode, sniffing and a DNS policy. Also the
// hashes by which the file, the rules and the core settings are recognised later.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"
#include "desktop/options.hpp"
#include "desktop/rules.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::desktop {

// Cloudflare's public DNS-over-HTTPS resolver, addressed by IP so no lookup is needed to
// reach it; the core sends these queries through our proxy entry.
inline constexpr std::string_view dohResolver = "1.1.1.1";

struct patchResult {
    std::string content;
    std::vector<apiRule> added;  // the inserted rules in the core's form, in order
};

// Every byte the patch does not change stays as it was.
Result<patchResult> patchConfig(std::string_view content, const Options& options);
// The proxy name as one URL path segment, as the DNS policy names it.
std::string escapedProxyName();
// The transparent-mode additions on the top-level mapping.
Result<void> patchTransparent(yaml::Node& top, const Options& options);
// The mapping under key, created empty at the end when missing; refuses any other value.
Result<yaml::NodePtr> mapField(yaml::Node& mapping, std::string_view key);

// SHA-256 in lower-case hexadecimal.
std::string digest(std::string_view bytes);
// digest of the value's compact JSON as the program's own encoder writes it (object keys
// in ascending byte order, <, > and & escaped, Go's number form). Journals keep these
// hashes across versions, so the encoding must never depend on a library's defaults.
template <class T>
std::string objectHash(const T& value) {
    return digest(json::encode(value));
}
// The hash of the core settings that a deployment must not change.
std::string deploymentInvariant(const nlohmann::json& settings, bool transparent);

// The live settings of GET /configs a deployment depends on, each key's objectHash (an
// absent key hashes as null). Other settings (log level, ports, …) may change while a
// deployment stands without making it drift.
using settingsPrint = std::map<std::string, std::string>;
settingsPrint dependedSettings(const nlohmann::json& settings);
// The first depended setting whose hash differs from print, empty when none does. With
// deployed set, the settings the deployment itself changes are not compared.
std::string changedSetting(const settingsPrint& print, const nlohmann::json& settings, bool deployed = false,
                           bool transparent = false);
// The user's name for a depended setting ("mode" -> "运行模式").
std::string settingLabel(std::string_view key);

}  // namespace vantor::desktop
