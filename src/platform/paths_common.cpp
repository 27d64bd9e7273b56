/*
 * Builds the program's own folders on top of the per-user base folders that each platform looks
 * up, and offers small path helpers. An error from a lookup is passed on to the caller. No folder
 * is created here, so a returned path may not exist yet.
 */
#include "platform/paths.hpp"

#include <system_error>

#include "base/files.hpp"

namespace vantor::platform {

namespace {

constexpr const char* programFolder = "VantorStudio";

}  // namespace

Result<std::filesystem::path> dataDir() {
    auto config = userConfigDir();
    if (!config) return fail(config.error());
    return *config / programFolder;
}

Result<std::filesystem::path> localDataDir() {
    auto local = userLocalDataDir();
    if (!local) return fail(local.error());
    return *local / programFolder;
}

Result<std::filesystem::path> supportLogDir() {
    auto data = dataDir();
    if (!data) return fail(data.error());
    return *data / "logs";
}

Result<std::string> executableName() {
    auto path = executablePath();
    if (!path) return fail(path.error());
    std::string name = files::utf8FromPath(path->filename());
    if (name.empty()) return fail("executable path has no file name");
    return name;
}

// For example, "a" with {"", "b"} and '/' gives "a/b": the empty part adds only the separator,
// which "b" then finds in place. An empty base gets no separator after it, so "" with {"a"} stays
// the relative "a".
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> parts, char sep) {
    std::string out(base);
    for (std::string_view part : parts) {
        // "C:\Users\A\AppData\Roaming\" is a common spelling; keep it to one separator.
        if (!out.empty() && out.back() != sep && out.back() != '/') out += sep;
        out += part;
    }
    return out;
}

bool isRegularFile(const std::string& path) {
    if (path.empty()) return false;
    // With ec a failed lookup gives false instead of an exception.
    std::error_code ec;
    // status() follows links, so a broken link is "not found" rather than a file.
    return std::filesystem::is_regular_file(files::pathFromUtf8(path), ec) && !ec;
}

}  // namespace vantor::platform
