/*
 * Gives platforms without Windows pipes the same functions: dialing and listening fail at once, no
 * pipe answers, and the user hook stays unread.
 */
#include "platform/pipe.hpp"

namespace vantor::platform {

std::function<Result<std::string>(std::uint32_t pid)> pipeServerUser;

Result<net::ConnPtr> dialPipe(const ScopePtr&, const std::string&) { return fail("named pipes exist only on Windows"); }

Result<net::ListenerPtr> listenPipe(const std::string&) { return fail("named pipes exist only on Windows"); }

bool pipeAnswers(const std::string&, std::chrono::milliseconds) { return false; }

}  // namespace vantor::platform
