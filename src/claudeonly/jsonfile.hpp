// The records of Claude-only mode on disk.
#pragma once

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::claudeonly {

// Our own records are small; anything bigger is not one of them.
inline constexpr std::size_t maxRecordBytes = 16u << 20;

// Whether anything is at the path (a journal's presence is the state it records).
inline bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Creates the parent folder (0700), then replaces the file atomically (0600) with the value
// as JSON in two-space indentation.
Result<void> writeJSONText(const std::filesystem::path& path, std::string_view text);

template <class T>
Result<void> writeJSON(const std::filesystem::path& path, const T& value) {
    return writeJSONText(path, json::encode(value, json::indented));
}

// Decodes the whole file, ignoring unknown keys. A missing file is ErrorKind::notFound.
template <class T>
Result<void> readJSON(const std::filesystem::path& path, T& target) {
    auto text = files::readFile(path, maxRecordBytes);
    if (!text) return fail(text.error());
    return json::decodeLenient(*text, target);
}

}  // namespace vantor::claudeonly
