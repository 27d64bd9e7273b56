// Pieces shared by the platform connection classes: deadline slots, the error texts of
// one connection and the check that runs before every blocking call; and the platform
// primitives that the one skeleton of dialling and listening (net_common.cpp) is built on.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::net::detail {

// An absolute deadline that one thread sets while another blocks on it.
class DeadlineSlot {
public:
    void store(std::optional<Clock::time_point> at) { v_ = at ? at->time_since_epoch().count() : kNone; }
    std::optional<Clock::time_point> load() const {
        Clock::rep v = v_;
        if (v == kNone) return std::nullopt;
        return Clock::time_point(Clock::duration(v));
    }
    bool passed() const {
        auto at = load();
        return at && Clock::now() >= *at;
    }

private:
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> v_{kNone};
};

// "read tcp 127.0.0.1:5->127.0.0.1:6: <text>", the form every connection error takes.
class ConnErrors {
public:
    void setAddresses(std::string local, std::string remote) {
        local_ = std::move(local);
        remote_ = std::move(remote);
    }
    const std::string& local() const { return local_; }
    const std::string& remote() const { return remote_; }

    std::string prefix(const char* op) const;
    // Once the connection was aborted, whatever the system reports means closed.
    Error failure(const char* op, bool aborted, const std::string& text) const {
        if (aborted) return closed(op);
        return Error(prefix(op) + text);
    }
    Error closed(const char* op) const {
        return Error(prefix(op) + "use of closed network connection", ErrorKind::closed);
    }
    Error timeout(const char* op) const { return Error(prefix(op) + "i/o timeout", ErrorKind::timeout); }
    // Before a blocking call: closed when aborted, timeout when the deadline has passed.
    std::optional<Error> precheck(const char* op, bool aborted, const DeadlineSlot& deadline) const {
        if (aborted) return closed(op);
        if (deadline.passed()) return timeout(op);
        return std::nullopt;
    }

private:
    std::string local_;
    std::string remote_;
};

// Back-off between accept attempts that failed for want of resources.
inline Clock::duration acceptBackoff(int failures) {
    auto ms = std::chrono::milliseconds(5) * (1 << std::min(failures, 8));
    return std::min<Clock::duration>(ms, std::chrono::seconds(1));
}

// One resolved TCP address as the system's socket calls take it (a sockaddr_in or
// sockaddr_in6, whose size both platforms share).
struct sockAddress {
    alignas(8) unsigned char bytes[28] = {};
    int length = 0;
    int family = 0;
};

// The IPv4 and IPv6 entries of a getaddrinfo list, in its order. A template over the
// system's addrinfo, so that both platform files share it without sharing headers.
template <class AddrInfo>
std::vector<sockAddress> tcpAddresses(const AddrInfo* list, int inet, int inet6) {
    std::vector<sockAddress> out;
    for (const AddrInfo* p = list; p; p = p->ai_next) {
        if ((p->ai_family != inet && p->ai_family != inet6) || p->ai_addrlen > sizeof(sockAddress::bytes)) continue;
        sockAddress a;
        std::memcpy(a.bytes, p->ai_addr, p->ai_addrlen);
        a.length = static_cast<int>(p->ai_addrlen);
        a.family = p->ai_family;
        out.push_back(a);
    }
    return out;
}

// The system's values for a TCP lookup.
struct tcpConstants {
    int stream, tcp, inet, inet6;
};

// getaddrinfo over the system's own types (any family): the addresses, or its error code.
template <class AddrInfo, class Get, class Free>
std::expected<std::vector<sockAddress>, int> askResolver(Get get, Free release, const std::string& host, int port,
                                                         int flags, tcpConstants c) {
    AddrInfo hints{};
    hints.ai_flags = flags;
    hints.ai_socktype = c.stream;
    hints.ai_protocol = c.tcp;
    const std::string service = std::to_string(port);
    AddrInfo* list = nullptr;
    int rc = get(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0 || !list) return std::unexpected(rc);
    auto out = tcpAddresses(list, c.inet, c.inet6);
    release(list);
    return out;
}

// --- primitives, one implementation per platform ---

// Makes the system's sockets usable (once); the reason when they cannot be.
std::optional<Error> startSockets();
// The IPv4 and IPv6 addresses of host in the system's order; numeric takes IP literals
// only (for listening). The error is the reason alone ("no such host").
Result<std::vector<sockAddress>> lookup(const std::string& host, int port, bool numeric);
// One connection attempt, bounded by the scope (its deadline and cancellation).
Result<ConnPtr> connectOne(const ScopePtr& scope, const sockAddress& to);
// Binds and listens; errors carry the prefix ("listen tcp <address>: ").
Result<ListenerPtr> listenOn(const sockAddress& at, int backlog, const std::string& prefix);

// The port of a bound "host:port" text (0 when there is none).
int portOf(const std::string& hostPort);

}  // namespace vantor::net::detail
