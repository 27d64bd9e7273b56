/*
 * Builds a tree of cancellable scopes, where a scope ends once, with the first cause it is given.
 * A child registers a hook on its parent, and a deadline adds an entry to one process-wide timer
 * thread; both routes end in cancel, which records the cause and then runs the hooks one by one on
 * the calling thread. No hook runs under the scope's mutex, so hooks may call back into it.
 * Detaching a hook removes it or waits out a run on another thread, so afterwards the owner may
 * free what the hook uses, unless it detaches from inside that hook.
 */
#include "base/scope.hpp"

#include <vector>

namespace vantor {
namespace {

// One thread serves every deadline. It is never joined: scopes may end during
// static destruction, so the service lives for the whole process.
class TimerService {
public:
    static TimerService& instance() {
        static TimerService* service = new TimerService();
        return *service;
    }

    std::uint64_t schedule(Clock::time_point at, std::weak_ptr<Scope> scope) {
        std::unique_lock lock(mu_);
        std::uint64_t id = nextId_++;
        timers_.emplace(Key{at, id}, std::move(scope));
        byId_.emplace(id, at);
        // Only a deadline before the thread's planned wake-up moves it. Most scopes end
        // long before their deadline, so the thread mostly wakes to find nothing due.
        if (at >= wakeAt_) return id;
        // With wakeAt_ at 10 s, a timer for 12 s has returned above and one for 5 s gets here.
        // Lowering wakeAt_ now spares a second notify when a 7 s timer follows before the thread
        // has run.
        wakeAt_ = at;
        lock.unlock();
        cv_.notify_one();
        return id;
    }

    void cancel(std::uint64_t id) {
        std::lock_guard lock(mu_);
        auto it = byId_.find(id);
        if (it == byId_.end()) return;
        timers_.erase(Key{it->second, id});
        byId_.erase(it);
    }

private:
    struct Key {
        Clock::time_point at;
        std::uint64_t id;
        // The id breaks ties, so scopes with equal deadlines keep separate entries.
        bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
    };

    TimerService() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (timers_.empty()) {
                // With no timer pending, a deadline earlier than max passes the test in schedule
                // and wakes the thread.
                wakeAt_ = Clock::time_point::max();
                cv_.wait(lock);
                continue;
            }
            auto first = timers_.begin();
            const Clock::time_point at = first->first.at;  // the entry may go while we wait
            if (Clock::now() < at) {
                wakeAt_ = at;
                cv_.wait_until(lock, at);
                continue;
            }
            std::weak_ptr<Scope> weak = std::move(first->second);
            byId_.erase(first->first.id);
            timers_.erase(first);
            lock.unlock();
            // Runs without mu_: if this is the scope's last owner, its destructor runs here and
            // may call this service's cancel, which takes mu_.
            if (auto scope = weak.lock()) scope->cancel(Scope::deadlineError());
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<Key, std::weak_ptr<Scope>> timers_;
    std::map<std::uint64_t, Clock::time_point> byId_;
    std::uint64_t nextId_ = 1;
    Clock::time_point wakeAt_ = Clock::time_point::min();  // when the thread looks next
};

}  // namespace

CancelHook& CancelHook::operator=(CancelHook&& other) noexcept {
    if (this != &other) {
        detach();
        scope_ = std::move(other.scope_);
        id_ = other.id_;
        other.scope_.reset();
        other.id_ = 0;
    }
    return *this;
}

// False means the callback ran or is running on this thread. An empty hook gives true, even when
// onCancel ran the callback at once.
bool CancelHook::detach() {
    if (id_ == 0) return true;
    std::uint64_t id = id_;
    id_ = 0;
    auto scope = scope_.lock();
    scope_.reset();
    if (!scope) return true;  // the scope ended without being cancelled
    return scope->detachHook(id);
}

bool Scope::detachHook(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (hooks_.erase(id) > 0) return true;
    // Without the thread check, a hook that detaches itself would wait for its own end.
    if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
        cv_.wait(lock, [&] { return runningId_ != id; });
    }
    // It ran already, or is running on this very thread.
    return false;
}

