// The guard service: the only component that opens the gateway to clients, after it has
// seen the expected exit through the chain.
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "gateway/gateway.hpp"
#include "guard/probe.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::guard {

struct Expected {
    std::string IP;
    std::string Country;

    template <class V>
    void fields(V& v) {
        v("ip", IP);
        v("country", Country);
    }
    friend bool operator==(const Expected&, const Expected&) = default;
};

// The exit seen over the family the expected IP does not belong to.
struct familyCheck {
    std::string Family;  // "IPv4" or "IPv6"
    std::string IP;
    std::string Country;
    // Why nothing was seen over it (the exit has no such route, say); empty when seen.
    std::string Note;

    template <class V>
    void fields(V& v) {
        v("family", Family);
        v("ip", IP, json::omitEmpty);
        v("country", Country, json::omitEmpty);
        v("note", Note, json::omitEmpty);
    }
    friend bool operator==(const familyCheck&, const familyCheck&) = default;
};

struct Check {
    Time CheckedAt;
    std::string IP;
    std::string Country;
    std::string Colo;
    std::int64_t LatencyMS = 0;
    bool Matched = false;
    // Why a failed check failed, beside the fixed message; empty on success.
    std::string Cause;
    std::string Family;  // of IP: "IPv4" or "IPv6"; empty when nothing was seen
    std::optional<familyCheck> OtherFamily;

    template <class V>
    void fields(V& v) {
        v("checkedAt", CheckedAt);
        v("ip", IP, json::omitEmpty);
        v("country", Country, json::omitEmpty);
        v("colo", Colo, json::omitEmpty);
        v("latencyMS", LatencyMS);
        v("matched", Matched);
        v("cause", Cause, json::omitEmpty);
        v("family", Family, json::omitEmpty);
        v("otherFamily", OtherFamily, json::omitEmpty);
    }
    friend bool operator==(const Check&, const Check&) = default;
};

// The exit one check saw, for the recent history.
struct exitSighting {
    Time At;
    std::string IP;
    std::string Country;

    template <class V>
    void fields(V& v) {
        v("at", At);
        v("ip", IP);
        v("country", Country);
    }
    friend bool operator==(const exitSighting&, const exitSighting&) = default;
};

// How many sightings the history keeps.
inline constexpr std::size_t historySize = 20;

struct Status {
    std::string State;
    bool Configured = false;
    bool ClientsAllowed = false;
    guard::Expected Expected;
    std::optional<Check> LastCheck;
    std::string LastError;
    std::int64_t IntervalSeconds = 0;
    // The exits the last checks saw (those that saw one), oldest first; kept across Stop
    // and Configure, so a changed exit shows.
    std::vector<exitSighting> History;

    template <class V>
    void fields(V& v) {
        v("state", State);
        v("configured", Configured);
        v("clientsAllowed", ClientsAllowed);
        v("expected", Expected);
        v("lastCheck", LastCheck, json::omitEmpty);
        v("lastError", LastError, json::omitEmpty);
        v("intervalSeconds", IntervalSeconds);
        v("history", History, json::omitEmpty);
    }
};

// What wakes the periodic task: requests for a check soon (tick), from the system's change
// events or, in tests, in place of the interval timer. At most one request is pending, so
// requests that come together give one check; close ends the periodic task.
class TickSource {
public:
    void tick();
    // Ticks and waits until the periodic task has taken the tick and come back for the next
    // one, so the check it started is over; false when that takes longer than timeout.
    bool tickAndWait(std::chrono::milliseconds timeout);
    void close();

private:
    friend class Service;
    enum class Event { tick, timer, closed, scopeEnded };
    // Waits for a tick, the deadline (when given), close or the end of scope. A tick is
    // taken only after settle has passed, so the rest of a burst joins it.
    Event wait(const ScopePtr& scope, std::optional<Clock::time_point> deadline, Clock::duration settle);

    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool closed_ = false;
    bool waiting_ = false;  // the periodic task waits for a tick
};

struct ServiceOptions {
    ProbeFunc probe;                          // empty: the HTTPS trace probe through the gateway
    // The exit over the other family than the expected IP's; with probe empty, the trace
    // service's address literals through the gateway. Empty with probe given: not asked.
    FamilyProbeFunc familyProbe;
    Clock::duration interval{};               // <= 0: 60 s
    Clock::duration timeout{};                // outside (0, 15 s]: 15 s
    std::shared_ptr<TickSource> ticks;        // replaces the interval timer when set
    Clock::duration settle{-1};               // < 0: 500 ms; how long a burst of requests may take
    // Called after the state may have changed (a check, Configure, Stop), outside the guard's
    // lock; lockedByCheck: a periodic check just locked a gateway that was open. Must return
    // at once.
    std::function<void(bool lockedByCheck)> changed;
};

class Service {
public:
    Service(std::shared_ptr<gateway::Gateway> g, ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Result<void> Configure(std::string_view ip, std::string_view country, const gateway::Config& chain);
    // A manual verification. The check is returned with the error too.
    std::pair<Check, Result<void>> Verify(const ScopePtr& scope) { return runCheck(scope, true); }
    // Asks for a re-check of an open gateway soon (after sleep, on a network change), as the
    // interval timer does; requests close together give one check. Clients keep passing while
    // it runs, and a mismatch locks as any periodic check does. Any thread, never blocks.
    void CheckSoon() { ticks_->tick(); }
    guard::Status Status() const;
    void Stop();
    Result<void> Close();

    Clock::duration timeout() const { return timeout_; }

private:
    std::pair<Check, Result<void>> runCheck(const ScopePtr& scope, bool manual);
    std::pair<Check, Result<void>> checkOnce(const ScopePtr& scope, bool manual, bool& lockedOpen);
    void notifyChanged(bool lockedByCheck) const;
    Result<void> configureLocked(std::string_view ip, std::string_view country, const gateway::Config& chain);
    void invalidateLocked();
    void periodic(bool timed);

    mutable std::mutex mu_;
    std::shared_ptr<gateway::Gateway> g_;
    ProbeFunc probe_;
    FamilyProbeFunc familyProbe_;
    std::function<void(bool)> changed_;
    Clock::duration interval_;
    Clock::duration timeout_;
    std::string state_ = "unconfigured";
    bool configured_ = false;
    bool closed_ = false;
    guard::Expected expected_;
    std::optional<Check> lastCheck_;
    std::deque<exitSighting> history_;
    std::string lastError_;
    std::uint64_t generation_ = 0;
    ScopePtr verifyScope_;
    ScopePtr lifetime_;
    std::shared_ptr<TickSource> ticks_;
    Clock::duration settle_;
    std::mutex closeMu_;  // serialises the wait for the periodic task
    std::thread periodic_;
};

}  // namespace vantor::guard
