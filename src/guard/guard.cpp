#include "guard/guard.hpp"

#include "base/supportlog.hpp"

#include <cstdio>
#include <system_error>

namespace vantor::guard {

namespace {

using supportlog::Kind;

const char* const kNotConfigured = "configure the proxy chain and expected exit first";

// The cause of a failed probe in a user's words: the probe's own reason, or the end of
// the check's time or scope.
std::string failureCause(const std::optional<Error>& probeError, const ScopePtr& scope, Clock::duration limit) {
    // Timeout is tested before done(), so a check that ran out of time is not reported as
    // cancelled.
    if (auto e = scope->err(); e && e->is(ErrorKind::timeout)) {
        // Dividing milliseconds by 1000.0 keeps fractions: a limit of 1500 ms prints as 1.5, one
        // of 15000 ms as 15.
        auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 1000.0;
        char text[96];
        std::snprintf(text, sizeof text, "no answer through the chain within %g s", seconds);
        return text;
    }
    if (scope->done()) return "the check was cancelled";
    if (probeError && probeError->message() != kProbeFailed) return probeError->message();
    return "the trace service could not be reached through the chain";
}

const char* const kMismatch = "observed exit IP or country does not match the expected exit; client access is locked";

// What the probe over the other family saw, or why it saw nothing.
familyCheck otherFamilyCheck(const Result<Observation>& seen, ipFamily family) {
    familyCheck c;
    c.Family = std::string(familyName(family));
    const std::string none = "no " + c.Family + " at the exit: ";
    if (!seen) {
        c.Note = none + seen.error().message();
    } else if (auto valid = ValidateExpected(seen->IP, seen->Country); !valid) {
        c.Note = none + "the trace service's answer has no valid public IP and country";
    } else if (familyOf(valid->first) != family) {
        c.Note = none + "the trace service saw " + valid->first;
    } else {
        c.IP = valid->first;
        c.Country = valid->second;
    }
    return c;
}

}  // namespace

// A flag, not a count: two ticks before the next wait() give one event.
void TickSource::tick() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
}

// True once the waiter has taken the tick and come back to wait again, so the work the tick set
// off is over. Testing pending_ alone would return as soon as the tick was taken. A timeout or a
// closed source gives false.
bool TickSource::tickAndWait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    pending_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, timeout, [&] { return closed_ || (!pending_ && waiting_); }) && !closed_;
}

void TickSource::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

TickSource::Event TickSource::wait(const ScopePtr& scope, std::optional<Clock::time_point> deadline,
                                   Clock::duration settle) {
    auto wake = scope->onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    auto woken = [&] { return pending_ || closed_ || scope->done(); };
    const bool before = deadline ? cv_.wait_until(lock, *deadline, woken) : (cv_.wait(lock, woken), true);
    waiting_ = false;
    if (scope->done()) return Event::scopeEnded;
    if (!before) return Event::timer;
    if (!pending_) return Event::closed;
    // Network changes come in bursts (an interface, then its routes, then its addresses):
    // let the rest arrive and be absorbed by this one check.
    if (settle > Clock::duration::zero()) {
        cv_.wait_for(lock, settle, [&] { return closed_ || scope->done(); });
        if (scope->done()) return Event::scopeEnded;
        if (closed_) return Event::closed;
    }
    pending_ = false;
    return Event::tick;
}

Service::Service(std::shared_ptr<gateway::Gateway> g, ServiceOptions options)
    : g_(std::move(g)), probe_(std::move(options.probe)), familyProbe_(std::move(options.familyProbe)) {
    if (!probe_) {
        std::weak_ptr<gateway::Gateway> weak = g_;
        DialFunc dial = [weak](const ScopePtr& scope, std::string_view network, std::string_view address)
            -> Result<net::ConnPtr> {
            auto gw = weak.lock();
            if (!gw) return fail("proxy is closed");
            return gw->ProbeDialContext(scope, network, address);
        };
        probe_ = [dial](const ScopePtr& scope) { return HTTPSProbe(scope, dial, defaultTraceURL); };
        if (!familyProbe_) {
            familyProbe_ = [dial](const ScopePtr& scope, ipFamily f) { return familyProbe(scope, dial, f); };
        }
    }
    changed_ = std::move(options.changed);
    g_->Disable();
    interval_ = options.interval > Clock::duration::zero() ? options.interval : std::chrono::seconds(60);
    const auto limit = std::chrono::seconds(15);
    timeout_ = options.timeout > Clock::duration::zero() && options.timeout <= limit ? options.timeout
                                                                                   : Clock::duration(limit);
    settle_ = options.settle >= Clock::duration::zero() ? options.settle : std::chrono::milliseconds(500);
    lifetime_ = Scope::withCancel(nullptr);
    const bool timed = !options.ticks;
    ticks_ = timed ? std::make_shared<TickSource>() : std::move(options.ticks);
    periodic_ = std::thread([this, timed] { periodic(timed); });
}

