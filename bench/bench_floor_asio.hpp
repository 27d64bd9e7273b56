// A second floor for bench_gateway: the same minimal relay as bench_floor.hpp (SOCKS5 in,
// SOCKS5 out to one fixed exit, then bytes both ways; no deadlines, lock, counters or
// HTTP), written on what the gateway is built on: one Boost.Asio thread with a coroutine
// per client. The gateway against it shows what the gateway itself adds; it against the
// epoll floor shows what Asio costs. Only 127.0.0.1 is used.
#pragma once

#include "base/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace vantor::benchpeers {

// Relays clients from one background thread that runs every coroutine. start() sets up the
// listener on the caller's thread, queues the accept loop and only then launches the thread, so
// the two never touch the acceptor at once. Each accepted socket gets a serve() coroutine, which
// shakes hands with the client and the exit, then becomes two pump() coroutines, one per
// direction, sharing both sockets through shared_ptr. The sockets close once the last coroutine
// holding them ends. stop() ends the loop without waiting for open relays.
class AsioFloorRelay {
public:
    ~AsioFloorRelay() { stop(); }

    Result<void> start(int exitPort) {
        namespace asio = boost::asio;
        exit_ = tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(exitPort));
        boost::system::error_code ec;
        acceptor_.open(tcp::v4(), ec);
        // Linux hands this option down to accepted sockets, so the client side needs no call of
        // its own; the socket to the exit sets it in serve().
        if (!ec) acceptor_.set_option(tcp::no_delay(true), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
        if (!ec) acceptor_.listen(4096, ec);
        // The first failing step skips the rest. No thread exists yet, so a later stop() does
        // nothing.
        if (ec) return fail("asio floor relay: listen failed: " + ec.message());
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "bench-floor");  // counted as the floor is
            io_.run();
        });
        return {};
    }

    // Meaningful only after start() has succeeded; until then the port is 0.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        io_.stop();
        thread_.join();
    }

private:
    using tcp = boost::asio::ip::tcp;
    using executor = boost::asio::io_context::executor_type;
    using tcpSocket = tcp::socket::rebind_executor<executor>::other;
    using tcpAcceptor = tcp::acceptor::rebind_executor<executor>::other;
    template <class T = void>
    using task = boost::asio::awaitable<T, executor>;
    // Puts an operation's outcome in ec instead of throwing. Each await overwrites ec, so it must
    // be checked before the next one.
    static auto ecToken(boost::system::error_code& ec) {
        return boost::asio::redirect_error(boost::asio::use_awaitable_t<executor>{}, ec);
    }

    task<> accept() {
        for (;;) {
            tcpSocket s(io_.get_executor());
            boost::system::error_code ec;
            co_await acceptor_.async_accept(s, ecToken(ec));
            if (!acceptor_.is_open()) co_return;
            if (ec) continue;
            boost::asio::co_spawn(io_, serve(std::make_shared<tcpSocket>(std::move(s))), boost::asio::detached);
        }
    }

    // Greeting (no authentication) and a CONNECT to an IPv4 address, the bench's only form.
    task<> serve(std::shared_ptr<tcpSocket> client) {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        std::array<char, 10> head{};
        co_await asio::async_read(*client, asio::buffer(head.data(), 3), ecToken(ec));
        if (ec) co_return;
        co_await asio::async_write(*client, asio::buffer("\x05\x00", 2), ecToken(ec));
        if (ec) co_return;
        std::array<char, 10> request{};
        co_await asio::async_read(*client, asio::buffer(request), ecToken(ec));
        // Ten bytes are 4 of header, 4 of IPv4 address and 2 of port. Byte 3 is the address type;
        // other types have other lengths, so the client is dropped.
        if (ec || request[3] != '\x01') co_return;
        auto up = std::make_shared<tcpSocket>(io_.get_executor());
        co_await up->async_connect(exit_, ecToken(ec));
        if (ec) co_return;
        up->set_option(tcp::no_delay(true), ec);
        co_await asio::async_write(*up, asio::buffer("\x05\x01\x00", 3), ecToken(ec));
        if (ec) co_return;
        co_await asio::async_read(*up, asio::buffer(head.data(), 2), ecToken(ec));
        if (ec) co_return;
        // The client's request goes on unchanged: the exit, not this relay, connects to the
        // address in it.
        co_await asio::async_write(*up, asio::buffer(request), ecToken(ec));
        if (ec) co_return;
        co_await asio::async_read(*up, asio::buffer(head), ecToken(ec));
        if (ec || head[1] != '\x00') co_return;
        co_await asio::async_write(*client, asio::buffer("\x05\x00\x00\x01\0\0\0\0\0\0", 10), ecToken(ec));
        if (ec) co_return;
        // A pump returns only when its direction ends, so one is spawned and the other awaited;
        // awaiting both in turn would stall the second.
        asio::co_spawn(io_, pump(up, client), asio::detached);
        co_await pump(client, up);
    }

    static task<> pump(std::shared_ptr<tcpSocket> from, std::shared_ptr<tcpSocket> to) {
        namespace asio = boost::asio;
        // Lives in the coroutine frame, 32 KiB per client for both directions. The next read waits
        // for the write to finish, so a slow receiver slows its sender.
        std::array<char, 16 * 1024> buf;
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = co_await from->async_read_some(asio::buffer(buf), ecToken(ec));
            if (ec == asio::error::eof) {
                // Passes on only the half-close; the opposite pump keeps running until its own
                // side ends.
                to->shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
            if (!ec) co_await asio::async_write(*to, asio::buffer(buf.data(), n), ecToken(ec));
            if (ec) {  // a failure ends both ways
                from->close(ec);
                // Closing both sockets aborts the opposite pump's pending operation, so it ends
                // here as well.
                to->close(ec);
                co_return;
            }
        }
    }

    // Declared first so it is destroyed last, after the acceptor. The hint drops locking around
    // socket I/O, which relies on a single thread doing it.
    boost::asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    tcpAcceptor acceptor_{io_.get_executor()};
    tcp::endpoint exit_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace vantor::benchpeers
