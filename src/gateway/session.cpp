#include "gateway/session.hpp"

#include <vector>

namespace vantor::gateway {

session::session(loopServer::state& loop, tcpSocket client)
    : loop_(loop), g_(loop.g), client_(std::move(client)), up_(std::make_shared<trackedConn>(loop.g, loop.io, false)),
      deadline_(loop.io) {
    error_code ec;
    client_.non_blocking(true, ec);
#ifdef _WIN32
    // Small handshake replies must not wait for acknowledgements. Linux passes the
    // listener's option on to every accepted socket; Windows has none to pass.
    client_.set_option(tcp::no_delay(true), ec);
#endif
    std::lock_guard lock(loop_.mu);
    ++loop_.sessions;
}

session::~session() {
    finish();
    std::lock_guard lock(loop_.mu);
    if (--loop_.sessions == 0) loop_.idle.notify_all();
}

task<> session::run([[maybe_unused]] std::shared_ptr<session> self) {
    armDeadline(g_.limits_.handshake);
    const bool first = co_await need(1);
    if (first) {
        if (in_[0] == '\x05') {
            co_await socks();
        } else {
            co_await httpProxy();
        }
    }
    stopDeadline();
    if (!wayBackRunning_) finish();
}

void session::finish() {
    error_code ec;
    client_.close(ec);
    up_->cut();
    std::lock_guard lock(g_.mu_);
    up_->leaveLocked();
    g_.clients_.erase(this);
}

void session::armDeadline(Clock::duration d) {
    deadline_.expires_after(d);
    deadline_.async_wait([weak = weak_from_this(), armed = ++deadlineArmed_](error_code ec) {
        auto s = weak.lock();
        if (ec || !s || s->deadlineArmed_ != armed) return;
        s->broken();
    });
}

task<bool> session::readMore() {
    const std::size_t old = in_.size();
    in_.resize(old + kReadSize);
    error_code ec;
    std::size_t n = co_await readSome(client_, asio::buffer(in_.data() + old, kReadSize), ec);
    in_.resize(old + n);
    co_return !ec && n > 0;
}

task<bool> session::need(std::size_t n) {
    while (in_.size() < n) {
        const bool more = co_await readMore();
        if (!more) co_return false;
    }
    co_return true;
}

// After the last answer: the sending side ends behind what is queued, and what the client
// still sends is read away for a moment, because a close with unread bytes would reset the
// connection and destroy whatever the client has not read yet.
task<> session::lingerAfterAnswer() {
    error_code ec;
    client_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return;
    armDeadline(std::chrono::milliseconds(500));
    std::vector<char> sink(kReadSize);
    for (std::size_t total = 0; total < 256 * 1024;) {
        std::size_t n = co_await client_.async_read_some(asio::buffer(sink), awaitEc(ec));
        if (ec) break;
        total += n;
    }
}

}  // namespace vantor::gateway
