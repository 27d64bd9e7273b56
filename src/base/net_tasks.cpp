#include "base/net_tasks.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace vantor::net {
namespace {

// Enough parked threads for a browser's burst of connections; more leave after their task.
constexpr std::size_t kMaxParked = 64;
constexpr auto kParkedFor = std::chrono::seconds(30);

struct job {
    std::function<void()> work;
    std::function<void()> done;
};

// A task's end: nothing it throws may leave the thread.
void runGuarded(const std::function<void()>& fn) noexcept {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

struct TaskGroup::state {
    mutable std::mutex mu;
    mutable std::condition_variable idleCv;  // waiters: no task and no thread left
    std::condition_variable parkCv;          // parked threads: a job, or time to leave
    std::deque<job> queue;                   // each waits for a parked thread of its own
    std::size_t running = 0;
    std::size_t threads = 0;
    std::size_t parked = 0;
    mutable std::size_t draining = 0;  // waiters that want the parked threads gone
    bool closed = false;

    // A thread's life: its first job, then whatever it is handed while parked. A task's
    // end is counted under the same lock the thread then parks under.
    void serve(job current) noexcept {
        std::unique_lock lock(mu, std::defer_lock);
        for (;;) {
            runGuarded(current.work);
            runGuarded(current.done);
            current = {};  // whatever the task captured goes before it counts as ended
            lock.lock();
            if (--running == 0) idleCv.notify_all();
            if (closed || draining > 0 || parked >= kMaxParked) break;
            ++parked;
            parkCv.wait_for(lock, kParkedFor, [&] { return !queue.empty() || closed || draining > 0; });
            --parked;
            if (queue.empty()) break;
            current = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
        }
        --threads;
        idleCv.notify_all();
    }
};

TaskGroup::TaskGroup() : s_(std::make_shared<state>()) {}

TaskGroup::~TaskGroup() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->parkCv.notify_all();
}

bool TaskGroup::start(std::function<void()> work, std::function<void()> done) {
    job j{std::move(work), std::move(done)};
    std::unique_lock lock(s_->mu);
    ++s_->running;
    // A job is queued only while a parked thread is free for it, so none waits on a busy one.
    if (s_->parked > s_->queue.size()) {
        try {
            s_->queue.push_back(std::move(j));  // left intact when it throws
            // Woken after the unlock, or the parked thread would wake only to wait for it.
            lock.unlock();
            s_->parkCv.notify_one();
            return true;
        } catch (...) {
        }
    }
    ++s_->threads;
    lock.unlock();
    try {
        auto first = std::make_unique<job>();
        *first = std::move(j);
        try {
            std::thread t([s = s_, raw = first.get()]() noexcept {
                std::unique_ptr<job> owned(raw);
                s->serve(std::move(*owned));
            });
            first.release();
            t.detach();
            return true;
        } catch (...) {
            j = std::move(*first);
        }
    } catch (...) {
    }
    // Out of threads or memory: this connection is dropped, the server goes on.
    runGuarded(j.done);
    j = {};
    std::lock_guard relock(s_->mu);
    --s_->threads;
    --s_->running;
    s_->idleCv.notify_all();
    return false;
}

bool TaskGroup::waitFor(Clock::duration timeout) const {
    std::unique_lock lock(s_->mu);
    ++s_->draining;
    s_->parkCv.notify_all();
    bool gone = s_->idleCv.wait_for(lock, timeout, [&] { return s_->running == 0 && s_->threads == 0; });
    --s_->draining;
    return gone;
}

void TaskGroup::wait() const {
    std::unique_lock lock(s_->mu);
    ++s_->draining;
    s_->parkCv.notify_all();
    s_->idleCv.wait(lock, [&] { return s_->running == 0 && s_->threads == 0; });
    --s_->draining;
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(s_->mu);
    return s_->running;
}

std::size_t TaskGroup::threads() const {
    std::lock_guard lock(s_->mu);
    return s_->threads;
}

}  // namespace vantor::net
