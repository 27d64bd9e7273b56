// What the backend tells a listener beside the status it answers: that something in the
// status changed, and now and then a notice a resident program shows the user once (the
// gateway locked by a check, a deployment the proxy software ended, one put back by itself).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::app {

struct notice {
    std::string title;
    std::string text;
    bool warning = false;  // a failure the user should look at, not good news
    friend bool operator==(const notice&, const notice&) = default;
};

// Listeners are called on the publishing thread, never under a lock of the publisher's, and
// must return at once (hand the work to their own thread). A listener is never removed: it
// lives as long as the program's backend. Notices told before anyone listened (the start
// with Windows says one before the tray is up) reach the first listener when it comes.
class changeFeed {
public:
    // none: the status changed; a notice: show it too.
    using listener = std::function<void(const std::optional<notice>&)>;

    void listen(listener l) {
        auto added = std::make_shared<listener>(std::move(l));
        std::vector<notice> unheard;
        {
            std::lock_guard lock(mu_);
            listeners_.push_back(added);
            unheard.swap(unheard_);
        }
        for (const auto& n : unheard) (*added)(n);
    }
    void changed() const { publish(std::nullopt); }
    void tell(notice n) const { publish(std::move(n)); }

private:
    void publish(const std::optional<notice>& n) const {
        std::vector<std::shared_ptr<listener>> copy;
        {
            std::lock_guard lock(mu_);
            if (listeners_.empty()) {
                if (n && unheard_.size() < maxUnheard) unheard_.push_back(*n);
                return;
            }
            copy = listeners_;
        }
        for (const auto& l : copy) (*l)(n);
    }

    static constexpr std::size_t maxUnheard = 8;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<listener>> listeners_;
    mutable std::vector<notice> unheard_;
};

}  // namespace vantor::app
