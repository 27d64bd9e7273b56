#include "gateway/dial.hpp"

#include "base/ip.hpp"
#include "base/net_detail.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vantor::gateway {

namespace {

constexpr std::size_t kReadSize = 4096;

hopHandshake handshakeFor(const Endpoint& endpoint, const destination& dst) {
    if (endpoint.Type == "socks5") return hopHandshake::socks(dst, endpoint);
    return hopHandshake::http(dst.text(), endpoint);
}

}  // namespace

trackedConn::trackedConn(Gateway& g, asio::io_context& io, bool isProbe)
    : tunnelRecord(isProbe), g_(g), socket_(io), stream_(socket_) {}

void trackedConn::cut() {
    cut_ = true;
    error_code ec;
    socket_.close(ec);
}

void trackedConn::cutLater() {
    asio::post(socket_.get_executor(), [weak = weak_from_this()] {
        if (auto l = weak.lock()) l->cut();
    });
}

void trackedConn::release() {
    error_code ec;
    socket_.close(ec);
    std::lock_guard lock(g_.mu_);
    leaveLocked();
}

void trackedConn::leaveLocked() {
    if (registered_) g_.closeTunnelLocked(*this, false);
    registered_ = false;
}

task<Result<std::string>> trackedConn::dial(std::string network, std::string target, const clientRecord* client) {
    // Whatever ends the dial unsuccessfully counts once and drops the connection.
    struct outcome {
        trackedConn& l;
        bool ok = false;
        ~outcome() {
            if (ok) return;
            l.release();
            std::lock_guard lock(l.g_.mu_);
            ++l.g_.failed_;
        }
    } result{*this};

    if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return fail("only TCP connections are supported");
    auto dst = parseDestination(target);
    if (!dst) co_return fail(dst.error());
    auto start = g_.startDial(probe, client);
    if (!start) co_return fail(start.error());
    const Config& chain = start->chain;

    // A stop (and, for a client dial, a lock) cuts the dial wherever it is, the connect
    // included. A client's session is reset by those already, so only the others need it.
    CancelHook epochHook;
    CancelHook clientHook;
    if (!client) {
        auto cutThis = [weak = weak_from_this()] {
            if (auto l = weak.lock()) l->cutLater();
        };
        epochHook = start->epochCtx->onCancel(cutThis);
        if (!probe && start->clientCtx) clientHook = start->clientCtx->onCancel(cutThis);
    }

    const Endpoint& first = chain.Relay ? *chain.Relay : chain.Exit;
    error_code ec;
    const tcp::endpoint to(asio::ip::make_address(first.Host, ec), static_cast<std::uint16_t>(first.Port));
    // Non-blocking from the start: the connect then needs no mode switch of its own.
    if (!ec) socket_.open(to.protocol(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec || cut_) co_return fail("cannot connect to upstream proxy");
    co_await socket_.async_connect(to, awaitEc(ec));
    if (ec || cut_) co_return fail("cannot connect to upstream proxy");
    socket_.set_option(tcp::no_delay(true), ec);

    if (g_.dialConnected_) g_.dialConnected_();
    {
        std::lock_guard lock(g_.mu_);
        if (!g_.stillCurrentLocked(*start)) co_return fail("proxy is disabled");
        closed = false;
        ready = false;
        g_.tunnels_.insert(this);
        registered_ = true;
    }

    std::string early;
    if (chain.Relay) {
        auto exitDst = parseDestination(chain.Exit.address());
        if (!exitDst) co_return fail(exitDst.error().wrap("relay handshake failed: "));
        auto r = co_await connectHop(*chain.Relay, *exitDst, early, start->roots);
        if (!r) co_return fail(r.error().wrap("relay handshake failed: "));
    }
    auto exitDone = co_await connectHop(chain.Exit, *dst, early, start->roots);
    if (!exitDone) co_return fail(exitDone.error().wrap("exit handshake failed: "));
    if (cut_) co_return fail("proxy handshake was cancelled or timed out");
    {
        std::lock_guard lock(g_.mu_);
        if (!g_.stillCurrentLocked(*start) || closed) co_return fail("proxy is disabled");
        ready = true;
    }
    result.ok = true;
    co_return early;
}

// One hop's handshake over what the stream carries now: for "https" the TLS session first,
// then HTTP CONNECT inside it.
task<Result<void>> trackedConn::connectHop(const Endpoint& hop, const destination& dst, std::string& early,
                                            const std::optional<std::string>& roots) {
    if (hop.Type == "https") {
        auto engine = tls::engine(hopTLS(hop, roots));
        Result<void> secured = engine ? Result<void>{} : Result<void>(fail(engine.error()));
        if (engine) secured = co_await stream_.startTLS(std::move(*engine), std::move(early));
        early.clear();
        if (!secured) co_return fail("HTTPS proxy TLS handshake or certificate verification failed");
    }
    auto handshake = handshakeFor(hop, dst);
    co_return co_await runHop(handshake, early);
}

task<Result<void>> trackedConn::runHop(hopHandshake& h, std::string& early) {
    char buf[kReadSize];
    while (!h.done()) {
        error_code ec;
        if (!h.output().empty()) {
            co_await stream_.write(asio::buffer(h.output().data(), h.output().size()), ec);
            if (ec) co_return fail(h.writeFailed());
            h.sent();
            continue;
        }
        if (!early.empty()) {
            auto used = h.take(early);
            if (!used) co_return fail(used.error());
            early.erase(0, *used);
            continue;
        }
        std::size_t n = co_await stream_.read(asio::buffer(buf, std::min(sizeof buf, h.wanted())), ec);
        if (ec) co_return fail(h.readFailed());
        auto used = h.take(std::string_view(buf, n));
        if (!used) co_return fail(used.error());
        early.assign(buf + *used, n - *used);
    }
    co_return Result<void>{};
}

namespace {

// One call handed to the loop; it owns its bytes, so a caller that stops waiting (at its
// deadline) leaves nothing the loop could still write into.
struct loopCall {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
    std::string data;

    // The first finish counts (a coroutine's own, before its completion's).
    void finish(error_code e) {
        std::lock_guard lock(mu);
        if (done) return;
        ec = e;
        done = true;
        cv.notify_all();
    }
    // False when the deadline passed first.
    bool wait(std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mu);
        if (!deadline) {
            cv.wait(lock, [this] { return done; });
            return true;
        }
        return cv.wait_until(lock, *deadline, [this] { return done; });
    }
};

// A call whose coroutine threw (out of memory) still ends.
auto failed(const std::shared_ptr<loopCall>& call) {
    return [call](const std::exception_ptr&) { call->finish(asio::error::no_memory); };
}

std::string textOf(const tcp::endpoint& e) { return ip::joinHostPort(e.address().to_string(), std::to_string(e.port())); }

// The blocking face of a tracked connection. A read and a write may run at once (on two threads), as
// the loop's two ways of a tunnel do. A deadline that passes ends the connection.
class loopConn final : public net::Conn {
public:
    loopConn(std::shared_ptr<Gateway> g, std::shared_ptr<trackedConn> link, std::string early, std::string local,
             std::string remote)
        : g_(std::move(g)), link_(std::move(link)), early_(std::move(early)) {
        errors_.setAddresses(std::move(local), std::move(remote));
    }
    ~loopConn() override { close(); }
    loopConn(const loopConn&) = delete;
    loopConn& operator=(const loopConn&) = delete;

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (!early_.empty()) {
            const std::size_t n = std::min(buf.size(), early_.size());
            std::memcpy(buf.data(), early_.data(), n);
            early_.erase(0, n);
            return n;
        }
        if (auto e = errors_.precheck("read", aborted_, readDeadline_)) return fail(*e);
        auto call = std::make_shared<loopCall>();
        call->data.resize(std::min<std::size_t>(buf.size(), 64 * 1024));
        auto done = onLoop(call, "read", readDeadline_, [](trackedConn& link, loopCall& c) -> task<error_code> {
            error_code ec;
            c.data.resize(co_await link.stream().read(asio::buffer(c.data), ec));
            co_return ec;
        });
        if (!done) return fail(done.error());
        std::memcpy(buf.data(), call->data.data(), call->data.size());
        return call->data.size();
    }

    Result<void> write(std::span<const char> data) override {
        if (auto e = errors_.precheck("write", aborted_, writeDeadline_)) return fail(*e);
        if (data.empty()) return {};
        auto call = std::make_shared<loopCall>();
        call->data.assign(data.data(), data.size());
        return onLoop(call, "write", writeDeadline_, [](trackedConn& link, loopCall& c) -> task<error_code> {
            error_code ec;
            co_await link.stream().write(asio::buffer(c.data), ec, false);
            co_return ec;
        });
    }
    using Conn::write;

    void setReadDeadline(std::optional<Clock::time_point> at) override { readDeadline_.store(at); }
    void setWriteDeadline(std::optional<Clock::time_point> at) override { writeDeadline_.store(at); }

    Result<void> closeWrite() override {
        if (aborted_) return fail(errors_.closed("close"));
        return onLoop(std::make_shared<loopCall>(), "close", writeDeadline_,
                      [](trackedConn& link, loopCall&) -> task<error_code> {
                          error_code ec;
                          co_await link.stream().closeWrite(ec);
                          co_return ec;
                      });
    }

    void abort() override {
        aborted_ = true;
        link_->cutLater();
    }

    // Returns once the tunnel has left the gateway's set (bounded, should the loop be busy).
    void close() override {
        if (closed_.exchange(true)) return;
        aborted_ = true;
        auto call = std::make_shared<loopCall>();
        asio::post(link_->socket().get_executor(), [link = link_, call] {
            link->release();
            call->finish({});
        });
        (void)call->wait(Clock::now() + std::chrono::seconds(1));
    }

    std::string localAddress() const override { return errors_.local(); }
    std::string remoteAddress() const override { return errors_.remote(); }

private:
    // Runs work (a coroutine yielding its error) on the loop and waits for it until the
    // deadline, which ends the connection when it passes first.
    template <class Work>
    Result<void> onLoop(const std::shared_ptr<loopCall>& call, const char* op, const net::detail::DeadlineSlot& deadline,
                        Work work) {
        asio::co_spawn(
            link_->socket().get_executor(),
            [link = link_, call, work]() -> task<> { call->finish(co_await work(*link, *call)); }, failed(call));
        if (!call->wait(deadline.load())) {
            abort();
            return fail(errors_.timeout(op));
        }
        if (call->ec == asio::error::eof) return fail("EOF", ErrorKind::eof);
        if (call->ec) return fail(errors_.failure(op, aborted_, call->ec.message()));
        return {};
    }

    std::shared_ptr<Gateway> g_;  // keeps the loop the connection lives on
    std::shared_ptr<trackedConn> link_;
    std::string early_;  // bytes the last hop sent behind its reply
    net::detail::ConnErrors errors_;
    net::detail::DeadlineSlot readDeadline_;
    net::detail::DeadlineSlot writeDeadline_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace

Result<net::ConnPtr> dialBlocking(const std::shared_ptr<Gateway>& g, asio::io_context& io, const ScopePtr& scope,
                                  std::string_view network, std::string_view address, bool probe,
                                  const clientRecord* client) {
    struct outcome {
        Result<std::string> early = fail("proxy handshake was cancelled or timed out");
        std::string local, remote;
    };
    auto link = std::make_shared<trackedConn>(*g, io, probe);
    auto call = std::make_shared<loopCall>();
    auto out = std::make_shared<outcome>();
    auto hs = Scope::withTimeout(scope, g->limits_.handshake);
    {
        // The end of the handshake scope (its limit, the caller's cancellation) cuts the
        // dial wherever it is; cutting takes no lock, so a cancellation under the gateway's
        // lock may run it.
        auto cutHook = hs->onCancel([link] { link->cutLater(); });
        asio::co_spawn(
            io,
            [link, call, out, network = std::string(network), address = std::string(address), client]() -> task<> {
                out->early = co_await link->dial(network, address, client);
                error_code ec;
                if (out->early) {
                    out->local = textOf(link->socket().local_endpoint(ec));
                    out->remote = textOf(link->socket().remote_endpoint(ec));
                }
                call->finish({});
            },
            failed(call));
        call->wait(std::nullopt);
    }
    if (!out->early) return fail(out->early.error());
    return net::ConnPtr(std::make_unique<loopConn>(g, std::move(link), std::move(*out->early), std::move(out->local),
                                                   std::move(out->remote)));
}

}  // namespace vantor::gateway
