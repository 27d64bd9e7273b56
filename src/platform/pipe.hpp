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
// anything is sent the server is checked (servedByUsOrSystem); any other user's server is
// refused with kForeignPipeServer, since anyone may create an instance of a well-known name.
Result<net::ConnPtr> dialPipe(const ScopePtr& scope, const std::string& path);

// Serves a pipe path; each accept waits for one client on a new pipe instance.
Result<net::ListenerPtr> listenPipe(const std::string& path);

// Whether a pipe of that path exists and can be waited for (WaitNamedPipe), for
// discovery where enumeration finds nothing.
bool pipeAnswers(const std::string& path, std::chrono::milliseconds wait);

}  // namespace vantor::platform
