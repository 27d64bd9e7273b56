#include "gateway/gateway.hpp"

#include "base/ip.hpp"
#include "base/tls.hpp"
#include "gateway/loop.hpp"
#include "gateway/owner.hpp"

#include <vector>

namespace vantor::gateway {

// The raw connection to the first hop of a blocking dial, registered in the gateway's
// tunnel set from the moment it is connected until it is closed.
class trackedConn final : public net::ForwardingConn, public tunnelRecord {
public:
    trackedConn(std::shared_ptr<Gateway> g, std::shared_ptr<net::Conn> raw, bool isProbe)
        : ForwardingConn(raw.get()), tunnelRecord(isProbe), g_(std::move(g)), raw_(std::move(raw)) {}
    ~trackedConn() override { close(); }

    // The owner's close. When nobody else holds the socket, no other thread can be inside
    // it, so it is released at once, without the shutdown a close under the lock needs.
    void close() override {
        std::lock_guard lock(g_->mu_);
        if (!closed && raw_.use_count() == 1) raw_->close();
        g_->closeTunnelLocked(*this);
    }

    const std::shared_ptr<net::Conn>& raw() const { return raw_; }

private:
    // Other threads may still be inside read or write, so the socket is shut down here
    // and released only when the last owner lets go.
    void shut() override { raw_->abort(); }

    std::shared_ptr<Gateway> g_;
    std::shared_ptr<net::Conn> raw_;
};

Gateway::Gateway(Private, std::string address, std::uint16_t port, Limits limits)
    : address_(std::move(address)), port_(port), limits_(limits) {}

Gateway::~Gateway() {
    (void)Close();
    loop_.reset();
}

Result<std::shared_ptr<Gateway>> Gateway::New(std::string_view address, Limits limits,
                                              std::shared_ptr<platform::userSystem> users) {
    std::string text(address == ":0" ? "127.0.0.1:0" : address);
    auto split = ip::splitHostPort(text);
    if (!split || split->first != "127.0.0.1") return fail("listener must use 127.0.0.1");
    auto port = ip::parsePort(split->second);
    if (!port) return fail("invalid listener port");
    auto listener = net::listenTCP("127.0.0.1:" + std::to_string(*port));
    if (!listener) return fail(listener.error().wrap("start local listener: "));
    auto g = std::make_shared<Gateway>(Private{}, (*listener)->address(),
                                       static_cast<std::uint16_t>((*listener)->port()), limits);
    g->owners_ = std::make_unique<ownerCheck>(users ? std::move(users) : platform::systemUsers(),
                                              ip::AddrPort{ip::Addr::v4({127, 0, 0, 1}), g->port_});
    g->owners_->start();
    auto loop = loopServer::start(*g, **listener);
    if (!loop) return fail(loop.error().wrap("start local listener: "));
    g->loop_ = std::move(*loop);
    return g;
}

Result<void> Gateway::validate(const Config& c) const { return validateForListener(c, port_); }

Result<void> Gateway::Configure(const Config& c) {
    if (auto r = validate(c); !r) return r;
    return applyConfig(c, false);
}

Result<void> Gateway::ConfigureLocked(const Config& c) { return applyConfig(c, true); }

Result<void> Gateway::applyConfig(const Config& c, bool keepLocked) {
    Config chain = c;  // our own copy, relay included
    Result<void> result;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("proxy is closed");
        stopLocked();
        if (keepLocked) result = validate(chain);
        if (result) {
            config_ = std::move(chain);
            epochCtx_ = Scope::withCancel(nullptr);
            enabled_ = true;
            if (!keepLocked) setClientAccessLocked(true);
        }
    }
    settle();
    return result;
}

Result<void> Gateway::SetClientAccess(bool allow) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("proxy is closed");
        if (allow && !enabled_) return fail("proxy is disabled");
        setClientAccessLocked(allow);
    }
    if (!allow) settle();
    return {};
}

