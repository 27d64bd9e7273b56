// What the portable file code needs from each platform's file code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace vantor::files::detail {

// Whether an OS error code means "no such file or folder".
bool isNotFoundCode(std::uint32_t code);

// Creates one folder (its parent exists). An existing folder is success.
Result<void> makeDir(const std::filesystem::path& path, std::uint32_t mode);

// A fresh ".vantor-<random>" name for a temporary file in folder dir.
std::filesystem::path temporaryName(const std::filesystem::path& dir);

// The folder that holds target ("." for a bare file name).
std::filesystem::path folderOf(const std::filesystem::path& target);

// Upper bound on name collisions before creating a temporary file gives up.
inline constexpr int temporaryAttempts = 32;

}  // namespace vantor::files::detail
