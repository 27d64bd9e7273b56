#include "gateway/owner.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vantor::gateway {

using platform::logonSession;
using platform::sessionWait;

namespace {

// Where the system offers no wait for session changes, how often they are read instead.
constexpr std::chrono::seconds pollInterval{5};

// Answers must not escape into the worker: a failing answer costs only its own client.
void answerWith(const ownerCheck::answer& then, ownerCheck::verdict v) noexcept {
    try {
        then(v);
    } catch (...) {
    }
}

}  // namespace

std::size_t loggedOnUsers(const std::vector<logonSession>& sessions) {
    std::set<std::string> users;
    for (const logonSession& s : sessions) {
        if (s.user.empty()) continue;
        if (s.status == logonSession::state::active || s.status == logonSession::state::disconnected) users.insert(s.user);
    }
    return users.size();
}

bool ownedByThisUser(platform::userSystem& system, std::optional<std::uint32_t> owner) {
    if (!owner || *owner == 0) return false;
    if (*owner == system.processId()) return true;
    auto same = system.runsAsThisUser(*owner);
    return same && *same;
}

struct ownerCheck::shared {
    explicit shared(std::shared_ptr<platform::userSystem> s) : system(std::move(s)) {}

    void refresh() {
        bool several = true;  // who is logged on cannot be read: every client is checked
        try {
            auto sessions = system->sessions();
            several = !sessions || loggedOnUsers(*sessions) > 1;
        } catch (...) {
        }
        on = several;
    }

    // The watcher's thread: holds this record, so a wait that never ends may outlive the check.
    static void follow(const std::shared_ptr<shared>& s) noexcept {
        try {
            for (bool stopping = false; !stopping;) {
                try {
                    const sessionWait wait = s->system->waitSessionChange();
                    std::unique_lock lock(s->mu);
                    if (wait != sessionWait::changed) {
                        s->watcherWake.wait_for(lock, pollInterval, [&] { return s->stopping; });
                    }
                    stopping = s->stopping;
                    lock.unlock();
                    if (!stopping) s->refresh();
                } catch (...) {
                    // Out of memory: every client is checked until the sessions are read again.
                    s->on = true;
                    std::unique_lock lock(s->mu);
                    stopping = s->watcherWake.wait_for(lock, pollInterval, [&] { return s->stopping; });
                }
            }
            std::lock_guard lock(s->mu);
            s->watcherDone = true;
            s->watcherEnded.notify_all();
        } catch (...) {
        }
    }

    const std::shared_ptr<platform::userSystem> system;
    std::atomic<bool> on{false};
    std::mutex mu;
    bool stopping = false;
    bool watcherDone = false;
    std::condition_variable queued;  // the worker's: a look-up or the stop
    std::condition_variable watcherWake;
    std::condition_variable watcherEnded;
};

ownerCheck::ownerCheck(std::shared_ptr<platform::userSystem> system, ip::AddrPort listener)
    : shared_(std::make_shared<shared>(std::move(system))), listener_(std::move(listener)) {}

ownerCheck::~ownerCheck() { stop(); }

bool ownerCheck::on() const { return shared_->on.load(); }

void ownerCheck::start() {
    shared_->refresh();
    try {
        watcher_ = std::thread([s = shared_] { shared::follow(s); });
    } catch (...) {
        shared_->on = true;  // the sessions cannot be followed: everyone is checked
    }
}

void ownerCheck::stop() {
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->stopping) return;
        shared_->stopping = true;
    }
    shared_->queued.notify_all();
    shared_->watcherWake.notify_all();
    if (worker_.joinable()) worker_.join();
    std::vector<pending> left;
    {
        std::lock_guard lock(shared_->mu);
        left.swap(queue_);
    }
    for (const pending& p : left) answerWith(p.then, verdict::stopped);

    if (!watcher_.joinable()) return;
    // A release reaches only a wait already in progress, so it is repeated until the
    // watcher has gone, for a while; a watcher still waiting then is left to end alone.
    bool ended = false;
    for (int i = 0; i < 40 && !ended; ++i) {
        shared_->system->releaseWait();
        std::unique_lock lock(shared_->mu);
        ended = shared_->watcherEnded.wait_for(lock, std::chrono::milliseconds(25), [&] { return shared_->watcherDone; });
    }
    if (ended) {
        watcher_.join();
    } else {
        watcher_.detach();
    }
}

void ownerCheck::lookUp(const ip::AddrPort& client, answer then) {
    {
        std::unique_lock lock(shared_->mu);
        if (shared_->stopping) {
            lock.unlock();
            answerWith(then, verdict::stopped);
            return;
        }
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { work(); });
            } catch (...) {
            }
        }
        if (worker_.joinable()) {
            queue_.push_back({client, std::move(then)});
            lock.unlock();
            shared_->queued.notify_one();
            return;
        }
    }
    // No thread to be had: answered here, slower, but answered.
    std::vector<pending> one{{client, std::move(then)}};
    decide(one);
}

void ownerCheck::work() {
    for (;;) {
        std::vector<pending> batch;
        try {
            std::unique_lock lock(shared_->mu);
            shared_->queued.wait(lock, [&] { return shared_->stopping || !queue_.empty(); });
            if (shared_->stopping) return;  // stop() answers what is left
            batch.swap(queue_);
        } catch (...) {
            return;  // stop() answers what is queued
        }
        decide(batch);
    }
}

// Clients that arrived together share one table read and one question per process.
void ownerCheck::decide(std::vector<pending>& batch) {
    std::vector<verdict> verdicts(batch.size(), verdict::refuse);
    try {
        std::vector<ip::AddrPort> clients;
        clients.reserve(batch.size());
        for (const pending& p : batch) clients.push_back(p.client);
        auto owners = shared_->system->connectionOwners(listener_, clients);
        if (owners && owners->size() == batch.size()) {
            std::map<std::optional<std::uint32_t>, bool> known;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const auto owner = (*owners)[i];
                auto at = known.find(owner);
                if (at == known.end()) at = known.emplace(owner, ownedByThisUser(*shared_->system, owner)).first;
                verdicts[i] = at->second ? verdict::admit : verdict::refuse;
            }
        }
    } catch (...) {
        // Out of memory: whoever is left untold is refused.
    }
    for (std::size_t i = 0; i < batch.size(); ++i) answerWith(batch[i].then, verdicts[i]);
}

}  // namespace vantor::gateway
