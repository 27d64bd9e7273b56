// What the loop's thread owns: the io_context, the acceptor and the count of live sessions.
#pragma once

#include "gateway/gateway.hpp"
#include "gateway/loop.hpp"
#include "gateway/stream.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vantor::gateway {

struct loopServer::state {
    explicit state(Gateway& gateway) : g(gateway) {}

    bool onLoop() const { return std::this_thread::get_id() == thread.get_id(); }

    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                // A handler's failure ends only what it served; the loop goes on.
            }
        }
    }

    task<> acceptLoop();
    void admit(tcpSocket s);
    void screenOwner(tcpSocket s);
    void take(tcpSocket s, std::optional<std::uint64_t> clientEpoch);

    Gateway& g;
    // Sockets and timers are touched on the loop's thread only (others post to it), so
    // their per-descriptor locks are left out.
    asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcpAcceptor acceptor{io};
    // Made beforehand: when accept fails for want of descriptors, so may anything new.
    loopTimer pause{io};
    std::thread thread;

    std::mutex mu;
    std::condition_variable idle;
    std::size_t sessions = 0;
};

}  // namespace vantor::gateway
