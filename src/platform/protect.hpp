// Data sealed for the current user, for files kept in the user's private folders.
//
// On Windows the data is encrypted with the data protection API for the logged-on user
// (CryptProtectData, no UI): a copy read by another account, on another machine or from a
// stolen disk does not open, and a changed byte is caught. Other systems offer no such
// service here: the data is stored as it is under a header that says "unencrypted", and
// only the owner-only file that holds it keeps others out.
//
// The sealed text is one header line and the payload:
//   "vantor-sealed 1 dpapi <blob length>\n" followed by the CryptProtectData blob, or
//   "vantor-sealed 1 unencrypted <hex SHA-256>\n" followed by the data itself; the digest
//   (over the purpose and the data) catches a damaged or cut file, not a deliberate edit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantor::platform {

// The most data one call seals, and what sealing may add to it (the header, DPAPI's blob).
inline constexpr std::size_t maxSealedData = 32u << 20;
inline constexpr std::size_t maxSealOverhead = 4096;
inline constexpr std::size_t maxSealedText = maxSealedData + maxSealOverhead;

// Whether protectForUser encrypts on this system (true on Windows only).
bool sealingEncrypts();

// data sealed for this user. purpose is a short fixed name of what is sealed (one word,
// e.g. "desktop-backup"), bound into the result: data sealed for one purpose never opens
// as another's.
Result<std::string> protectForUser(std::string_view data, std::string_view purpose);

// What protectForUser sealed with the same purpose. A damaged, changed or cut text, another
// purpose, another user's data or a form this system cannot open is an error.
Result<std::string> unprotectForUser(std::string_view sealed, std::string_view purpose);

// data sealed for purpose and written whole (atomically) as an owner-only file; the sealed
// text is wiped from memory after (where sealing does not encrypt it holds the data). The
// error is the step that failed: "seal" or "write".
Result<void> writeSealedFile(const std::filesystem::path& file, std::string_view data, std::string_view purpose);
// What writeSealedFile wrote there for purpose.
Result<std::string> readSealedFile(const std::filesystem::path& file, std::string_view purpose);

}  // namespace vantor::platform
