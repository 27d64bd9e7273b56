#include "gateway/protocol.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vantor::gateway {

namespace {

bool validDomainByte(unsigned char c) {
    // Leaves printable ASCII without the space; control characters, DEL and non-ASCII bytes are
    // out.
    if (c < 33 || c > 126) return false;
    return std::string_view("/:\\@[]?#").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

Result<destination> parseDestination(std::string_view text) {
    auto split = ip::splitHostPort(text);
    if (!split || split->first.empty()) return fail("destination must include a host and port");
    auto port = ip::parsePort(split->second, false);
    if (!port) return fail("invalid destination port");
    destination d{split->first, *port};
    // IP literals return before the name rules, which would refuse the colons of an IPv6 address.
    if (ip::Addr::parse(d.host)) return d;
    if (d.host.size() >= 256) return fail("destination domain name is too long");
    for (unsigned char c : d.host) {
        if (!validDomainByte(c)) return fail("invalid destination domain name");
    }
    return d;
}

std::string destination::text() const { return ip::joinHostPort(host, port); }

std::string destination::bytes() const {
    std::string out;
    auto addr = ip::Addr::parse(host);
    if (addr && (addr->is4() || addr->is4in6())) {
        out += '\x01';
        for (auto b : addr->bytes4()) out += static_cast<char>(b);
    } else if (addr) {
        out += '\x04';
        for (auto b : addr->bytes16()) out += static_cast<char>(b);
    } else {
        // parseDestination keeps names below 256 bytes, so the length fits one byte.
        out += '\x03';
        out += static_cast<char>(host.size());
        out += host;
    }
    // High byte first: port 443 is 0x01BB and goes out as 01 BB.
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
    return out;
}

Result<destination> readDestination(const exactReader& read, std::uint8_t addressType) {
    // The address and the port behind it in one read where the address has a fixed size:
    // on a socket each read is a system call.
    destination d;
    // Room for the longest fixed form, an IPv6 address and its port; a name is read into d.host
    // instead.
    char b[16 + 2];
    const char* port = b;
    switch (addressType) {
    case 0x01: {
        if (auto r = read(std::span<char>(b, 4 + 2)); !r) return fail(r.error());
        std::array<std::uint8_t, 4> a{};
        for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(b[i]);
        d.host = ip::Addr::v4(a).toString();
        port = b + 4;
        break;
    }
    case 0x04: {
        if (auto r = read(std::span<char>(b, 16 + 2)); !r) return fail(r.error());
        std::array<std::uint8_t, 16> a{};
        for (int i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(b[i]);
        d.host = ip::Addr::v6(a).canonical();
        port = b + 16;
        break;
    }
    case 0x03: {
        char len = 0;
        if (auto r = read(std::span<char>(&len, 1)); !r || len == 0) return fail("invalid SOCKS5 address");
        // The cast matters where char is signed: a length of 200 would otherwise be negative. For
        // "example.com" the length is 11, so 13 bytes are read, the last two being the port.
        d.host.resize(static_cast<unsigned char>(len) + 2);
        if (auto r = read(d.host); !r) return fail(r.error());
        // The port moves to b, where the pointer already looks, before the name is cut to its real
        // length.
        std::memcpy(b, d.host.data() + d.host.size() - 2, 2);
        d.host.resize(d.host.size() - 2);
        break;
    }
    default:
        return fail("unsupported SOCKS5 address type");
    }
    // Without the unsigned casts, a byte of 0x80 or more could be sign-extended and spoil the sum;
    // 01 BB gives 256 + 187 = 443.
    d.port = static_cast<std::uint16_t>((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
    return d;
}

Result<std::size_t> headScanner::scan(std::string_view seen) {
    for (std::size_t i = scanned_; i < seen.size(); ++i) {
        if (seen[i] != '\n') continue;
        if (i + 1 > limit_) return fail("HTTP header is too large");
        if ((i >= 1 && seen[i - 1] == '\n') || (i >= 3 && seen.substr(i - 3, 4) == "\r\n\r\n")) {
            scanned_ = i + 1;
            return i + 1;
        }
    }
    scanned_ = seen.size();
    if (seen.size() > limit_) return fail("HTTP header is too large");
    return std::size_t{0};
}

Result<std::string> readHTTPHeader(net::BufReader& reader, std::size_t limit) {
    std::string head;
    head.reserve(1024);
    headScanner scanner(limit);
    for (;;) {
        bool full = false;
        auto piece = reader.readSlice('\n', &full);
        if (!piece) return fail(piece.error());
        head += *piece;
        // Pieces end at a line feed (or a full buffer), so a head's end is a piece's end.
        auto end = scanner.scan(head);
        if (!end) return fail(end.error());
        if (*end) return head;
    }
}

namespace {

// Counting "\r" as space makes "HTTP/1.1 200\r" yield "200" when no reason phrase follows.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The status line of a proxy's answer to CONNECT: a 2xx from HTTP/1.0 or 1.1.
Result<void> checkConnectResponse(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    std::string_view fields[2];
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size() && count < 2;) {
        while (i < line.size() && isSpace(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count < 2 || (fields[0] != "HTTP/1.0" && fields[0] != "HTTP/1.1")) return fail("invalid HTTP relay response");
    int status = 0;
    auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), status);
    if (ec != std::errc() || end != fields[1].data() + fields[1].size() || status < 200 || status > 299) {
        return fail("HTTP relay connection was rejected");
    }
    return {};
}

void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

constexpr std::size_t kRelayHeadLimit = 32768;
constexpr std::size_t kRelayReadSize = 4096;

}  // namespace

hopHandshake hopHandshake::socks(const destination& dst, const Endpoint& endpoint) {
    hopHandshake h;
    h.auth_ = !endpoint.Username.empty();
    h.method_ = h.auth_ ? '\x02' : '\x00';
    if (h.auth_) {
        // Validation keeps both below 256 bytes.
        h.authMessage_ += '\x01';
        h.authMessage_ += static_cast<char>(endpoint.Username.size());
        h.authMessage_ += endpoint.Username;
        h.authMessage_ += static_cast<char>(endpoint.Password.size());
        h.authMessage_ += endpoint.Password;
    }
    h.request_.assign("\x05\x01\x00", 3);
    h.request_ += dst.bytes();
    h.send(step::greeting, std::string{'\x05', '\x01', h.method_});
    return h;
}

hopHandshake hopHandshake::http(const std::string& target, const Endpoint& endpoint) {
    hopHandshake h;
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!endpoint.Username.empty()) {
        std::string credentials = endpoint.Username + ":" + endpoint.Password;
        request += "Proxy-Authorization: Basic " + base64Encode(credentials) + "\r\n";
        wipe(credentials);
    }
    request += "\r\n";
    h.head_.emplace(kRelayHeadLimit);
    h.send(step::httpHead, std::move(request));
    return h;
}

hopHandshake::~hopHandshake() {
    wipe(out_);
    wipe(authMessage_);
}

void hopHandshake::send(step next, std::string bytes) {
    wipe(out_);
    step_ = next;
    out_ = std::move(bytes);
    got_.clear();
}

void hopHandshake::sent() {
    if (out_.empty()) return;
    wipe(out_);
    switch (step_) {
    case step::greeting:
    case step::auth: need_ = 2; break;
    case step::request:
        step_ = step::reply;
        need_ = 4;
        break;
    default: break;
    }
}

Error hopHandshake::writeFailed() const {
    switch (step_) {
    case step::greeting: return Error("cannot write SOCKS5 greeting");
    case step::auth: return Error("cannot write SOCKS5 authentication");
    case step::httpHead: return Error("cannot write HTTP relay request");
    default: return Error("cannot write SOCKS5 connection request");
    }
}

Error hopHandshake::readFailed() const {
    switch (step_) {
    case step::greeting: return Error("cannot read SOCKS5 greeting");
    case step::auth: return Error("SOCKS5 authentication failed");
    case step::reply: return Error("cannot read SOCKS5 connection response");
    case step::bound: return Error("invalid SOCKS5 bound address");
    default: return Error("cannot read HTTP relay response header");
    }
}

std::size_t hopHandshake::wanted() const {
    if (!out_.empty() || done()) return 0;
    if (step_ == step::httpHead) return kRelayReadSize;
    return need_ - got_.size();
}

Result<std::size_t> hopHandshake::take(std::string_view in) {
    if (!out_.empty() || done()) return std::size_t{0};
    if (step_ == step::httpHead) {
        got_ += in;
        auto end = head_->scan(got_);
        if (!end) return fail("cannot read HTTP relay response header");
        if (*end == 0) return in.size();
        const std::size_t unused = got_.size() - *end;
        got_.resize(*end);
        if (auto r = checkConnectResponse(got_); !r) return fail(r.error());
        step_ = step::done;
        got_.clear();
        return in.size() - unused;
    }
    const std::size_t n = std::min(in.size(), need_ - got_.size());
    got_.append(in.data(), n);
    if (got_.size() == need_) {
        if (auto r = replyComplete(); !r) return fail(r.error());
    }
    return n;
}

// One SOCKS5 reply step has all its bytes.
Result<void> hopHandshake::replyComplete() {
    switch (step_) {
    case step::greeting:
        if (got_[0] != '\x05' || got_[1] != method_) return fail("SOCKS5 authentication method rejected");
        if (auth_) {
            send(step::auth, std::move(authMessage_));
            authMessage_.clear();
        } else {
            send(step::request, std::move(request_));
        }
        return {};
    case step::auth:
        if (got_[0] != '\x01' || got_[1] != '\x00') return fail("SOCKS5 authentication failed");
        send(step::request, std::move(request_));
        return {};
    case step::reply:
        if (got_[0] != '\x05' || got_[2] != '\x00') return fail("invalid SOCKS5 connection response");
        if (got_[1] != '\x00') {
            return fail("SOCKS5 connection rejected (code " + std::to_string(static_cast<unsigned char>(got_[1])) + ")");
        }
        // The bound address is read to its end and otherwise ignored.
        step_ = step::bound;
        switch (got_[3]) {
        case '\x01': need_ = 4 + 4 + 2; break;
        case '\x04': need_ = 4 + 16 + 2; break;
        case '\x03': need_ = 4 + 1; break;  // the name's length first
        default: return fail("invalid SOCKS5 bound address");
        }
        return {};
    case step::bound:
        if (got_[3] == '\x03' && need_ == 4 + 1) {
            if (got_[4] == '\0') return fail("invalid SOCKS5 bound address");
            need_ += static_cast<unsigned char>(got_[4]) + 2u;
            return {};
        }
        step_ = step::done;
        got_.clear();
        return {};
    default: return {};
    }
}

Result<std::string> runHandshake(net::Conn& stream, hopHandshake& handshake) {
    char buf[kRelayReadSize];
    while (!handshake.done()) {
        if (!handshake.output().empty()) {
            if (!stream.write(handshake.output())) return fail(handshake.writeFailed());
            handshake.sent();
            continue;
        }
        auto n = stream.read(std::span<char>(buf, std::min(sizeof buf, handshake.wanted())));
        if (!n) return fail(handshake.readFailed());
        auto used = handshake.take(std::string_view(buf, *n));
        if (!used) return fail(used.error());
        if (handshake.done()) return std::string(buf + *used, *n - *used);
    }
    return std::string();
}

Result<void> socksConnect(net::Conn& stream, const destination& dst, const Endpoint& endpoint) {
    auto handshake = hopHandshake::socks(dst, endpoint);
    if (auto r = runHandshake(stream, handshake); !r) return fail(r.error());
    return {};
}

Result<net::ConnPtr> httpConnect(net::ConnPtr stream, const std::string& target, const Endpoint& endpoint) {
    auto handshake = hopHandshake::http(target, endpoint);
    auto early = runHandshake(*stream, handshake);
    if (!early) return fail(early.error());
    return std::make_unique<net::BufferedConn>(std::move(stream), std::move(*early));
}

}  // namespace vantor::gateway
