// Files the program owns: whole-file reads, atomic replacement, folder creation, and
// UTF-8 <-> path conversion that does not depend on the ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantor::files {

// UTF-8 text to a path and back. On Windows the path is UTF-16: invalid UTF-8 bytes and
// unpaired surrogates become U+FFFD instead of failing. Elsewhere the bytes pass unchanged.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string utf8FromPath(const std::filesystem::path& path);

// The operating system's text for an error code (errno / GetLastError).
std::string systemErrorText(std::uint32_t code);

// An error "<op> <path>: <system text>" whose kind is notFound for a missing file or folder.
Error systemError(std::string_view op, const std::filesystem::path& path, std::uint32_t code);

// The whole file. A missing file (or missing folder on the way) is ErrorKind::notFound;
// a file larger than maxBytes is an error.
Result<std::string> readFile(const std::filesystem::path& path,
                             std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

struct AtomicWriteOptions {
    // Permission bits of the new file on POSIX; not used on Windows, where access comes
    // from security descriptors (see prepare).
    std::uint32_t mode = 0600;
    // Runs on the temporary file after it is created and before any byte is written,
    // e.g. to restrict it to the user or to carry over the replaced file's access list.
    // Its error aborts the write.
    std::function<Result<void>(const std::filesystem::path& temporary)> prepare;
};

// Replaces target as a whole: a temporary ".vantor-<random>" file in the same folder is
// written, flushed to disk, closed and renamed over the target, so a reader sees either
// the old or the new content. The temporary file never survives a failure.
Result<void> writeFileAtomic(const std::filesystem::path& target, std::string_view data,
                             const AtomicWriteOptions& options = {});

// Checks what a replacement replaced; its error undoes the replacement.
using ReplacedCheck = std::function<Result<void>(const std::filesystem::path& replaced)>;

// writeFileAtomic for a file other programs write too: the target is swapped with the new
// file instead of overwritten, and check runs on what was replaced (a missing target
// included), so a write that came after the caller's last read is seen. Its error puts the
// replaced file back in place, drops the new one and is returned.
Result<void> replaceFileChecked(const std::filesystem::path& target, std::string_view data,
                                const AtomicWriteOptions& options, const ReplacedCheck& check);

// Creates path as a new file (failing when anything is already there, so a file someone
// else created meanwhile is never overwritten) with the POSIX mode, and writes data. On
// failure `created` tells whether the file had been created; a partly written file is
// removed again so no truncated content is left behind.
Result<void> writeNewFile(const std::filesystem::path& path, std::string_view data, std::uint32_t mode,
                          bool& created);

// Deletes a file; a missing file is ErrorKind::notFound.
Result<void> removeFile(const std::filesystem::path& path);

// Creates the folder and any missing ancestors; folders this creates get the POSIX mode
// (ignored on Windows). An existing folder is success; an existing non-folder is an error.
Result<void> createDirectories(const std::filesystem::path& path, std::uint32_t mode = 0700);

// Name prefix of atomic-write temporary files, for callers that tidy a folder.
inline constexpr std::string_view temporaryPrefix = ".vantor-";

}  // namespace vantor::files
