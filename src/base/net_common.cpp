// The portable parts of the network layer.
#include "base/net.hpp"

#include "base/ip.hpp"
#include "base/net_detail.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vantor::net {

// Holds the platform-independent control flow of the network layer: whole-buffer reads, a bounded
// drain, aborts tied to a scope, and reads served from held bytes before the inner connection.
// Dialling splits the address, resolves the host and tries the results in order until one
// connects; listening takes the first result for a literal address. Both call startSockets before
// any lookup and leave the socket work to the primitives in detail.
Result<void> readFull(Conn& conn, std::span<char> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = conn.read(buf.subspan(got));
        if (!n) {
            // An end after some bytes is a truncated message: 4 of 10 bytes, then EOF, gives
            // "unexpected EOF". With nothing read, the plain EOF passes through, so callers can
            // tell the two apart.
            if (n.error().is(ErrorKind::eof) && got > 0) return fail("unexpected EOF", ErrorKind::eof);
            return fail(n.error());
        }
        got += *n;
    }
    return {};
}

void drainAfterAnswer(Conn& conn, Clock::duration wait, std::size_t maxBytes) {
    if (!conn.closeWrite()) return;
    conn.setReadDeadline(Clock::now() + wait);
    char sink[4096];
    // The total is checked before each read, so it can overshoot: with maxBytes 5000, a first read
    // of 4096 still allows another of up to 4096.
    for (std::size_t total = 0; total < maxBytes;) {
        auto n = conn.read(sink);
        if (!n) break;
        total += *n;
    }
}

CancelHook abortOnCancel(const ScopePtr& scope, Conn& conn) {
    if (!scope) return CancelHook();
    // The hook keeps a reference, so conn must outlive it.
    return scope->onCancel([&conn] { conn.abort(); });
}

Result<std::size_t> BufferedConn::read(std::span<char> buf) {
    if (offset_ < pending_.size()) {
        if (buf.empty()) return std::size_t{0};
        // May return less than asked: 10 held bytes for a 16-byte buffer give 10, without waiting
        // on the inner connection for the rest.
        std::size_t n = std::min(buf.size(), pending_.size() - offset_);
        std::memcpy(buf.data(), pending_.data() + offset_, n);
        offset_ += n;
        if (offset_ == pending_.size()) {
            // Drop the buffer once it is drained; tunnels live long.
            std::string().swap(pending_);
            offset_ = 0;
        }
        return n;
    }
    return inner_->read(buf);
}

Result<ConnPtr> dialTCP(const ScopePtr& scopeIn, std::string_view address) {
    const ScopePtr scope = scopeIn ? scopeIn : Scope::background();
    if (auto e = scope->err()) return fail(*e);
    const std::string prefix = "dial tcp " + std::string(address) + ": ";
    if (auto e = detail::startSockets()) return fail(e->wrap(prefix));
    auto hp = detail::splitDialAddress(address);
    if (!hp) return fail(hp.error().wrap("dial tcp: "));
    if (hp->first.empty()) return fail(prefix + "missing host");
    auto addresses = detail::lookup(hp->first, hp->second, false);
    if (!addresses) return fail(addresses.error().wrap("dial tcp: lookup " + hp->first + ": "));
    if (auto e = scope->err()) return fail(*e);
    std::optional<Error> first;
    for (const auto& to : *addresses) {
        auto conn = detail::connectOne(scope, to);
        if (conn) return conn;
        // A scope that ended during the attempt stops the loop; its error replaces the attempt's,
        // and the remaining addresses are not tried.
        if (auto e = scope->err()) return fail(*e);
        // The first address's failure is the one reported if all fail.
        if (!first) first = conn.error();
    }
    return fail(first.value_or(Error(prefix + "no suitable address")));
}

Result<ListenerPtr> listenTCP(std::string_view address, int backlog) {
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    if (auto e = detail::startSockets()) return fail(e->wrap(prefix));
    // Only IP literals, in their strict form.
    auto ap = ip::parseAddrPort(address);
    if (!ap) return fail(ap.error().wrap(prefix));
    const std::string host = ap->addr.toString();
    auto at = detail::lookup(host, ap->port, true);
    if (!at) return fail(at.error().wrap(prefix + "listen tcp: lookup " + host + ": "));
    if (at->empty()) return fail(prefix + "no suitable address");
    return detail::listenOn(at->front(), backlog, prefix);
}

namespace detail {

int portOf(const std::string& hostPort) {
    auto colon = hostPort.rfind(':');
    // Searching from the right skips the colons inside an IPv6 host: "[::1]:80" gives 80.
    return colon == std::string::npos ? 0 : std::atoi(hostPort.c_str() + colon + 1);
}

std::string ConnErrors::prefix(const char* op) const {
    std::string p = op;
    p += " tcp ";
    if (!local_.empty() && !remote_.empty()) p += local_ + "->" + remote_ + ": ";
    else if (!remote_.empty()) p += remote_ + ": ";
    else if (!local_.empty()) p += local_ + ": ";
    return p;
}

Result<std::pair<std::string, int>> splitDialAddress(std::string_view address) {
    auto hp = ip::splitHostPort(address);
    if (!hp) return fail(hp.error());
    auto port = ip::parsePort(hp->second);  // no service names
    if (!port) return fail("invalid port \"" + hp->second + "\"");
    return std::pair<std::string, int>(std::move(hp->first), *port);
}

}  // namespace detail
}  // namespace vantor::net
