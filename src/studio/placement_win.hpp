// The placement arithmetic on the monitors Windows reports now.
#pragma once

#include "studio/placement.hpp"

#include <windows.h>

#include <filesystem>
#include <vector>

namespace vantor::studio {

std::vector<placement::monitor> currentMonitors();

// Moves and shrinks a window into the work area of the monitor it is on.
void placeInWorkArea(HWND hwnd);

// Applies the placement remembered in file to a window not shown yet; true when it should
// show maximised. Nothing remembered leaves the window where it is.
bool restorePlacement(HWND hwnd, const std::filesystem::path& file);

// Remembers the window's normal frame and maximised state for the current monitor layout.
Result<void> rememberPlacement(HWND hwnd, const std::filesystem::path& file);

}  // namespace vantor::studio
