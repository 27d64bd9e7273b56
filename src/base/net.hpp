// TCP connections with deadlines, half-close and abort from another thread.
#pragma once

#include "base/error.hpp"
#include "base/scope.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantor::net {

// A byte stream. Reads and writes block until done, the deadline passes (kind timeout)
// or the connection is aborted (kind closed). A clean end of stream is kind eof.
class Conn {
public:
    virtual ~Conn() = default;

    // Reads at least one byte (or fails). Never returns 0 on success.
    virtual Result<std::size_t> read(std::span<char> buf) = 0;
    // Writes all of data or fails.
    virtual Result<void> write(std::span<const char> data) = 0;
    // Text of any string type (a literal's terminating zero is not sent).
    template <class Text>
        requires std::is_convertible_v<const Text&, std::string_view>
    Result<void> write(const Text& text) {
        std::string_view v(text);
        return write(std::span<const char>(v.data(), v.size()));
    }

    // Absolute deadlines for the following reads/writes; std::nullopt clears them.
    // A change does not wake a call that is already blocked: abort() is for that.
    virtual void setReadDeadline(std::optional<Clock::time_point> at) = 0;
    virtual void setWriteDeadline(std::optional<Clock::time_point> at) = 0;
    void setDeadline(std::optional<Clock::time_point> at) {
        setReadDeadline(at);
        setWriteDeadline(at);
    }

    // Shuts down the sending direction (the peer reads end of stream).
    virtual Result<void> closeWrite() = 0;
    // Thread-safe: shuts the connection down in both directions so that blocked reads
    // and writes on other threads fail at once. The handle stays until close/destruction.
    virtual void abort() = 0;
    // Releases the connection. Not to be called while another thread still reads or
    // writes it; a concurrent abort() is safe.
    virtual void close() = 0;

    // "host:port" texts (IPv6 in brackets); empty when unknown.
    virtual std::string localAddress() const = 0;
    virtual std::string remoteAddress() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes; a short stream yields kind eof
// ("unexpected EOF" when some bytes had arrived).
Result<void> readFull(Conn& conn, std::span<char> buf);

// Ends the sending side after a final answer and reads the peer's leftovers away for a
// moment (at most maxBytes): closing with unread bytes would reset the connection and
// could destroy the answer before the peer has read it.
void drainAfterAnswer(Conn& conn, Clock::duration wait, std::size_t maxBytes);

// Dials a TCP connection to "host:port" (IP literal or name). The scope's cancellation
// or deadline aborts the attempt; the connection itself is not tied to the scope.
Result<ConnPtr> dialTCP(const ScopePtr& scope, std::string_view address);

// Ties a connection to a scope: while the returned guard lives, cancelling the scope
// aborts the connection.
[[nodiscard]] CancelHook abortOnCancel(const ScopePtr& scope, Conn& conn);

class Listener {
public:
    virtual ~Listener() = default;
    // Blocks until a client connects or the listener is closed (kind closed).
    virtual Result<ConnPtr> accept() = 0;
    // The actual bound address, "127.0.0.1:18789" / "[::1]:5000".
    virtual std::string address() const = 0;
    virtual int port() const = 0;
    // Thread-safe; wakes a blocked accept. The port is released once no accept runs.
    virtual void close() = 0;
    // Hands the listening socket to a new owner (an event loop) and closes this listener,
    // whose address and port stay known. Not while an accept runs; -1 once closed.
    virtual std::intptr_t release() { return -1; }
};

using ListenerPtr = std::unique_ptr<Listener>;

// Binds and listens on "ip:port" (port 0 picks a free one). backlog 0 means the
// system's maximum.
Result<ListenerPtr> listenTCP(std::string_view address, int backlog = 0);

// A connection layered on another: everything it does not override goes to the next
// one. The subclass owns the next connection.
class ForwardingConn : public Conn {
public:
    Result<std::size_t> read(std::span<char> buf) override { return next_->read(buf); }
    Result<void> write(std::span<const char> data) override { return next_->write(data); }
    using Conn::write;
    void setReadDeadline(std::optional<Clock::time_point> at) override { next_->setReadDeadline(at); }
    void setWriteDeadline(std::optional<Clock::time_point> at) override { next_->setWriteDeadline(at); }
    Result<void> closeWrite() override { return next_->closeWrite(); }
    void abort() override { next_->abort(); }
    void close() override { next_->close(); }
    std::string localAddress() const override { return next_->localAddress(); }
    std::string remoteAddress() const override { return next_->remoteAddress(); }

protected:
    explicit ForwardingConn(Conn* next) : next_(next) {}
    Conn& next() const { return *next_; }

private:
    Conn* next_;
};

// A connection whose first bytes come from a buffer (bytes read past a protocol head),
// then from the wrapped connection.
class BufferedConn final : public ForwardingConn {
public:
    BufferedConn(ConnPtr inner, std::string pending)
        : ForwardingConn(inner.get()), inner_(std::move(inner)), pending_(std::move(pending)) {}

    Result<std::size_t> read(std::span<char> buf) override;

    Conn& inner() { return *inner_; }
    std::size_t buffered() const { return pending_.size() - offset_; }

private:
    ConnPtr inner_;
    std::string pending_;
    std::size_t offset_ = 0;
};

namespace detail {
// "host:port" / "[v6]:port" -> host and a decimal port 0-65535 (for the platform files).
Result<std::pair<std::string, int>> splitDialAddress(std::string_view address);
}  // namespace detail

}  // namespace vantor::net
