// Starting with Windows: the user's Run entry (HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
// value "Vantor"), which starts this executable hidden: "<full path>" --autostart. Per user,
// so it needs no administrator. Other systems have no such entry: nothing is available there.
#pragma once

#include "base/error.hpp"

#include <string_view>

namespace vantor::platform {

inline constexpr std::string_view autostartRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view autostartValueName = "Vantor";
inline constexpr std::string_view autostartArgument = "--autostart";

// Whether starting with the system can be read and changed here.
bool autostartAvailable();

// On only when the entry starts this executable; one left by a copy in another folder (an
// older install, a portable copy) reads as off.
Result<bool> autostartEnabled();

// On writes the entry for this executable, replacing whatever the value held; off removes
// the value (a missing one is success).
Result<void> setAutostart(bool on);

}  // namespace vantor::platform
