#include "gateway/loop_state.hpp"

#include "base/net_detail.hpp"
#include "base/ip.hpp"
#include "gateway/dial.hpp"
#include "gateway/owner.hpp"
#include "gateway/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace vantor::gateway {

task<> loopServer::state::acceptLoop() {
    for (int failures = 0;;) {
        tcpSocket s(io);
        error_code ec;
        co_await acceptor.async_accept(s, awaitEc(ec));
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or memory, or the client gave up: the gateway keeps its
            // word that it is open and tries again after a pause; waiting clients stay in
            // the backlog meanwhile.
            if (ec == asio::error::operation_aborted) co_return;
            pause.expires_after(net::detail::acceptBackoff(failures++));
            co_await pause.async_wait(awaitEc(ec));
            continue;
        }
        failures = 0;
        try {
            admit(std::move(s));
        } catch (...) {
            // Out of memory: this client goes (its socket with it), the loop stays.
        }
    }
}

void loopServer::state::admit(tcpSocket s) {
    if (g.owners_->on()) return screenOwner(std::move(s));
    take(std::move(s), std::nullopt);
}

// Another user is logged on: the client waits, off the loop, until its process is known to
// be this user's. A refused client goes as a locked gateway's does, and so does one whose
// gateway was locked (or reopened) meanwhile.
void loopServer::state::screenOwner(tcpSocket s) {
    std::uint64_t clientEpoch = 0;
    {
        std::lock_guard lock(g.mu_);
        if (g.closed_ || !g.enabled_ || !g.clientsAllowed_) return;
        clientEpoch = g.clientEpoch_;
    }
    error_code ec;
    const tcp::endpoint from = s.remote_endpoint(ec);
    if (ec || !from.address().is_v4()) return;
    const ip::AddrPort client{ip::Addr::v4(from.address().to_v4().to_bytes()), from.port()};
    // The answer comes once, on another thread; the socket moves on with it, so only the
    // loop ever closes it.
    auto held = std::make_shared<tcpSocket>(std::move(s));
    g.owners_->lookUp(client, [this, held = std::move(held), clientEpoch](ownerCheck::verdict v) mutable {
        asio::post(io, [this, held = std::move(held), clientEpoch, v] {
            if (v == ownerCheck::verdict::admit) return take(std::move(*held), clientEpoch);
            if (v == ownerCheck::verdict::refuse) {
                std::lock_guard lock(g.mu_);
                ++g.refused_;
            }
        });
    });
}

// clientEpoch: the client access the client came in under, when it had to wait.
void loopServer::state::take(tcpSocket s, std::optional<std::uint64_t> clientEpoch) {
    auto client = std::make_shared<session>(*this, std::move(s));
    bool admitted = false;
    {
        std::lock_guard lock(g.mu_);
        if (!g.closed_ && g.enabled_ && g.clientsAllowed_ && (!clientEpoch || *clientEpoch == g.clientEpoch_)) {
            g.clients_.insert(client.get());
            admitted = true;
        }
    }
    // Locked, disabled or closing: the session's end closes the socket, with no protocol
    // reply at all.
    if (!admitted) return;
    asio::co_spawn(io, client->run(client), [](std::exception_ptr) {});
}

Result<std::unique_ptr<loopServer>> loopServer::start(Gateway& g, net::Listener& listener) {
    try {
        auto s = std::make_unique<state>(g);
        const std::intptr_t handle = listener.release();
        if (handle == -1) return fail("cannot take the listening socket over");
        error_code ec;
        s->acceptor.assign(tcp::v4(), static_cast<tcpAcceptor::native_handle_type>(handle), ec);
        if (ec) return fail(ec.message());
        asio::co_spawn(s->io, s->acceptLoop(), [](std::exception_ptr) {});
        s->thread = std::thread([p = s.get()] { p->run(); });
        return std::unique_ptr<loopServer>(new loopServer(std::move(s)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

loopServer::loopServer(std::unique_ptr<state> s) : s_(std::move(s)) {}

loopServer::~loopServer() {
    s_->work.reset();
    s_->io.stop();
    if (s_->thread.joinable()) s_->thread.join();
}

void loopServer::closeListener() {
    asio::post(s_->io, [p = s_.get()] {
        error_code ec;
        p->acceptor.close(ec);
    });
}

void loopServer::settle(Clock::duration bound) {
    if (s_->onLoop()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    asio::post(s_->io, [done] { done->set_value(); });
    (void)ran.wait_for(bound);
}

bool loopServer::waitSessions(std::optional<Clock::time_point> until) {
    std::unique_lock lock(s_->mu);
    auto none = [&] { return s_->sessions == 0; };
    if (!until) {
        s_->idle.wait(lock, none);
        return true;
    }
    return s_->idle.wait_until(lock, *until, none);
}


Result<net::ConnPtr> loopServer::dial(const ScopePtr& scope, std::string_view network, std::string_view address,
                                      bool probe, const clientRecord* client) {
    return dialBlocking(s_->g.shared_from_this(), s_->io, scope, network, address, probe, client);
}

}  // namespace vantor::gateway
