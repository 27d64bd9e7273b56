// What start-up needs from the desktop: an error box, the parent's console for the
// headless line, and Ctrl+C.
#pragma once

#include <functional>
#include <string_view>

namespace vantor::platform {

// A message box titled "Vantor" with an error icon (Windows); standard error elsewhere.
void showError(std::string_view text);

// Windows programs without a console of their own print through the parent's console.
void attachParentConsole();

// Calls onInterrupt (from another thread) on Ctrl+C until released. On Windows a console
// close, log-off or shutdown also interrupts, and the system waits (bounded) for the
// release, which therefore comes last in an orderly shutdown.
void captureInterrupt(std::function<void()> onInterrupt);
void releaseInterrupt();

}  // namespace vantor::platform
