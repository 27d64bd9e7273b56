// Windows: hands a console control event (CTRL_CLOSE_EVENT and the like) to the handler
// that captureInterrupt installs, on the calling thread, as the system would. The system
// itself only lets a program raise Ctrl+C and Ctrl+Break; tests need the others too.
#pragma once

namespace vantor::platform::detail {

// The handler's answer: true when it handled the event.
bool deliverConsoleEvent(unsigned long type);

}  // namespace vantor::platform::detail
