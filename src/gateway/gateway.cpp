#include "gateway/gateway.hpp"

#include "base/ip.hpp"
#include "base/tls.hpp"
#include "gateway/loop.hpp"
#include "gateway/owner.hpp"

#include <vector>

namespace vantor::gateway {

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
    return loop_->dial(scope, network, address, probe, client);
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

void Gateway::waitIdle() {
    if (loop_) loop_->waitSessions(std::nullopt);
}

bool Gateway::waitIdleFor(Clock::duration timeout) { return !loop_ || loop_->waitSessions(Clock::now() + timeout); }

}  // namespace vantor::gateway
