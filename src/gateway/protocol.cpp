/*
 * Speaks the client side of the SOCKS5 and HTTP CONNECT handshakes on a stream that is already
 * connected to a proxy, and converts destinations between text and SOCKS5 bytes. parseDestination
 * checks "host:port" text, destination::bytes encodes it for socksConnect, and readDestination
 * decodes the same layout from a peer. socksConnect leaves the caller's stream in place, while
 * httpConnect takes the stream over and returns a wrapped one, because its buffered reader may
 * have read past the response head.
 */
#include "gateway/protocol.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"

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

Result<void> socksConnect(net::Conn& stream, const destination& dst, const Endpoint& endpoint) {
    const bool auth = !endpoint.Username.empty();
    const char method = auth ? '\x02' : '\x00';
    // Offers exactly one method, so the proxy can only accept that one or refuse; a proxy that
    // wants no login is not tried without one when a username is set.
    const char greeting[] = {'\x05', '\x01', method};
    if (!stream.write(std::span<const char>(greeting, 3))) return fail("cannot write SOCKS5 greeting");

    char reply[2];
    if (!net::readFull(stream, reply)) return fail("cannot read SOCKS5 greeting");
    if (reply[0] != '\x05' || reply[1] != method) return fail("SOCKS5 authentication method rejected");

    if (auth) {
        // Validation keeps both below 256 bytes.
        std::string request;
        request += '\x01';
        request += static_cast<char>(endpoint.Username.size());
        request += endpoint.Username;
        request += static_cast<char>(endpoint.Password.size());
        request += endpoint.Password;
        auto written = stream.write(request);
        // Wipes the password from this buffer before the write result is looked at, so a failed
        // write clears it too.
        std::fill(request.begin(), request.end(), '\0');
        if (!written) return fail("cannot write SOCKS5 authentication");
        char status[2];
        if (!net::readFull(stream, status) || status[0] != '\x01' || status[1] != '\x00') {
            return fail("SOCKS5 authentication failed");
        }
    }

    // The length is given because the third byte is NUL and would end a C string early.
    std::string request("\x05\x01\x00", 3);
    request += dst.bytes();
    if (!stream.write(request)) return fail("cannot write SOCKS5 connection request");

    char head[4];
    if (!net::readFull(stream, head)) return fail("cannot read SOCKS5 connection response");
    if (head[0] != '\x05' || head[2] != '\x00') return fail("invalid SOCKS5 connection response");
    if (head[1] != '\x00') {
        return fail("SOCKS5 connection rejected (code " + std::to_string(static_cast<unsigned char>(head[1])) + ")");
    }
    exactReader read = [&](std::span<char> buf) { return net::readFull(stream, buf); };
    // The bound address is not used, but it must be read to its last byte: whatever remained would
    // appear as the first data of the tunnel.
    if (!readDestination(read, static_cast<std::uint8_t>(head[3]))) return fail("invalid SOCKS5 bound address");
    return {};
}

Result<std::string> readHTTPHeader(net::BufReader& reader, std::size_t limit) {
    std::string head;
    head.reserve(1024);
    for (;;) {
        bool full = false;
        auto piece = reader.readSlice('\n', &full);
        if (!piece) return fail(piece.error());
        head += *piece;
        // Checked before the end test, so a complete head over the limit is refused too; one of
        // exactly limit bytes passes.
        if (head.size() > limit) return fail("HTTP header is too large");
        // Tests the collected head rather than the last piece, because the blank line's ending
        // spans two pieces. Bare newlines are accepted as well.
        if (head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) return head;
    }
}

namespace {

// Counting "\r" as space makes "HTTP/1.1 200\r" yield "200" when no reason phrase follows.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<net::ConnPtr> httpConnect(net::ConnPtr stream, const std::string& target, const Endpoint& endpoint) {
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!endpoint.Username.empty()) {
        std::string credentials = endpoint.Username + ":" + endpoint.Password;
        request += "Proxy-Authorization: Basic " + base64Encode(credentials) + "\r\n";
        std::fill(credentials.begin(), credentials.end(), '\0');
    }
    request += "\r\n";
    auto written = stream->write(request);
    // The request holds the credentials in Base64, which is readable by anyone, so it is wiped
    // like the plain text, also after a failed write.
    std::fill(request.begin(), request.end(), '\0');
    if (!written) return fail("cannot write HTTP relay request");

    net::BufReader reader(*stream, 4096);
    auto head = readHTTPHeader(reader, 32768);
    if (!head) return fail("cannot read HTTP relay response header");

    std::string_view line(*head);
    line = line.substr(0, line.find('\n'));
    std::string_view fields[2];
    std::size_t count = 0;
    // Stops after the version and the status; the reason phrase is ignored.
    for (std::size_t i = 0; i < line.size() && count < 2;) {
        while (i < line.size() && isSpace(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count < 2 || (fields[0] != "HTTP/1.0" && fields[0] != "HTTP/1.1")) return fail("invalid HTTP relay response");
    int status = 0;
    auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), status);
    // The number must fill the whole word, so "200x" is refused. Any status from 200 to 299 opens
    // the tunnel.
    if (ec != std::errc() || end != fields[1].data() + fields[1].size() || status < 200 || status > 299) {
        return fail("HTTP relay connection was rejected");
    }
    // Bytes read beyond the head already belong to the tunnel. They are handed to BufferedConn
    // with the stream; dropping them would lose the start of what the far side sent.
    std::string early(reader.pending());
    return std::make_unique<net::BufferedConn>(std::move(stream), std::move(early));
}

}  // namespace vantor::gateway
