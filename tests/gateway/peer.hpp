// Scripted loopback peers for misbehaviour that real proxy servers cannot be made to show.
#pragma once

#include "base/net.hpp"
#include "../support/held_exit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace vantor::test {

// Accepts one connection on 127.0.0.1 and runs the script on it.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(net::Conn&)> script) {
        auto l = net::listenTCP("127.0.0.1:0");
        EXPECT_TRUE(l);
        listener_ = std::move(*l);
        thread_ = std::thread([this, script = std::move(script)] {
            auto c = listener_->accept();
            if (!c) return;
            (*c)->setDeadline(Clock::now() + std::chrono::seconds(20));
            script(**c);
        });
    }
    ~ScriptedPeer() {
        listener_->close();
        thread_.join();
    }
    int port() const { return listener_->port(); }
    std::string address() const { return listener_->address(); }

private:
    net::ListenerPtr listener_;
    std::thread thread_;
};


inline net::ConnPtr dial(const std::string& address) {
    auto c = net::dialTCP(Scope::withTimeout(Scope::background(), std::chrono::seconds(10)), address);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    (*c)->setDeadline(Clock::now() + std::chrono::seconds(20));
    return std::move(*c);
}

}  // namespace vantor::test
