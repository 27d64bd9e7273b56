// The desktop window start-up runs when not headless; none where the build has no window.
#pragma once

#include "app/startup.hpp"

namespace vantor::app {

startupHooks::windowFunc desktopWindow();

}  // namespace vantor::app
