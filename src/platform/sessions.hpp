// Who is logged on to this machine, and which process owns a loopback connection or
// listener: what the gateway asks to serve no user but its own, and the controller client
// to send the core's secret to no one else. Windows answers from the terminal services, the
// TCP owner table and process tokens. Elsewhere this user is the only one logged on, and a
// connection's owner comes from /proc (the socket's inode in /proc/net/tcp, found among the
// processes' descriptors).
#pragma once

#include "base/error.hpp"
#include "base/ip.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::platform {

// A session as the system lists it.
struct logonSession {
    enum class state { active, disconnected, other };
    state status = state::other;
    // Who is logged on to it, as a key equal for the same user ("DOMAIN\NAME" upper-cased
    // the way Windows compares account names); empty when nobody is.
    std::string user;
};

// How a wait for a session change ended.
enum class sessionWait {
    changed,     // a user logged on or off, a session connected or disconnected
    released,    // releaseWait() was called
    unavailable  // the system offers no such wait now (Wine has none): ask again later
};

class userSystem {
public:
    virtual ~userSystem() = default;

    // Every session of this machine.
    virtual Result<std::vector<logonSession>> sessions() = 0;
    // Blocks until a session changes or releaseWait() is called.
    virtual sessionWait waitSessionChange() = 0;
    // From any thread: ends a wait in progress as released. Like Windows' flush, a wait
    // that starts later need not see it, so callers repeat it until their waiter has gone.
    virtual void releaseWait() = 0;

    // For each client, the ID of the process owning the IPv4 connection from that client
    // address to listener: nullopt where the table has no such row, 0 where it names no
    // owner. One table read serves the whole list.
    virtual Result<std::vector<std::optional<std::uint32_t>>> connectionOwners(const ip::AddrPort& listener,
                                                                               std::span<const ip::AddrPort> clients) = 0;
    // Whether the process runs as this process's user; an error when that cannot be told
    // (the process cannot be opened, which is Windows' answer to a standard user about
    // SYSTEM's and other users' processes, or its token cannot be read).
    virtual Result<bool> runsAsThisUser(std::uint32_t pid) = 0;
    virtual std::uint32_t processId() = 0;
};

// The system's answers; each call gives an instance of its own (its release is its own).
std::shared_ptr<userSystem> systemUsers();

// A row of the owner-PID TCP table (either family).
struct tcpOwnerRow {
    ip::AddrPort local;
    ip::AddrPort remote;
    std::uint32_t state = 0;  // MIB_TCP_STATE: tcpListening for a listener
    std::uint32_t pid = 0;
};
inline constexpr std::uint32_t tcpListening = 2;

// GetExtendedTcpTable's owner-PID table for family 2 (IPv4) or 23 (IPv6), as the bytes it
// wrote, decoded.
Result<std::vector<tcpOwnerRow>> decodeOwnerTable(std::string_view table, int family = 2);

// Among listeners of both families, the owner of the one a connection to target reaches:
// bound to that very address, else to its family's wildcard, else (for IPv4) to the IPv6
// wildcard, whose dual-stack socket takes IPv4 too. nullopt when none listens there.
std::optional<std::uint32_t> listenerOf(std::span<const tcpOwnerRow> rows, const ip::AddrPort& target);

// The process owning the socket listening on a local TCP address, as listenerOf picks it
// from the system's table: nullopt when nothing listens there, 0 when the table names no
// owner (Wine's always does).
Result<std::optional<std::uint32_t>> listenerOwner(const ip::AddrPort& target);
// Tests only: when set, answers in listenerOwner's place, as Windows would.
extern std::function<Result<std::optional<std::uint32_t>>(const ip::AddrPort& target)> listenerOwnerHook;

}  // namespace vantor::platform
