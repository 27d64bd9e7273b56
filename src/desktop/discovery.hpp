// Finding the Mihomo core on this machine: its running configuration files and its
// controller pipes. Nothing here fails; a source that cannot be read adds nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::desktop {

// What discovery found, as the control API sends it. Every list is written as a list,
// [] when empty.
struct Suggestions {
    std::vector<std::string> ConfigPaths;  // existing candidate files, in candidate order
    std::vector<std::string> PipePaths;    // controller pipes, ascending byte order
    std::vector<std::string> Controllers;  // always empty: no HTTP address is guessed

    template <class V>
    void fields(V& v) {
        v("configPaths", ConfigPaths);
        v("pipePaths", PipePaths);
        v("controllers", Controllers);
    }
};

Suggestions Discover();

// Named pipes whose names start with "verge-mihomo-production-" (any case), as
// "\\.\pipe\<name>" in the enumeration's order. Empty where pipes cannot be enumerated.
std::vector<std::string> discoverPipes();

// ---- Pieces of the above, exposed so the path logic can be checked with a fake machine.

// An environment variable's value in UTF-8; empty when it is unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;
// Whether a path (UTF-8) names an existing regular file, links followed.
using FileCheck = std::function<bool(const std::string& path)>;

inline constexpr char nativeSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// The process environment (wide API on Windows, so non-ASCII values survive).
std::string environmentVariable(const char* name);
// The user's home folder in UTF-8; empty when unknown.
std::string homeFolder();
// Whether path is an existing regular file (a folder or a broken link is not).
bool isRegularFile(const std::string& path);

// base followed by each part, one separator between them.
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> parts, char sep = nativeSeparator);

// The candidate configuration files in the order they are tried; home is empty when unknown.
std::vector<std::string> configCandidates(const EnvironmentLookup& env, std::string_view home,
                                          char sep = nativeSeparator);
// The candidates that pass exists.
std::vector<std::string> discoverConfigs(const EnvironmentLookup& env, std::string_view home, const FileCheck& exists,
                                         char sep = nativeSeparator);

// Whether an enumerated pipe name is a Clash Verge Rev controller pipe.
bool isControllerPipe(std::string_view name);
// The pipe paths for the controller pipes among names, in their order.
std::vector<std::string> controllerPipePaths(const std::vector<std::string>& names);

}  // namespace vantor::desktop