Scope::~Scope() {
    parentHook_.detach();
    if (timerId_ != 0) TimerService::instance().cancel(timerId_);
}

ScopePtr Scope::background() {
    // Never destroyed: threads that outlive main may still derive scopes from it.
    static const ScopePtr* root = [] {
        auto s = std::make_shared<Scope>(Private{});
        s->root_ = true;
        return new ScopePtr(std::move(s));
    }();
    return *root;
}

ScopePtr Scope::make(const ScopePtr& parent) {
    auto child = std::make_shared<Scope>(Private{});
    ScopePtr p = parent ? parent : background();
    child->parent_ = p;
    if (!p->root_) {
        std::weak_ptr<Scope> weak = child;
        // The child owns its parent, so the hook holds the child only weakly to avoid a cycle. The
        // raw p is read only once the child is locked, whose parent_ keeps it alive. If the parent
        // has already ended, this runs at once and the child starts out cancelled.
        child->parentHook_ = p->onCancel([weak, p = p.get()] {
            if (auto c = weak.lock()) c->cancel(p->err().value_or(canceledError()));
        });
    }
    return child;
}

ScopePtr Scope::withCancel(const ScopePtr& parent) { return make(parent); }

ScopePtr Scope::withDeadline(const ScopePtr& parent, Clock::time_point deadline) {
    auto child = make(parent);
    auto inherited = child->parent_->deadline();
    if (inherited && *inherited <= deadline) return child;  // the parent ends first anyway
    {
        std::lock_guard lock(child->mu_);
        child->deadline_ = deadline;
    }
    if (Clock::now() >= deadline) {
        child->cancel(deadlineError());
    } else {
        child->timerId_ = TimerService::instance().schedule(deadline, child);
    }
    return child;
}

ScopePtr Scope::withTimeout(const ScopePtr& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
}

void Scope::cancel() { cancel(canceledError()); }

void Scope::cancel(Error cause) {
    std::unique_lock lock(mu_);
    if (root_ || err_) return;
    err_ = std::move(cause);
    cv_.notify_all();
    // Hooks are taken out one at a time, so one that has not started can still be detached.
    while (!hooks_.empty()) {
        auto it = hooks_.begin();
        std::uint64_t id = it->first;
        std::function<void()> fn = std::move(it->second);
        hooks_.erase(it);
        runningId_ = id;
        runningThread_ = std::this_thread::get_id();
        lock.unlock();
        fn();
        // Frees the captures before runningId_ is cleared, so a waiting detachHook returns only
        // after they are gone.
        fn = nullptr;
        lock.lock();
        runningId_ = 0;
        runningThread_ = {};
        cv_.notify_all();
    }
}

std::size_t Scope::pendingHooks() const {
    std::lock_guard lock(mu_);
    return hooks_.size();
}

bool Scope::done() const {
    std::lock_guard lock(mu_);
    return err_.has_value();
}

std::optional<Error> Scope::err() const {
    std::lock_guard lock(mu_);
    return err_;
}

std::optional<Clock::time_point> Scope::deadline() const {
    std::optional<Clock::time_point> own;
    {
        // This lock ends before the parent's is taken, so the walk up the tree holds one mutex at
        // a time.
        std::lock_guard lock(mu_);
        own = deadline_;
    }
    if (!parent_) return own;
    auto inherited = parent_->deadline();
    if (!own) return inherited;
    if (!inherited) return own;
    return std::min(*own, *inherited);
}

CancelHook Scope::onCancel(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    // The root is never cancelled, so the callback is dropped instead of piling up there.
    if (root_) return CancelHook();
    if (err_) {
        lock.unlock();
        fn();
        return CancelHook();
    }
    std::uint64_t id = nextId_++;
    hooks_.emplace(id, std::move(fn));
    return CancelHook(weak_from_this(), id);
}

bool Scope::waitFor(Clock::duration timeout) const {
    std::unique_lock lock(mu_);
    // cv_ is also notified after each hook, hence the predicate; false means the timeout passed
    // with the scope still live.
    return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Scope::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return err_.has_value(); });
}

}  // namespace vantor
