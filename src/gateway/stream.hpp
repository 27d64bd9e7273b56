// The event loop's byte streams: a socket read or written at once when it can be, without
// a trip through the loop's queue, and the upstream with the TLS sessions of its "https"
// hops, whose reads and writes are in the innermost session's plaintext.
#pragma once

#include "base/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vantor::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Everything runs on the loop's io_context: its own executor type spares each wait the
// type-erased one.
using executor = asio::io_context::executor_type;
using tcpSocket = tcp::socket::rebind_executor<executor>::other;
using tcpAcceptor = tcp::acceptor::rebind_executor<executor>::other;
using loopTimer = asio::steady_timer::rebind_executor<executor>::other;
template <class T = void>
using task = asio::awaitable<T, executor>;

inline auto awaitEc(error_code& ec) { return asio::redirect_error(asio::use_awaitable_t<executor>{}, ec); }

// Bytes already there are taken at once (the sockets do not block); only otherwise does
// the read wait for them. With atOnce clear the read always goes through the loop.
task<std::size_t> readSome(tcpSocket& s, asio::mutable_buffer b, error_code& ec, bool atOnce = true);
// What the socket takes at once is written here, the rest waits; with atOnce clear all of
// it goes through the loop.
task<> writeAll(tcpSocket& s, asio::const_buffer b, error_code& ec, bool atOnce = true);

// Both ways of a tunnel use it at once: the way out writes, the way back reads (and a
// session may have to answer what it read). Writes to the socket take turns, in the order
// their records were sealed.
class upstreamStream {
public:
    explicit upstreamStream(tcpSocket& socket) : socket_(socket), turn_(socket.get_executor()) {
        turn_.expires_at(loopTimer::time_point::max());
        layers_.reserve(2);  // a relay and an exit: references into it stay valid
    }

    // A TLS session inside what the stream carries now. early: bytes already read at this
    // level (they belong to the new session's handshake). Errors are the session's.
    task<Result<void>> startTLS(std::unique_ptr<tls::Engine> engine, std::string early);

    // Some plaintext of the innermost session (of the socket without one); error eof at
    // the end (a close_notify, or the socket's end).
    task<std::size_t> read(asio::mutable_buffer b, error_code& ec, bool atOnce = true);
    task<> write(asio::const_buffer b, error_code& ec, bool atOnce = true);
    // close_notify from the innermost session out, then the socket's sending side.
    task<> closeWrite(error_code& ec);

private:
    struct layer {
        std::unique_ptr<tls::Engine> engine;
        std::vector<char> cipher;  // one read from below
        std::string plain;         // opened, not yet read
        std::size_t taken = 0;
        bool ended = false;  // close_notify came
    };

    // depth 0 is the socket, depth k the plaintext of the k-th session from outside.
    task<std::size_t> readAt(std::size_t depth, asio::mutable_buffer b, error_code& ec, bool atOnce);
    task<> writeAt(std::size_t depth, asio::const_buffer b, error_code& ec, bool atOnce);

    tcpSocket& socket_;
    std::vector<layer> layers_;
    bool writing_ = false;
    int waiting_ = 0;
    loopTimer turn_;  // never expires; cancelled when a write ends, to wake the next
};

}  // namespace vantor::gateway