void Gateway::setClientAccessLocked(bool allow) {
    if (allow) {
        if (clientsAllowed_) return;
        clientCtx_ = Scope::withCancel(nullptr);
        clientsAllowed_ = true;
        return;
    }
    clientsAllowed_ = false;
    ++clientEpoch_;
    if (clientCtx_) {
        clientCtx_->cancel();
        clientCtx_.reset();
    }
    // A reset, not an orderly end: nothing more that is queued may reach a client.
    for (clientRecord* c : clients_) c->reset();
    clients_.clear();
    std::vector<tunnelRecord*> victims;
    for (tunnelRecord* t : tunnels_) {
        if (!t->probe) victims.push_back(t);
    }
    for (tunnelRecord* t : victims) closeTunnelLocked(*t);
}

void Gateway::closeTunnelLocked(tunnelRecord& t, bool abort) {
    if (t.closed) return;
    t.closed = true;
    if (abort) t.shut();
    tunnels_.erase(&t);
    if (t.ready) ++completed_;
}

void Gateway::stopLocked() {
    enabled_ = false;
    setClientAccessLocked(false);
    ++epoch_;
    if (epochCtx_) {
        epochCtx_->cancel();
        epochCtx_.reset();
    }
    std::vector<tunnelRecord*> victims(tunnels_.begin(), tunnels_.end());
    for (tunnelRecord* t : victims) closeTunnelLocked(*t);
    config_ = Config{};
}

void Gateway::Disable() {
    {
        std::lock_guard lock(mu_);
        stopLocked();
    }
    settle();
}

Result<void> Gateway::Close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        closed_ = true;
        stopLocked();
    }
    if (owners_) owners_->stop();
    if (loop_) loop_->closeListener();
    settle();
    return {};
}

void Gateway::settle() {
    if (loop_) loop_->settle(std::chrono::seconds(1));
}

gateway::Status Gateway::Status() const {
    std::lock_guard lock(mu_);
    return gateway::Status{enabled_, clientsAllowed_, static_cast<std::int64_t>(tunnels_.size()), completed_, failed_, refused_};
}

void Gateway::setTLSRoots(std::optional<std::string> pem) {
    std::lock_guard lock(mu_);
    tlsRoots_ = std::move(pem);
}

Result<net::ConnPtr> Gateway::DialContext(const ScopePtr& scope, std::string_view network, std::string_view address) {
    return dialChain(scope, network, address, false, nullptr);
}

Result<net::ConnPtr> Gateway::ProbeDialContext(const ScopePtr& scope, std::string_view network,
                                               std::string_view address) {
    return dialChain(scope, network, address, true, nullptr);
}

namespace {

const char* const kLocked = "client access is locked pending exit verification";

}  // namespace

Result<Gateway::dialStart> Gateway::startDial(bool probe, const clientRecord* client) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("proxy is closed");
    if (!enabled_) return fail("proxy is disabled");
    if (!probe && !clientsAllowed_) return fail(kLocked);
    if (client && !clients_.contains(const_cast<clientRecord*>(client))) return fail(kLocked);
    return dialStart{config_, epoch_, clientEpoch_, epochCtx_, clientCtx_, tlsRoots_, probe};
}

bool Gateway::stillCurrentLocked(const dialStart& d) const {
    return enabled_ && !closed_ && epoch_ == d.epoch && (d.probe || (clientsAllowed_ && clientEpoch_ == d.clientEpoch));
}

