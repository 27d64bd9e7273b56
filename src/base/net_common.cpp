// The portable parts of the network layer.
#include "base/net.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vantor::net {

Result<void> readFull(Conn& conn, std::span<char> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = conn.read(buf.subspan(got));
        if (!n) {
            if (n.error().is(ErrorKind::eof) && got > 0) return fail("unexpected EOF", ErrorKind::eof);
            return fail(n.error());
        }
        got += *n;
    }
    return {};
}

CancelHook abortOnCancel(const ScopePtr& scope, Conn& conn) {
    if (!scope) return CancelHook();
    return scope->onCancel([&conn] { conn.abort(); });
}

Result<std::size_t> BufferedConn::read(std::span<char> buf) {
    if (offset_ < pending_.size()) {
        if (buf.empty()) return std::size_t{0};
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

namespace detail {

Result<std::pair<std::string, int>> splitDialAddress(std::string_view address) {
    std::string_view host;
    std::string_view port;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        host = address.substr(1, close - 1);
        auto rest = address.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return fail("missing port in address");
        port = rest.substr(1);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port in address");
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
        port = address.substr(colon + 1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
    int value = -1;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535 ||
        port.front() == '+' || port.front() == '-')
        return fail("invalid port");
    return std::pair<std::string, int>(std::string(host), value);
}

std::string joinHostPort(std::string_view host, int port) {
    std::string out;
    bool v6 = host.find(':') != std::string_view::npos;
    if (v6) out += '[';
    out += host;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace detail
}  // namespace vantor::net
