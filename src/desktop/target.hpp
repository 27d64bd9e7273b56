// Finding out which running core to change: the controller address checks, reading and
// parsing the core's configuration file, and completing a partly filled target.
#pragma once

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "desktop/discovery.hpp"
#include "desktop/options.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::desktop {

inline constexpr std::size_t maxConfigBytes = 16 * 1024 * 1024;

// Where the controller client connects: an HTTP base address, or a named pipe (then base
// is a placeholder that is never resolved).
struct controllerTarget {
    std::string base;  // without a trailing "/"
    std::string pipe;  // empty for TCP
};
inline constexpr std::string_view pipePlaceholderBase = "http://mihomo.pipe";

// Refuses every address that is not on this machine: a loopback IP literal with a port, or
// a local named pipe; never both.
Result<controllerTarget> checkController(const Options& options);

struct configFile {
    std::string content;
    std::uint32_t mode = 0;  // low nine permission bits as the platform reports them
};
Result<configFile> readConfig(const std::string& path);

// The configuration as a YAML tree whose top level is a mapping with unique, plain keys.
// Never shows the parser's text, which may quote secrets from the file.
Result<yaml::Document> parseConfig(std::string_view content);
// The value next to the first scalar key equal to key (byte for byte), or null.
yaml::NodePtr mappingValue(const yaml::Node& mapping, std::string_view key);
// The value of a top-level key, or null. parseConfig guarantees at most one.
yaml::NodePtr topValue(const yaml::Document& doc, std::string_view key);

// Whether two paths name the same file, lexically and ignoring case.
bool samePath(const std::string& a, const std::string& b);

// Completes the target from discovery and the file itself; the options come back filled as
// far as it got, also with an error.
using Discovery = std::function<Suggestions()>;
std::pair<Options, Result<void>> AutoOptions(Options options, const Discovery& discover = Discover);

}  // namespace vantor::desktop
