// A loopback server for tests and benchmarks: every accepted connection is served on a
// thread of its own. The destructor closes the listener and joins every thread.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::testing {

class ConnServer {
public:
    using Serve = std::function<void(net::Conn&)>;

    ConnServer() = default;
    ConnServer(const ConnServer&) = delete;
    ConnServer& operator=(const ConnServer&) = delete;
    ~ConnServer() {
        if (!listener_) return;
        listener_->close();
        accepting_.join();
        std::lock_guard lock(mu_);
        for (auto& t : serving_) t.join();
    }

    // Listens on a free port of 127.0.0.1 and starts accepting.
    Result<void> start(Serve serve) {
        auto l = net::listenTCP("127.0.0.1:0");
        if (!l) return fail(l.error());
        listener_ = std::move(*l);
        accepting_ = std::thread([this, serve = std::move(serve)] {
            for (;;) {
                auto c = listener_->accept();
                if (!c) return;
                std::lock_guard lock(mu_);
                serving_.emplace_back([serve, conn = std::shared_ptr<net::Conn>(std::move(*c))] { serve(*conn); });
            }
        });
        return {};
    }

    std::string address() const { return listener_ ? listener_->address() : std::string(); }
    int port() const { return listener_ ? listener_->port() : 0; }

private:
    net::ListenerPtr listener_;
    std::thread accepting_;
    std::mutex mu_;
    std::vector<std::thread> serving_;
};

}  // namespace vantor::testing
