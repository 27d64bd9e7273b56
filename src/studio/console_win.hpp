// The console window: built over the backend running in this process, driven through its
// control API.
#pragma once

#include "app/application.hpp"
#include "app/startup.hpp"
#include "base/error.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace vantor::studio {

struct trayReport;

// Builds the window and its tray icon, runs its message loop on the calling thread and
// returns once the window has closed. An error means the window could not be built (nothing
// was shown). A hidden start shows only the tray icon (the window, when there is no tray).
Result<void> runDesktopUI(app::application& a, const app::windowStart& start);

// What tests and the benchmark reach of a running window, beside what a user does.
struct consoleHooks {
    // Decodes a status snapshot (the JSON body of "api/status") into the step that renders
    // it as a poll's result is rendered; empty when the text does not decode. The decoding
    // runs on any thread, the step on the UI thread only.
    using prepareFn = std::function<std::function<void()>(std::string_view statusJson)>;
    // Called once on the UI thread when the window has been built.
    std::function<void(prepareFn)> built;
    // Called on the UI thread each time the tray icon hands the shell something (the icon,
    // a new state, a balloon), with what it handed.
    std::function<void(const trayReport&)> tray;
    // Where the window's size and position are kept; empty: the user's data folder.
    std::filesystem::path placementFile;
    // Called on the poll's thread each time it reads the backend's status.
    std::function<void()> statusRead;
};
// runDesktopUI with hooks.
Result<void> runDesktopUIWithHooks(app::application& a, const app::windowStart& start, const consoleHooks& hooks);

}  // namespace vantor::studio
