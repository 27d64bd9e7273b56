// Connection tasks: each runs on a thread of the group, whatever it throws ends only that
// task, and the group counts them so that a shutdown can wait for them, with a bound.
// Threads that finish a task park for a while and take the next one, since creating a
// thread costs more than serving a short connection.
#pragma once

#include "base/scope.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace vantor::net {

class TaskGroup {
public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs work on a parked thread, or on a new one when none is free, then done (which
    // drops the connection) also when work throws. When no thread can be had, done runs
    // at once here and false is returned. Both must be safe to run after the group
    // itself is gone.
    bool start(std::function<void()> work, std::function<void()> done);

    // Waits until no task runs and no thread is left (parked threads leave at once) or
    // the timeout passes; true when all are gone.
    bool waitFor(Clock::duration timeout) const;
    void wait() const;
    std::size_t running() const;
    // Threads of the group, busy or parked.
    std::size_t threads() const;

private:
    struct state;
    std::shared_ptr<state> s_;
};

}  // namespace vantor::net
