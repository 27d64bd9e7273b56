/*
 * Refuses named pipes where the platform has none: dialling and listening give an error, and
 * asking for a pipe gives false without waiting.
 */
#include "platform/pipe.hpp"

namespace vantor::platform {

Result<net::ConnPtr> dialPipe(const ScopePtr&, const std::string&) { return fail("named pipes exist only on Windows"); }

Result<net::ListenerPtr> listenPipe(const std::string&, const std::string&) { return fail("named pipes exist only on Windows"); }

bool pipeAnswers(const std::string&, std::chrono::milliseconds) { return false; }

}  // namespace vantor::platform
