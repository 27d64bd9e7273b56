// A cancellable operation scope with a parent and an optional deadline. Cancelling a
// scope cancels its children and runs the callbacks registered on it (which typically
// abort sockets). Go-context semantics: the first cause wins and is kept.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vantor {

using Clock = std::chrono::steady_clock;

class Scope;
using ScopePtr = std::shared_ptr<Scope>;

// Handle of a cancellation callback. Destroying it detaches the callback.
class CancelHook {
public:
    CancelHook() = default;
    CancelHook(CancelHook&& other) noexcept { *this = std::move(other); }
    CancelHook& operator=(CancelHook&& other) noexcept;
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;
    ~CancelHook() { detach(); }

    // True when the callback will never run. If the callback is running on another
    // thread, waits for it to return first (so whatever it touches can then be freed);
    // called from within the callback itself it returns false at once.
    bool detach();

private:
    friend class Scope;
    CancelHook(std::weak_ptr<Scope> scope, std::uint64_t id) : scope_(std::move(scope)), id_(id) {}
    std::weak_ptr<Scope> scope_;
    std::uint64_t id_ = 0;
};

class Scope : public std::enable_shared_from_this<Scope> {
    struct Private {};

public:
    explicit Scope(Private) {}
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The root scope: never done.
    static ScopePtr background();
    static ScopePtr withCancel(const ScopePtr& parent);
    static ScopePtr withDeadline(const ScopePtr& parent, Clock::time_point deadline);
    static ScopePtr withTimeout(const ScopePtr& parent, Clock::duration timeout);

    // Cancels with "context canceled" (or the given cause). Idempotent: the first cause stays.
    void cancel();
    void cancel(Error cause);

    bool done() const;
    // The cause once done: kind canceled ("context canceled") or timeout
    // ("context deadline exceeded"), or the cause given to cancel.
    std::optional<Error> err() const;
    // The earliest deadline of this scope and its ancestors.
    std::optional<Clock::time_point> deadline() const;

    // Registers fn to run once when the scope is cancelled. When the scope is already
    // done, fn runs at once on the calling thread.
    [[nodiscard]] CancelHook onCancel(std::function<void()> fn);

    // Hooks registered and neither run nor detached (a live child scope holds one).
    std::size_t pendingHooks() const;

    // Blocks until done or until the timeout passes; true when done.
    bool waitFor(Clock::duration timeout) const;
    void wait() const;

    static Error canceledError() { return Error("context canceled", ErrorKind::canceled); }
    static Error deadlineError() { return Error("context deadline exceeded", ErrorKind::timeout); }

private:
    friend class CancelHook;
    static ScopePtr make(const ScopePtr& parent);
    bool detachHook(std::uint64_t id);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<Error> err_;
    std::optional<Clock::time_point> deadline_;
    std::map<std::uint64_t, std::function<void()>> hooks_;
    std::uint64_t nextId_ = 1;
    std::uint64_t runningId_ = 0;
    std::thread::id runningThread_;
    bool root_ = false;

    ScopePtr parent_;
    CancelHook parentHook_;
    std::uint64_t timerId_ = 0;
};

}  // namespace vantor
