#include "gateway/session.hpp"

#include <boost/asio/co_spawn.hpp>

#include <memory>

namespace vantor::gateway {

namespace {

// A tunnel's buffer starts small (most tunnels are idle most of the time) and grows while
// reads fill it, up to the size bulk transfers want.
constexpr std::size_t kRelayFirst = 4096;
constexpr std::size_t kRelayMost = 64 * 1024;

}  // namespace

task<> session::relay(std::string clientEarly, std::string upstreamEarly) {
    // The way back runs as a coroutine of its own and holds the session: whichever
    // direction ends last ends it.
    wayBackRunning_ = true;
    asio::co_spawn(loop_.io, pump(false, std::move(upstreamEarly)),
                   [self = shared_from_this()](std::exception_ptr) { self->wayBackRunning_ = false; });
    co_await pump(true, std::move(clientEarly));
}

// A clean end of the source half-closes the destination; a failure ends both directions.
// Writes go through the loop even when the socket would take them at once: under Wine a
// write taken at once let the client drain what was queued after a lock's reset.
task<> session::pump(bool out, std::string early) {
    error_code ec;
    if (!early.empty()) {
        if (out) {
            co_await upstream().write(asio::buffer(early), ec, false);
        } else {
            co_await writeAll(client_, asio::buffer(early), ec, false);
        }
        if (ec) co_return broken();
    }
    std::string().swap(early);  // a tunnel lives long; what it held for its head goes
    std::size_t size = kRelayFirst;
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    // A stream that never pauses takes a few buffers at once, then its turn passes.
    for (int atOnce = 0;; atOnce = (atOnce + 1) % 4) {
        const auto into = asio::buffer(buf.get(), size);
        std::size_t n = 0;
        if (out) {
            n = co_await readSome(client_, into, ec, atOnce != 0);
        } else {
            n = co_await upstream().read(into, ec, atOnce != 0);
        }
        if (ec) {
            if (ec != asio::error::eof) co_return broken();
            if (out) {
                co_await upstream().closeWrite(ec);
            } else {
                client_.shutdown(asio::socket_base::shutdown_send, ec);
            }
            co_return;
        }
        const auto from = asio::buffer(buf.get(), n);
        if (out) {
            co_await upstream().write(from, ec, false);
        } else {
            co_await writeAll(client_, from, ec, false);
        }
        if (ec) co_return broken();
        if (n == size && size < kRelayMost) {
            size = std::min(size * 4, kRelayMost);
            buf = std::make_unique_for_overwrite<char[]>(size);
        }
    }
}

}  // namespace vantor::gateway
