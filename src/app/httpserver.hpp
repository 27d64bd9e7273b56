// A small HTTP/1.1 server for the control API: one task per connection up to a limit,
// bounded reads and writes, keep-alive, and a graceful shutdown with a time limit.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vantor::app {

namespace http = boost::beast::http;

using httpRequest = http::request<http::string_body>;
using httpResponse = http::response<http::string_body>;

struct serverLimits {
    std::chrono::milliseconds readHead{5000};      // to read a request head
    std::chrono::milliseconds readRequest{15000};  // to read a whole request
    std::chrono::milliseconds write{110000};       // to write a response
    std::chrono::milliseconds idle{30000};         // between requests on a kept-alive connection
    std::size_t headLimit = 16384;
    std::size_t bodyLimit = 1 << 20;               // larger bodies are refused with 413
    // Connections served at once, idle ones included. A few more are answered 503 and
    // closed, so a client learns the server is busy rather than gone; past those, a new
    // connection is closed at once, and the accept loop never waits for anyone.
    std::size_t connections = 16;
    std::size_t refusals = 4;
};

// Answers one request. The scope ends when shutdown's grace period is over (a client
// that goes away mid-request is noticed only when the response is written); the
// response is written after the handler returns.
using httpHandler = std::function<void(const ScopePtr& scope, const httpRequest& request, httpResponse& response)>;

struct serverHooks {
    // Judges a request by its head alone, before its body is read or limited; returns
    // true when it has filled in the response, which then ends the connection.
    std::function<bool(const httpRequest& head, httpResponse& response)> screen;
    // Header fields every response starts with, the server's own refusals included.
    std::function<void(httpResponse& response)> decorate;
};

class httpServer {
public:
    httpServer(net::ListenerPtr listener, httpHandler handler, serverLimits limits = {}, serverHooks hooks = {});
    ~httpServer();
    httpServer(const httpServer&) = delete;
    httpServer& operator=(const httpServer&) = delete;

    // Accepts and serves until shutdown; returns the accept error that ended it, or
    // success ("server closed") after shutdown.
    Result<void> serve();
    // Stops accepting, closes idle connections, gives running handlers up to grace to
    // finish, then aborts what is left. Returns once every connection task has ended.
    void shutdown(std::chrono::milliseconds grace);

    std::string address() const;

private:
    // Shared with the connection tasks, which may outlive a call but never the shutdown.
    struct impl;
    std::shared_ptr<impl> impl_;
};

}  // namespace vantor::app
