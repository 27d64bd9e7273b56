// Upstream proxy protocols: destinations, the SOCKS5 address codec, the client sides of
// SOCKS5 and HTTP CONNECT, and HTTP head reading.
#pragma once

#include "base/bufreader.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "gateway/chain.hpp"

#include <cstdint>
#include <functional>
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

// The client side of a SOCKS5 CONNECT (no authentication or user/password).
Result<void> socksConnect(net::Conn& stream, const destination& dst, const Endpoint& endpoint);

// An HTTP CONNECT to target ("host:port"); the returned stream keeps any bytes the
// proxy sent right behind its response head.
Result<net::ConnPtr> httpConnect(net::ConnPtr stream, const std::string& target, const Endpoint& endpoint);

// Reads an HTTP head up to and including its blank line; more than limit bytes fail.
Result<std::string> readHTTPHeader(net::BufReader& reader, std::size_t limit);

}  // namespace vantor::gateway
