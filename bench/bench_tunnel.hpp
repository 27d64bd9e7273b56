// Client side of the gateway benchmarks: a SOCKS5 (or HTTP CONNECT) tunnel through a
// proxy, and a one-byte echo through it. Every call has its own deadline so no client can hang a run.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"
#include "gateway/chain.hpp"
#include "gateway/protocol.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vantor::benchpeers {

inline constexpr auto kIoLimit = std::chrono::seconds(20);  // no single client call may hang the run

inline Result<net::ConnPtr> openTunnel(const std::string& proxy, const std::string& target, bool http = false) {
    gateway::Endpoint endpoint;
    endpoint.Type = http ? "http" : "socks5";
    auto conn = net::dialTCP(Scope::background(), proxy);
    if (!conn) return fail(conn.error().wrap("dial: "));
    (*conn)->setDeadline(Clock::now() + kIoLimit);
    auto dst = gateway::parseDestination(target);
    if (!dst) return fail(dst.error());
    if (http) return gateway::httpConnect(std::move(*conn), target, endpoint);
    if (auto r = gateway::socksConnect(**conn, *dst, endpoint); !r) return fail(r.error());
    return std::move(*conn);
}

// One byte there and back, within its own deadline.
inline Result<void> echo(net::Conn& c, char byte) {
    c.setDeadline(Clock::now() + kIoLimit);
    if (auto w = c.write(std::string_view(&byte, 1)); !w) return fail(w.error());
    char b[1];
    if (auto r = net::readFull(c, b); !r) return fail(r.error());
    c.setDeadline(std::nullopt);
    if (b[0] != byte) return fail("echo mismatch");
    return {};
}

}  // namespace vantor::benchpeers
