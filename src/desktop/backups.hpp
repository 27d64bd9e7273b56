// The private backups of the user's configuration, one "original-<n>.yaml" per deployment.
// Each holds the whole file with every node's credentials and the controller secret, so it
// is sealed for the user (platform/protect) and kept in an owner-only folder that stays on
// this machine. Earlier versions kept them in the clear in the (roaming) state folder:
// those are converted once, under the same name, and read from there until they are.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::desktop {

// What the backups are sealed for; nothing else opens them.
inline constexpr std::string_view backupPurpose = "desktop-backup";
// The folder in the program's local data folder.
inline constexpr std::string_view backupFolderName = "private-desktop-backups";
// How many of the newest backups a verified restore leaves; the one it restored stays too.
inline constexpr std::size_t keptBackups = 3;

class backupStore {
public:
    // dir: the sealed backups; legacyDir: where earlier versions left plaintext ones.
    backupStore(std::filesystem::path dir, std::filesystem::path legacyDir);

    // Seals original into a new, uniquely named backup, reads it back and compares, and
    // gives its file name. The errors are the user's texts.
    Result<std::string> create(std::string_view original);

    // The backup's original, when it has the journal's digest. A sealed copy that does not
    // open and a missing or different one are told apart; an unconverted plaintext copy
    // with the right digest also serves.
    Result<std::string> open(const std::string& name, std::string_view originalHash) const;

    // Where the backup is: the sealed copy, or the plaintext while only that exists.
    std::string path(const std::string& name) const;

    // Converts every plaintext backup of the legacy folder: sealed into the folder, read
    // back and compared, its age carried over, then the plaintext removed. A conversion
    // that fails leaves the plaintext and is logged.
    void convertLegacy();

    // Removes every backup but the keptBackups newest (by last write) and the one named keep.
    void prune(const std::string& keep);

private:
    Result<void> makeFolder() const;
    Result<void> writeSealed(const std::filesystem::path& target, std::string_view original) const;
    // The bytes a sealed file opens to.
    Result<std::string> openSealed(const std::filesystem::path& file) const;

    std::filesystem::path dir_;
    std::filesystem::path legacyDir_;
};

}  // namespace vantor::desktop
