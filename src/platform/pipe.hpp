// Local Windows named pipes as byte streams: the controller's pipe transport, and a pipe
// listener (the tests serve a stand-in core on one). Elsewhere both fail.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"

#include <chrono>
#include <string>

namespace vantor::platform {

inline constexpr const char* kForeignPipeServer =
    "命名管道不是由当前用户或系统账户的程序提供，已拒绝连接；请确认代理软件的内核正在运行";

// Opens the pipe under the scope: a busy pipe is waited for until the scope ends. Before
// anything is sent the server is checked: the process serving the instance
// (servedByUsOrSystem) and the pipe's owner must be this user or the system (or, for the
// owner, the administrators); any other is refused with kForeignPipeServer, since anyone
// may create a pipe of a well-known name while it is free.
Result<net::ConnPtr> dialPipe(const ScopePtr& scope, const std::string& path);

// Serves a pipe path with a core's access list; each accept waits for one client on a new
// pipe instance. ownerSid, when given, owns the pipe instead of this user (tests stand in
// for another account's server: on Windows only an administrator may name another owner).
Result<net::ListenerPtr> listenPipe(const std::string& path, const std::string& ownerSid = {});

// Whether a pipe of that path exists and can be waited for (WaitNamedPipe), for
// discovery where enumeration finds nothing.
bool pipeAnswers(const std::string& path, std::chrono::milliseconds wait);

}  // namespace vantor::platform