Service::~Service() { (void)Close(); }

// The caller holds mu_. Raising the generation makes a running check drop its result even if its
// probe ignores the cancel.
void Service::invalidateLocked() {
    ++generation_;
    if (verifyScope_) {
        verifyScope_->cancel();
        verifyScope_.reset();
    }
    g_->Disable();
    configured_ = false;
}

Result<void> Service::Configure(std::string_view ip, std::string_view country, const gateway::Config& chain) {
    // Which kinds of hop, never their addresses or accounts.
    const std::string relay = chain.Relay ? chain.Relay->Type : "none";
    auto outcome = [&] {
        std::lock_guard lock(mu_);
        return configureLocked(ip, country, chain);
    }();
    if (outcome) {
        supportlog::note(Kind::check, "exit chain configured", {{"exit", chain.Exit.Type}, {"relay", relay}});
    } else {
        supportlog::note(Kind::error, "exit chain refused", {{"error", outcome.error()}});
    }
    notifyChanged(false);
    return outcome;
}

Result<void> Service::configureLocked(std::string_view ip, std::string_view country, const gateway::Config& chain) {
    if (closed_) return fail("exit guard is closed");
    // The old setup goes before the new one is validated, so a refused configuration leaves the
    // gateway locked instead of running on the previous chain.
    invalidateLocked();
    expected_ = {};
    lastCheck_.reset();
    state_ = "locked";
    lastError_.clear();
    auto valid = ValidateExpected(ip, country);
    if (!valid) {
        lastError_ = valid.error().message();
        return fail(valid.error());
    }
    if (auto r = g_->ConfigureLocked(chain); !r) {
        lastError_ = r.error().message();
        return r;
    }
    expected_ = {valid->first, valid->second};
    configured_ = true;
    return {};
}

void Service::notifyChanged(bool lockedByCheck) const {
    if (!changed_) return;
    try {
        changed_(lockedByCheck);
    } catch (...) {
        supportlog::note(Kind::error, "guard change listener failed");
    }
}

std::pair<Check, Result<void>> Service::runCheck(const ScopePtr& scope, bool manual) {
    bool lockedOpen = false;
    auto out = checkOnce(scope, manual, lockedOpen);
    const Check& c = out.first;
    if (c.CheckedAt.isZero()) return out;  // refused before any probe
    notifyChanged(lockedOpen);
    const std::string error = out.second ? std::string() : out.second.error().message();
    // A periodic check leaves its latency out, so a run of equal results is counted, not repeated.
    if (manual) {
        supportlog::note(Kind::check, "exit check", {{"matched", c.Matched}, {"ip", c.IP}, {"country", c.Country},
                                                     {"colo", c.Colo}, {"ms", c.LatencyMS}, {"cause", c.Cause},
                                                     {"error", error}});
    } else {
        supportlog::note(Kind::check, "periodic exit check", {{"matched", c.Matched}, {"ip", c.IP},
                                                              {"country", c.Country}, {"colo", c.Colo},
                                                              {"cause", c.Cause}, {"error", error}});
    }
    return out;
}

