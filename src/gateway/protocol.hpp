// Upstream proxy protocols: destinations, the SOCKS5 address codec, the client sides of
// SOCKS5 and HTTP CONNECT (one I/O-free handshake that the event loop's dial drives; the
// blocking drivers below run it over a plain stream), and HTTP head reading.
#pragma once

#include "base/bufreader.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "gateway/chain.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantor::gateway {

// Where a hop must connect: an IP literal or a domain name, kept exactly as given.
struct destination {
    std::string host;
    std::uint16_t port = 0;

    // The SOCKS5 address field (type, address) followed by the port.
    std::string bytes() const;
    // host:port with a bracketed IPv6 host.
    std::string text() const;
};

Result<destination> parseDestination(std::string_view text);

// Reads exactly buf.size() bytes or fails with the reader's error.
using exactReader = std::function<Result<void>(std::span<char> buf)>;

// Reads a SOCKS5 address of the given type and the port behind it.
Result<destination> readDestination(const exactReader& read, std::uint8_t addressType);

// Finds where an HTTP head ends: the first line feed that closes a blank line ("\r\n\r\n"
// or "\n\n" behind the head so far). Fed the same growing bytes each time, it looks at each
// byte once.
class headScanner {
public:
    explicit headScanner(std::size_t limit) : limit_(limit) {}
    // The head's length once it is complete, 0 while more bytes are needed; "HTTP header
    // is too large" once more than limit bytes hold no end (exactly limit is allowed).
    Result<std::size_t> scan(std::string_view seen);

private:
    std::size_t limit_;
    std::size_t scanned_ = 0;
};

// One hop's handshake as bytes to send and replies to take, with no I/O of its own. A
// driver sends output() until it is empty, then reads at most wanted() bytes and hands
// them to take(), until done(); bytes past the reply that take() did not use belong to
// the stream behind the hop.
class hopHandshake {
public:
    // The client side of a SOCKS5 CONNECT (no authentication or user/password).
    static hopHandshake socks(const destination& dst, const Endpoint& endpoint);
    // An HTTP CONNECT to target ("host:port"), with Basic credentials when the hop has a user.
    static hopHandshake http(const std::string& target, const Endpoint& endpoint);

    hopHandshake(hopHandshake&&) noexcept = default;
    hopHandshake& operator=(hopHandshake&&) noexcept = default;
    ~hopHandshake();  // credentials do not outlive the handshake

    std::string_view output() const { return out_; }
    // The output was written in full.
    void sent();
    // The output could not be written: the error to report.
    Error writeFailed() const;

    // The most bytes to read now. A SOCKS5 hop asks for exactly what its reply still
    // lacks, never more: its reply is followed by the next hop's bytes.
    std::size_t wanted() const;
    // Takes reply bytes; how many were used, or the handshake's failure.
    Result<std::size_t> take(std::string_view in);
    // The stream failed or ended before the reply was complete: the error to report.
    Error readFailed() const;
    bool done() const { return step_ == step::done; }

private:
    enum class step { greeting, auth, request, reply, bound, httpHead, done };
    hopHandshake() = default;
    void send(step next, std::string bytes);
    Result<void> replyComplete();

    step step_ = step::greeting;
    bool auth_ = false;
    char method_ = 0;
    std::string out_;          // still to be sent; a step never sends nothing
    std::string authMessage_;  // sent after the greeting when the hop wants credentials
    std::string request_;
    std::string got_;          // the reply so far
    std::size_t need_ = 0;     // bytes of the current SOCKS5 reply step
    std::optional<headScanner> head_;
};

// Runs a handshake over a blocking stream; the bytes read past the reply.
Result<std::string> runHandshake(net::Conn& stream, hopHandshake& handshake);

// The client side of a SOCKS5 CONNECT (no authentication or user/password).
Result<void> socksConnect(net::Conn& stream, const destination& dst, const Endpoint& endpoint);

// An HTTP CONNECT to target ("host:port"); the returned stream keeps any bytes the
// proxy sent right behind its response head.
Result<net::ConnPtr> httpConnect(net::ConnPtr stream, const std::string& target, const Endpoint& endpoint);

// Reads an HTTP head up to and including its blank line; more than limit bytes fail.
Result<std::string> readHTTPHeader(net::BufReader& reader, std::size_t limit);

}  // namespace vantor::gateway
