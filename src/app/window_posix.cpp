/*
 * Supplies no window function, so runProgram takes its headless path.
 */
#include "app/window.hpp"

namespace vantor::app {

startupHooks::windowFunc desktopWindow() { return nullptr; }

}  // namespace vantor::app
