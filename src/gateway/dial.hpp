// The chain dial, on the event loop: the one way the gateway reaches relay -> exit, for a
// client session and, through a blocking stream, for the exit probe and DialContext.
#pragma once

#include "gateway/gateway.hpp"
#include "gateway/stream.hpp"

#include <memory>
#include <string>

namespace vantor::gateway {

// One connection through the chain. From its TCP connection to the first hop until it is
// released it is in the gateway's tunnel set. Loop thread only, but for cutLater() and the
// gateway's shut().
class trackedConn final : public tunnelRecord, public std::enable_shared_from_this<trackedConn> {
public:
    trackedConn(Gateway& g, asio::io_context& io, bool isProbe);

    // The whole dial: the gateway's refusals, the first hop's connection, the registration,
    // each hop's handshake and the re-checks. Every unsuccessful end counts once as failed
    // and drops the connection. client: the accepted connection the dial is for, if any.
    // Yields the bytes the last hop sent behind its reply.
    task<Result<std::string>> dial(std::string network, std::string target, const clientRecord* client);

    upstreamStream& stream() { return stream_; }
    tcpSocket& socket() { return socket_; }
    // Ends the connection where it stands; a dial still running then fails.
    void cut();
    // cut() from any thread (it runs on the loop).
    void cutLater();
    // Closes the connection and leaves the tunnel set; a ready one counts as completed.
    void release();
    // The same, with the gateway's lock held and the connection already closed.
    void leaveLocked();

private:
    void shut() override { cutLater(); }
    task<Result<void>> connectHop(const Endpoint& hop, const destination& dst, std::string& early,
                                  const std::optional<std::string>& roots);
    task<Result<void>> runHop(hopHandshake& h, std::string& early);

    Gateway& g_;
    tcpSocket socket_;
    upstreamStream stream_;  // socket_ with the TLS sessions of "https" hops
    bool registered_ = false;  // in the gateway's tunnel set (under its lock)
    bool cut_ = false;
};

// A dial made off the loop: started there, waited for here under the scope (bounded by the
// handshake limit), and handed back as a blocking stream whose calls run on the loop.
Result<net::ConnPtr> dialBlocking(const std::shared_ptr<Gateway>& g, asio::io_context& io, const ScopePtr& scope,
                                  std::string_view network, std::string_view address, bool probe,
                                  const clientRecord* client);

}  // namespace vantor::gateway
