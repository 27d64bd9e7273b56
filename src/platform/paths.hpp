// Where the program is and where per-user configuration and data live.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantor::platform {

// The per-user configuration folder: %APPDATA% (the roaming application-data known
// folder) on Windows; $XDG_CONFIG_HOME or ~/.config elsewhere. It may not exist yet.
Result<std::filesystem::path> userConfigDir();

// The per-user folder for data that stays on this machine: %LOCALAPPDATA% (the local
// application-data known folder) on Windows, which a roaming profile never copies to a
// server; $XDG_DATA_HOME or ~/.local/share elsewhere. It may not exist yet.
Result<std::filesystem::path> userLocalDataDir();

// The program's per-user data folder: VantorStudio in the configuration folder.
Result<std::filesystem::path> dataDir();

// The program's folder for what must not leave this machine: VantorStudio in the local
// data folder.
Result<std::filesystem::path> localDataDir();

// The support log's folder in the data folder.
Result<std::filesystem::path> supportLogDir();

// The full path of the running executable.
Result<std::filesystem::path> executablePath();

// The Windows system folder (GetSystemDirectory: normally C:\Windows\System32), in UTF-8.
// The system's programs are started by their full path built from it, so that a copy with
// the same name in the current folder or on PATH is never run. An error elsewhere.
Result<std::string> systemDirectory();

// The running executable's file name in UTF-8, e.g. "Vantor.exe" or "vantor".
Result<std::string> executableName();

inline constexpr char nativeSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// base followed by each part, one separator between them ('/' also counts as one).
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> parts, char sep = nativeSeparator);

// Whether a path (UTF-8) is an existing regular file, links followed (a folder or a
// broken link is not).
bool isRegularFile(const std::string& path);

// Whether something that is not a folder is at the path, by the entry's own attributes:
// a link or reparse point (a Store app's execution alias) is not followed.
bool isFileEntry(const std::string& path);

}  // namespace vantor::platform
