// The gateway is this user's: while other users are logged on too, a client whose process
// does not run as this user is refused, as if the gateway were locked.
#pragma once

#include "base/ip.hpp"
#include "platform/sessions.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vantor::gateway {

// Distinct users of the sessions that have one and are active or disconnected; several
// sessions of one user count once.
std::size_t loggedOnUsers(const std::vector<platform::logonSession>& sessions);

// Whether a connection's owner, as its row in the TCP table names it, is this user. This
// process is, without asking; no row, no owner (PID 0) and an owner whose user cannot be
// told are not.
bool ownedByThisUser(platform::userSystem& system, std::optional<std::uint32_t> owner);

// Whether clients are checked follows the sessions (a flag kept by a thread waiting for
// session changes), so while only this user is logged on the accept path asks nothing.
// Look-ups, which read whole system tables, run on a worker thread of their own.
class ownerCheck {
public:
    enum class verdict { admit, refuse, stopped };
    using answer = std::function<void(verdict)>;

    ownerCheck(std::shared_ptr<platform::userSystem> system, ip::AddrPort listener);
    ~ownerCheck();
    ownerCheck(const ownerCheck&) = delete;
    ownerCheck& operator=(const ownerCheck&) = delete;

    // Reads the sessions now and starts following them.
    void start();
    // Lets a look-up in progress finish, answers the others with stopped and stops following
    // the sessions; a session wait that will not end is left behind after a second.
    void stop();

    // More than one user is logged on (or who is cannot be read).
    bool on() const;

    // Finds the owner of the connection from client to the listener; then(verdict) runs on
    // the worker thread (or, after stop or when no thread can be had, on the caller's).
    void lookUp(const ip::AddrPort& client, answer then);

private:
    struct shared;  // what the watcher's thread holds, so that it may outlive the check
    struct pending {
        ip::AddrPort client;
        answer then;
    };
    void work();
    void decide(std::vector<pending>& batch);

    std::shared_ptr<shared> shared_;
    const ip::AddrPort listener_;
    std::vector<pending> queue_;  // under shared_->mu
    std::thread worker_;          // started at the first look-up
    std::thread watcher_;
};

}  // namespace vantor::gateway