Result<net::ConnPtr> Gateway::dialChain(const ScopePtr& scope, std::string_view network, std::string_view address,
                                        bool probe, const clientRecord* client) {
    // Every unsuccessful dial counts once, whatever the reason.
    struct failCounter {
        Gateway* g;
        bool ok = false;
        ~failCounter() {
            if (ok) return;
            std::lock_guard lock(g->mu_);
            ++g->failed_;
        }
    } counter{this};

    if (network != "tcp" && network != "tcp4" && network != "tcp6") return fail("only TCP connections are supported");
    auto dst = parseDestination(address);
    if (!dst) return fail(dst.error());

    auto start = startDial(probe, client);
    if (!start) return fail(start.error());
    const Config& chain = start->chain;

    auto hs = Scope::withTimeout(scope, limits_.handshake);
    auto epochHook = start->epochCtx->onCancel([hs] { hs->cancel(); });
    CancelHook clientHook;
    if (!probe && start->clientCtx) clientHook = start->clientCtx->onCancel([hs] { hs->cancel(); });

    const Endpoint& first = chain.Relay ? *chain.Relay : chain.Exit;
    auto raw = net::dialTCP(hs, first.address());
    if (!raw) return fail("cannot connect to upstream proxy");

    auto tracked = std::make_unique<trackedConn>(shared_from_this(), std::shared_ptr<net::Conn>(std::move(*raw)), probe);
    trackedConn* t = tracked.get();
    {
        std::unique_lock lock(mu_);
        if (!stillCurrentLocked(*start)) {
            t->closed = true;  // never registered: nothing to account for
            lock.unlock();
            return fail("proxy is disabled");
        }
        tunnels_.insert(t);
    }

    // The end of the handshake scope, its deadline included, aborts whatever handshake
    // I/O is blocked, so the reads need no deadline of their own. Aborting takes no lock,
    // so it is safe from a cancellation run under the gateway's lock.
    auto abortHook = hs->onCancel([raw = t->raw()] { raw->abort(); });

    net::ConnPtr stream = std::move(tracked);
    if (chain.Relay) {
        auto exitDst = parseDestination(chain.Exit.address());
        if (!exitDst) return fail(exitDst.error().wrap("relay handshake failed: "));
        auto r = connectEndpoint(hs, std::move(stream), *exitDst, *chain.Relay, start->roots);
        if (!r) return fail(r.error().wrap("relay handshake failed: "));
        stream = std::move(*r);
    }
    auto r = connectEndpoint(hs, std::move(stream), *dst, chain.Exit, start->roots);
    if (!r) return fail(r.error().wrap("exit handshake failed: "));
    stream = std::move(*r);

    abortHook.detach();
    if (hs->done()) return fail("proxy handshake was cancelled or timed out");
    {
        std::lock_guard lock(mu_);
        if (!stillCurrentLocked(*start) || t->closed) return fail("proxy is disabled");
        t->ready = true;
    }
    counter.ok = true;
    return stream;
}

tls::Options hopTLS(const Endpoint& hop, const std::optional<std::string>& roots) {
    tls::Options options;
    if (!hop.ServerName.empty()) {
        options.serverName = hop.ServerName;
    } else {
        options.ipAddress = hop.Host;  // no name indication; the certificate must carry the address
    }
    options.alpn = {"http/1.1"};
    options.rootsPem = roots;
    return options;
}

Result<net::ConnPtr> Gateway::connectEndpoint(const ScopePtr& scope, net::ConnPtr stream, const destination& dst,
                                              const Endpoint& endpoint, const std::optional<std::string>& roots) {
    if (endpoint.Type == "socks5") {
        if (auto r = socksConnect(*stream, dst, endpoint); !r) return fail(r.error());
        return stream;
    }
    if (endpoint.Type == "https") {
        auto session = tls::client(scope, std::move(stream), hopTLS(endpoint, roots));
        if (!session) return fail("HTTPS proxy TLS handshake or certificate verification failed");
        stream = std::move(*session);
    }
    return httpConnect(std::move(stream), dst.text(), endpoint);
}

void Gateway::waitIdle() {
    if (loop_) loop_->waitSessions(std::nullopt);
}

bool Gateway::waitIdleFor(Clock::duration timeout) { return !loop_ || loop_->waitSessions(Clock::now() + timeout); }

}  // namespace vantor::gateway
