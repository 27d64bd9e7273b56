#include "claudeonly/jsonfile.hpp"

namespace vantor::claudeonly {

Result<void> writeJSONText(const std::filesystem::path& path, std::string_view text) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) {
        if (auto r = files::createDirectories(path.parent_path(), 0700); !r) return r;
    }
    return files::writeFileAtomic(path, text, {.mode = 0600, .prepare = {}});
}

}  // namespace vantor::claudeonly
