// A SOCKS5 exit under a test's control, for tests and fuzz targets (no test framework).
#pragma once

#include "base/net.hpp"
#include "gateway/chain.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vantor::test {

// A SOCKS5 hop without credentials on a loopback port.
inline gateway::Endpoint socksAt(int port) {
    gateway::Endpoint e;
    e.Type = "socks5";
    e.Host = "127.0.0.1";
    e.Port = port;
    return e;
}

inline std::string readN(net::Conn& c, std::size_t n) {
    std::string s(n, '\0');
    if (!net::readFull(c, s)) return {};
    return s;
}

// A SOCKS5 exit under the test's control: it answers greetings at once, holds every
// CONNECT until released, then echoes. With an idle limit it hangs up on a quiet
// client, as an origin that has answered would.
class HeldExit {
public:
    explicit HeldExit(std::chrono::milliseconds idle = {}) : idle_(idle) {
        if (idle_.count() == 0) idle_ = std::chrono::hours(1);
        listener_ = std::move(*net::listenTCP("127.0.0.1:0"));
        accept_ = std::thread([this] {
            for (;;) {
                auto c = listener_->accept();
                if (!c) return;
                std::shared_ptr<net::Conn> conn(std::move(*c));
                std::lock_guard lock(mu_);
                live_.insert(conn.get());
                std::thread([this, conn] {
                    serve(*conn);
                    std::lock_guard done(mu_);
                    live_.erase(conn.get());
                    cv_.notify_all();
                }).detach();
            }
        });
    }
    ~HeldExit() {
        release();
        listener_->close();
        accept_.join();
        std::unique_lock lock(mu_);
        for (net::Conn* c : live_) c->abort();
        cv_.wait(lock, [&] { return live_.empty(); });
    }
    gateway::Endpoint endpoint() const { return socksAt(listener_->port()); }
    // Waits until n requests are being held.
    bool waitHeld(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void serve(net::Conn& c) {
        if (readN(c, 3).empty() || !c.write(std::string("\x05\x00", 2))) return;
        std::string head = readN(c, 5);
        if (head.size() != 5) return;
        std::size_t rest = head[3] == '\x01' ? 3 + 2 : head[3] == '\x04' ? 15 + 2 : static_cast<unsigned char>(head[4]) + 2;
        if (readN(c, rest).size() != rest) return;
        {
            std::unique_lock lock(mu_);
            ++held_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        }
        if (!c.write(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) return;
        char buf[4096];
        for (;;) {
            c.setReadDeadline(Clock::now() + idle_);
            auto n = c.read(buf);
            if (!n || !c.write(std::span<const char>(buf, *n))) break;
        }
        (void)c.closeWrite();  // the client sees its echo end
    }

    std::chrono::milliseconds idle_;
    net::ListenerPtr listener_;
    std::thread accept_;
    std::mutex mu_;
    std::condition_variable cv_;
    int held_ = 0;
    bool released_ = false;
    std::set<net::Conn*> live_;
};

}  // namespace vantor::test
