/*
 * Supplies studio::runDesktopUI as the window function that runProgram calls on its own thread.
 */
#include "app/window.hpp"

#include "studio/console_win.hpp"

namespace vantor::app {

startupHooks::windowFunc desktopWindow() { return studio::runDesktopUI; }

}  // namespace vantor::app