std::pair<Check, Result<void>> Service::checkOnce(const ScopePtr& scope, bool manual, bool& lockedOpen) {
    std::uint64_t generation = 0;
    guard::Expected expected;
    ScopePtr vs;
    {
        std::lock_guard lock(mu_);
        if (closed_) return {Check{}, fail("exit guard is closed")};
        if (!configured_) return {Check{}, fail(kNotConfigured)};
        if (manual) {
            (void)g_->SetClientAccess(false);
        } else if (state_ != "ready") {
            return {Check{}, fail(kNotConfigured)};
        }
        generation = ++generation_;
        if (verifyScope_) verifyScope_->cancel();
        expected = expected_;
        state_ = "checking";
        vs = Scope::withTimeout(scope, timeout_);
        verifyScope_ = vs;
    }
    notifyChanged(false);  // "checking"
    struct endScope {
        ScopePtr s;
        ~endScope() { s->cancel(); }
    } cleanup{vs};

    const auto started = Clock::now();
    // The other family beside the main probe, within part of the check's time, so an exit
    // that swallows that family's packets still leaves the check time to finish.
    const ipFamily other = familyOf(expected.IP) == ipFamily::v4 ? ipFamily::v6 : ipFamily::v4;
    Result<Observation> otherSeen = fail("not asked");
    struct joined {
        std::thread t;
        ~joined() {
            if (t.joinable()) t.join();
        }
    } otherProbe;
    if (familyProbe_) {
        try {
            otherProbe.t = std::thread([this, &otherSeen, other, fs = Scope::withTimeout(vs, timeout_ * 2 / 3)] {
                try {
                    otherSeen = familyProbe_(fs, other);
                } catch (...) {
                    otherSeen = fail("the check could not be run");
                }
            });
        } catch (const std::system_error&) {
            otherSeen = fail("no thread to run the check on");  // noted, and asked again next time
        }
    }
    auto observed = probe_(vs);
    if (otherProbe.t.joinable()) otherProbe.t.join();
    Check check;
    check.CheckedAt = Time::now();
    check.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

    Result<void> outcome;
    if (!observed || vs->done()) {
        outcome = fail(kProbeFailed);
        check.Cause = failureCause(observed ? std::nullopt : std::optional<Error>(observed.error()), vs, timeout_);
    } else if (auto valid = ValidateExpected(observed->IP, observed->Country); !valid) {
        outcome = fail(kProbeFailed);
        check.Cause = "the trace service's answer has no valid public IP and country";
    } else {
        check.IP = valid->first;
        check.Country = valid->second;
        if (validColo(observed->Colo)) check.Colo = observed->Colo;
        check.Matched = check.IP == expected.IP && check.Country == expected.Country;
        if (!check.Matched) {
            outcome = fail(kMismatch);
            check.Cause = "the exit was seen as " + check.IP + " in " + check.Country + ", expected " + expected.IP +
                          " in " + expected.Country;
        }
        check.Family = std::string(familyName(familyOf(check.IP)));
    }
    if (familyProbe_) {
        check.OtherFamily = otherFamilyCheck(otherSeen, other);
        const familyCheck& o = *check.OtherFamily;
        // Claude's names are resolved by the exit, so a dual-stack exit may take either family.
        if (outcome && !o.Country.empty() && o.Country != expected.Country) {
            check.Matched = false;
            outcome = fail(kMismatch);
            check.Cause = "the exit's " + o.Family + " side was seen as " + o.IP + " in " + o.Country + ", expected " +
                          expected.Country;
        }
    }

    std::lock_guard lock(mu_);
    if (closed_ || generation_ != generation) {
        return {check, fail("verification superseded by a newer configuration or action")};
    }
    if (vs->done()) {
        check.Matched = false;
        outcome = fail(kProbeFailed);
        if (check.Cause.empty()) check.Cause = failureCause(std::nullopt, vs, timeout_);
    }
    verifyScope_.reset();
    lastCheck_ = check;
    if (!check.IP.empty()) {
        history_.push_back({check.CheckedAt, check.IP, check.Country});
        if (history_.size() > historySize) history_.pop_front();
    }
    if (outcome && !g_->SetClientAccess(true)) outcome = fail("proxy gateway is unavailable; client access is locked");
    if (!outcome) {
        (void)g_->SetClientAccess(false);
        state_ = "locked";
        lastError_ = outcome.error().message();
        lockedOpen = !manual;  // a periodic check runs only on an open gateway
        return {check, outcome};
    }
    state_ = "ready";
    lastError_.clear();
    return {check, {}};
}

guard::Status Service::Status() const {
    std::lock_guard lock(mu_);
    guard::Status s;
    s.State = state_;
    s.Configured = configured_;
    s.ClientsAllowed = g_->Status().ClientsAllowed;
    s.Expected = expected_;
    s.LastCheck = lastCheck_;
    s.LastError = lastError_;
    s.IntervalSeconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
    s.History.assign(history_.begin(), history_.end());
    return s;
}

void Service::Stop() {
    bool locked = false;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        locked = configured_;
        invalidateLocked();
        state_ = "stopped";
        lastError_.clear();
    }
    if (locked) supportlog::note(Kind::check, "exit guard stopped; gateway locked");
    notifyChanged(false);
}

Result<void> Service::Close() {
    {
        std::lock_guard lock(mu_);
        if (!closed_) {
            closed_ = true;
            invalidateLocked();
            state_ = "closed";
            lifetime_->cancel();
        }
    }
    // Waiting outside the lock: the periodic task may be inside runCheck.
    std::lock_guard join(closeMu_);
    // A second caller waits on closeMu_ until the first has joined, then finds nothing left to
    // join.
    if (periodic_.joinable()) periodic_.join();
    return {};
}

void Service::periodic(bool timed) {
    for (;;) {
        // The interval counts from the end of the last check, whatever started it.
        const auto deadline = timed ? std::optional(Clock::now() + interval_) : std::nullopt;
        const auto event = ticks_->wait(lifetime_, deadline, settle_);
        if (event != TickSource::Event::tick && event != TickSource::Event::timer) return;
        try {
            (void)runCheck(lifetime_, false);
        } catch (...) {
            // Out of memory or the like: the next tick tries again.
            supportlog::note(Kind::error, "periodic exit check failed");
        }
    }
}

}  // namespace vantor::guard
