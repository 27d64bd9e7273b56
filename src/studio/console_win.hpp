// The console window: built over the backend running in this process, driven through its
// control API.
#pragma once

#include "app/application.hpp"
#include "base/error.hpp"

namespace vantor::studio {

// Builds the window, runs its message loop on the calling thread and returns once the window
// has closed. An error means the window could not be built (nothing was shown).
Result<void> runDesktopUI(app::application& a);

}  // namespace vantor::studio
