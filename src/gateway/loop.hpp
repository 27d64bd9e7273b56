// The gateway's event loop: one thread that accepts clients, runs their proxy handshakes,
// dials the chain and relays every tunnel (epoll natively, I/O completion ports on
// Windows, through Boost.Asio).
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace vantor::gateway {

class Gateway;
class clientRecord;

class loopServer {
public:
    // Takes the listener's socket over and starts the loop's thread.
    static Result<std::unique_ptr<loopServer>> start(Gateway& g, net::Listener& listener);
    // Stops the thread; connections still open are closed. Not from the loop's thread.
    ~loopServer();
    loopServer(const loopServer&) = delete;
    loopServer& operator=(const loopServer&) = delete;

    // Stops accepting and releases the port.
    void closeListener();
    // Waits until what was handed to the loop before this call has run, at most bound;
    // at once on the loop's own thread.
    void settle(Clock::duration bound);
    // Waits until no client connection is left (or until the time).
    bool waitSessions(std::optional<Clock::time_point> until);
    // A chain dial made off the loop's thread (never on it): it runs on the loop, and the
    // stream it yields does its work there too.
    Result<net::ConnPtr> dial(const ScopePtr& scope, std::string_view network, std::string_view address, bool probe,
                              const clientRecord* client);

    struct state;

private:
    explicit loopServer(std::unique_ptr<state> s);
    std::unique_ptr<state> s_;
};

}  // namespace vantor::gateway
