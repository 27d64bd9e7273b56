// Pieces shared by the platform connection classes: deadline slots, the error texts of
// one connection and the check that runs before every blocking call.
#pragma once

#include "base/error.hpp"
#include "base/scope.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <string>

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

}  // namespace vantor::net::detail
