#include "base/net_tasks.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace vantor::net {

struct TaskGroup::state {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::size_t running = 0;

    void ended() {
        std::lock_guard lock(mu);
        if (--running == 0) cv.notify_all();
    }
};

namespace {

// A task's end: nothing it throws may leave the thread.
void runGuarded(const std::function<void()>& fn) noexcept {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

TaskGroup::TaskGroup() : s_(std::make_shared<state>()) {}
TaskGroup::~TaskGroup() = default;

bool TaskGroup::start(std::function<void()> work, std::function<void()> done) {
    {
        std::lock_guard lock(s_->mu);
        ++s_->running;
    }
    try {
        std::thread([s = s_, work = std::move(work), done]() mutable noexcept {
            runGuarded(work);
            runGuarded(done);
            // Whatever the task captured goes before it counts as ended.
            work = nullptr;
            done = nullptr;
            s->ended();
        }).detach();
        return true;
    } catch (...) {
        // Out of threads or memory: this connection is dropped, the server goes on.
        runGuarded(done);
        s_->ended();
        return false;
    }
}

bool TaskGroup::waitFor(Clock::duration timeout) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->running == 0; });
}

void TaskGroup::wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->running == 0; });
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(s_->mu);
    return s_->running;
}

}  // namespace vantor::net
