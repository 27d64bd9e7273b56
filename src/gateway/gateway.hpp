// The local mixed (SOCKS5 + HTTP) proxy: its state, client lock and the chain dialer.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"
#include "base/tls.hpp"
#include "gateway/chain.hpp"
#include "gateway/protocol.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vantor::platform {
class userSystem;
}

namespace vantor::gateway {

struct Status {
    bool Enabled = false;
    bool ClientsAllowed = false;
    std::int64_t Active = 0;
    std::uint64_t Completed = 0;
    std::uint64_t Failed = 0;
    std::uint64_t Refused = 0;  // clients whose process runs as another user

    template <class V>
    void fields(V& v) {
        v("enabled", Enabled);
        v("clientsAllowed", ClientsAllowed);
        v("active", Active);
        v("completed", Completed);
        v("failed", Failed);
        v("refused", Refused);
    }
    friend bool operator==(const Status&, const Status&) = default;
};

class Gateway;
class loopServer;
class trackedConn;
class ownerCheck;

// A client connection the gateway serves, as its lock sees it.
class clientRecord {
public:
    // Lock held: ends the connection in a reset (nothing queued reaches the client any
    // more). Must not block.
    virtual void reset() = 0;

protected:
    virtual ~clientRecord() = default;
};

// An upstream connection in the gateway's tunnel set, from its TCP connection until it is
// closed. The flags are guarded by the gateway's lock.
class tunnelRecord {
public:
    explicit tunnelRecord(bool isProbe) : probe(isProbe) {}
    bool closed = false;
    bool ready = false;
    const bool probe;

protected:
    virtual ~tunnelRecord() = default;

private:
    friend class Gateway;
    // Lock held: aborts the connection's I/O. Must not block.
    virtual void shut() = 0;
};

// Where start-up puts the gateway unless told otherwise.
inline constexpr std::string_view defaultAddress = "127.0.0.1:18789";

// Limits that tests may shorten.
struct Limits {
    std::chrono::milliseconds handshake{15000};  // upstream dial + handshakes, and a client's proxy handshake
};

class Gateway : public std::enable_shared_from_this<Gateway> {
    struct Private {};

public:
    Gateway(Private, std::string address, std::uint16_t port, Limits limits);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens on "127.0.0.1:<port>" (":0" alone means a free port) and starts accepting.
    // users tells who is logged on and whose process a client is (the system's unless given).
    static Result<std::shared_ptr<Gateway>> New(std::string_view address, Limits limits = {},
                                                std::shared_ptr<platform::userSystem> users = nullptr);

    std::string Addr() const { return address_; }
    // The listening port (the real one when port 0 was requested).
    std::uint16_t Port() const { return port_; }

    // Installs a chain with client access open at once.
    Result<void> Configure(const Config& c);
    // Installs a chain with client access left locked.
    Result<void> ConfigureLocked(const Config& c);
    Result<void> SetClientAccess(bool allow);
    void Disable();
    Result<void> Close();
    gateway::Status Status() const;

    // A client dial through the chain, subject to the client lock.
    Result<net::ConnPtr> DialContext(const ScopePtr& scope, std::string_view network, std::string_view address);
    // A probe dial, allowed while client access is locked.
    Result<net::ConnPtr> ProbeDialContext(const ScopePtr& scope, std::string_view network, std::string_view address);

    // Trusted roots for "https" hops (PEM); without them the system's roots are used.
    void setTLSRoots(std::optional<std::string> pem);

    // Blocks until every client connection has ended (after Close, for orderly teardown).
    void waitIdle();
    // The same with a bound; true when every client connection has ended.
    bool waitIdleFor(Clock::duration timeout);

private:
    friend class loopServer;
    friend class session;
    friend class trackedConn;
    friend Result<net::ConnPtr> dialBlocking(const std::shared_ptr<Gateway>&, boost::asio::io_context&,
                                             const ScopePtr&, std::string_view, std::string_view, bool,
                                             const clientRecord*);
    friend struct gatewayTestAccess;

    Result<void> validate(const Config& c) const;
    Result<void> applyConfig(const Config& c, bool keepLocked);
    void setClientAccessLocked(bool allow);
    void stopLocked();
    // Lock held: the tunnel leaves the set (its I/O aborted unless the owner closes it
    // itself); one that was ready counts as completed.
    void closeTunnelLocked(tunnelRecord& t, bool abort = true);
    // After a lock or stop, once the lock is released: waits (bounded) until the event
    // loop has carried out the resets and closes it was handed.
    void settle();

    // What a dial works from, taken under the lock once the dial's refusals are passed:
    // the chain and the generations the dial started in.
    struct dialStart {
        Config chain;
        std::uint64_t epoch = 0;
        std::uint64_t clientEpoch = 0;
        ScopePtr epochCtx;
        ScopePtr clientCtx;
        std::optional<std::string> roots;
        bool probe = false;
    };
    Result<dialStart> startDial(bool probe, const clientRecord* client);
    // Lock held: nothing has ended the dial's right to its tunnel since it started.
    bool stillCurrentLocked(const dialStart& d) const;

    Result<net::ConnPtr> dialChain(const ScopePtr& scope, std::string_view network, std::string_view address,
                                   bool probe, const clientRecord* client);

    const std::string address_;
    const std::uint16_t port_;
    const Limits limits_;

    mutable std::mutex mu_;
    Config config_;
    bool enabled_ = false;
    bool clientsAllowed_ = false;
    std::uint64_t clientEpoch_ = 0;
    ScopePtr clientCtx_;
    bool closed_ = false;
    std::uint64_t epoch_ = 0;
    ScopePtr epochCtx_;
    std::set<clientRecord*> clients_;
    std::set<tunnelRecord*> tunnels_;
    std::uint64_t completed_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t refused_ = 0;
    std::optional<std::string> tlsRoots_;
    // Tests only: runs on the loop between a dial's connection to the first hop and its
    // registration in the tunnel set (without the lock).
    std::function<void()> dialConnected_;

    // While other users are logged on too, only this user's clients are taken on.
    std::unique_ptr<ownerCheck> owners_;

    // Accept, client handshakes, dials and tunnels. Declared last: it goes first, while
    // everything its connections still touch is there.
    std::unique_ptr<loopServer> loop_;
};

// The TLS session of an "https" hop: its server name, else its IP address; "http/1.1";
// the gateway's roots when it has them, else the system's.
tls::Options hopTLS(const Endpoint& hop, const std::optional<std::string>& roots);

// "HTTP/1.1 400 Bad Request" ... with a plain-text body; only 400 and 502 are used.
std::string httpError(int status);

}  // namespace vantor::gateway
