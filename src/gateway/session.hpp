// One accepted client of the mixed listener, from its first byte to the end of its tunnel:
// the SOCKS5 side (socks_session.cpp), the HTTP side (http_session.cpp) and the relay of a
// tunnel (relay.cpp). Each client is one coroutine, so each protocol reads as the sequence
// it is; every wait is a completion on the loop's one thread.
#pragma once

#include "gateway/dial.hpp"
#include "gateway/loop_state.hpp"
#include "gateway/rewrite.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vantor::gateway {

inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kHeadLimit = 65536;
inline constexpr std::size_t kBufferLimit = 2 * kHeadLimit + 4096;

// Lives on the loop's thread; only reset() (under the gateway's lock) comes from elsewhere,
// and it posts.
class session final : public clientRecord, public std::enable_shared_from_this<session> {
public:
    session(loopServer::state& loop, tcpSocket client);
    ~session() override;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // self keeps the session alive for as long as the coroutine runs.
    task<> run(std::shared_ptr<session> self);

    void reset() override {
        asio::post(loop_.io, [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->resetNow();
        });
    }

private:
    // The client's end: a reset, so that nothing still queued reaches it.
    void resetNow() {
        error_code ec;
        client_.set_option(asio::socket_base::linger(true, 0), ec);
        client_.close(ec);
        up_->cut();
    }

    // A failed direction, a deadline: both ends close (in order, not in a reset).
    void broken() {
        error_code ec;
        client_.close(ec);
        up_->cut();
    }

    // Closes both ends and leaves the gateway's sets.
    void finish();

    // An expiry already queued when the timer is stopped still runs: the generation tells
    // it that it came too late.
    void armDeadline(Clock::duration d);
    void stopDeadline() {
        ++deadlineArmed_;
        deadline_.cancel();
    }

    // One read from the client onto in_; false when the client failed or ended.
    task<bool> readMore();
    task<bool> need(std::size_t n);
    task<bool> writeClient(std::string_view data) {
        error_code ec;
        co_await writeAll(client_, asio::buffer(data.data(), data.size()), ec);
        co_return !ec;
    }
    // After the last answer, an orderly end that nothing still queued is lost to.
    task<> lingerAfterAnswer();

    task<> socks();
    task<> socksReply(char code) {
        const char reply[10] = {'\x05', code, '\x00', '\x01', 0, 0, 0, 0, 0, 0};
        (void)co_await writeClient(std::string_view(reply, 10));
    }

    task<> httpProxy();
    bool parseHead(requestParser& parser);
    task<> connectTunnel(const http::request<http::buffer_body>& request);
    task<> forward(requestParser& parser);
    task<bool> relayBody(requestParser& parser);
    task<bool> relayResponse(std::string early);
    task<> respond(int status) {
        const std::string answer = httpError(status);
        (void)co_await writeClient(answer);
    }
    task<> respondAndDrain(int status) {
        co_await respond(status);
        co_await lingerAfterAnswer();
    }

    // The chain dial for this client. The client's handshake deadline, which started
    // earlier, bounds it; a lock or a stop resets the client, which cuts the upstream too.
    // Yields the bytes the last hop sent behind its reply.
    task<Result<std::string>> dialForClient(const std::string& target) {
        co_return co_await up_->dial("tcp", target, this);
    }
    task<std::optional<std::string>> dialForRequest(const std::optional<destination>& dst);

    task<> relay(std::string clientEarly, std::string upstreamEarly);
    // One way of the tunnel: out is the client's bytes to the upstream.
    task<> pump(bool out, std::string early);

    upstreamStream& upstream() { return up_->stream(); }

    loopServer::state& loop_;
    Gateway& g_;
    tcpSocket client_;
    std::shared_ptr<trackedConn> up_;
    loopTimer deadline_;
    std::uint64_t deadlineArmed_ = 0;
    bool wayBackRunning_ = false;  // the tunnel's way back, which then ends the session
    // Client bytes read and not yet used; bounded by the head limits.
    std::string in_;
    // Bytes of a plain request behind its head; bounded, so a chunk line or trailer that
    // never ends is refused instead of growing without limit.
    boost::beast::flat_buffer buffer_{kBufferLimit};
};

}  // namespace vantor::gateway
