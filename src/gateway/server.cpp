// The mixed listener: accept loop, SOCKS5 and HTTP proxy service, tunnels.
#include "base/beast_stream.hpp"
#include "base/bufreader.hpp"
#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "base/net_detail.hpp"
#include "base/url.hpp"
#include "gateway/gateway.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace vantor::gateway {

namespace http = boost::beast::http;

std::string httpError(int status) {
    const char* reason = status == 502 ? "Bad Gateway" : "Bad Request";
    std::string body = std::string(reason) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;
constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kBufferLimit = 2 * kHeadLimit + 4096;

// One direction of a tunnel. A clean end of the source half-closes the destination; a
// failure ends both directions.
void copyOneWay(net::Conn& from, net::Conn& to, std::string_view early) {
    auto broken = [&] {
        from.abort();
        to.abort();
    };
    if (!early.empty() && !to.write(early)) return broken();
    char buf[kCopyBuffer];
    for (;;) {
        auto n = from.read(buf);
        if (!n) {
            if (n.error().is(ErrorKind::eof)) {
                (void)to.closeWrite();
                return;
            }
            return broken();
        }
        if (!to.write(std::span<const char>(buf, *n))) return broken();
    }
}

}  // namespace

void copyTunnel(net::TaskGroup& tasks, net::Conn& a, net::Conn& b, std::string_view aEarly) {
    // One thread waiting on both ends, where the platform allows it, saves a thread and
    // its wake-ups per tunnel.
    if (net::relayPair(a, b, aEarly)) return;
    // The way back runs on another thread of the group; one pointer keeps the closures
    // small enough to need no allocation of their own.
    struct wayBack {
        net::Conn& a;
        net::Conn& b;
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
    } back{a, b, {}, {}, false};
    const bool started = tasks.start([p = &back] { copyOneWay(p->b, p->a, {}); },
                                     [p = &back] {
                                         std::lock_guard lock(p->mu);
                                         p->ended = true;
                                         p->cv.notify_all();
                                     });
    if (!started) {
        a.abort();  // out of threads: end the tunnel rather than the process
        b.abort();
        return;
    }
    copyOneWay(a, b, aEarly);
    std::unique_lock lock(back.mu);
    back.cv.wait(lock, [&] { return back.ended; });
}

// Serving one accepted client. A friend of Gateway for the dial on the client's behalf.
class server {
public:
    server(Gateway& g, net::Conn& client) : g_(g), client_(client), reader_(client, 4096), buffer_(kBufferLimit) {}

    void run() {
        client_.setDeadline(Clock::now() + g_.limits_.handshake);
        auto first = reader_.peek();
        if (!first) return;
        if (*first == '\x05') {
            socks();
        } else {
            httpProxy();
        }
    }

private:
    Result<net::ConnPtr> dialForClient(const std::string& target) {
        return g_.dialChain(Scope::background(), "tcp", target, false, &client_);
    }

    void socksReply(char code) {
        const char reply[10] = {'\x05', code, '\x00', '\x01', 0, 0, 0, 0, 0, 0};
        (void)client_.write(std::span<const char>(reply, 10));
    }

    void socks() {
        char hello[2];
        if (!reader_.readFull(hello) || hello[0] != '\x05' || hello[1] == 0) return;
        std::string methods(static_cast<unsigned char>(hello[1]), '\0');
        if (!reader_.readFull(methods)) return;
        if (methods.find('\x00') == std::string::npos) {
            (void)client_.write(std::string("\x05\xff", 2));
            return;
        }
        if (!client_.write(std::string("\x05\x00", 2))) return;

        char head[4];
        if (!reader_.readFull(head) || head[0] != '\x05' || head[2] != '\x00') return socksReply('\x01');
        if (head[1] != '\x01') return socksReply('\x07');
        exactReader read = [&](std::span<char> buf) { return reader_.readFull(buf); };
        auto dst = readDestination(read, static_cast<std::uint8_t>(head[3]));
        if (!dst) return socksReply('\x08');

        auto upstream = dialForClient(ip::joinHostPort(dst->host, dst->port));
        if (!upstream) return socksReply('\x01');
        socksReply('\x00');
        client_.setDeadline(std::nullopt);
        copyTunnel(g_.tasks_, client_, **upstream, reader_.pending());
    }

    void respond(int status) { (void)client_.write(httpError(status)); }
    // For a request whose rest stays unread: the answer must not be lost to a reset.
    void respondAndDrain(int status) {
        respond(status);
        net::drainAfterAnswer(client_, std::chrono::milliseconds(500), 256 * 1024);
    }

    using requestParser = http::request_parser<http::buffer_body>;

    void httpProxy();
    bool parseHead(const std::string& head, requestParser& parser);
    void connectTunnel(const http::request<http::buffer_body>& request);
    void forward(requestParser& parser);
    void expectContinue(http::request<http::buffer_body>& request);
    static std::string forwardedHead(requestParser& parser, std::string_view requestURI, std::string_view host);
    bool relayBody(requestParser& parser, net::Conn& upstream);
    void relayResponse(net::Conn& upstream);

    Gateway& g_;
    net::Conn& client_;
    net::BufReader reader_;
    // Bytes of the request behind its head; bounded, so a chunk line or trailer that
    // never ends is refused instead of growing without limit.
    boost::beast::flat_buffer buffer_;
};

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An absolute-form "http" URL split into the parts forwarding needs.
struct absoluteURL {
    std::string host;         // as written, port included when given
    std::string destination;  // host:port with port 80 added when missing
    std::string requestURI;   // path and query in origin form
};

std::optional<absoluteURL> parseAbsoluteHTTP(std::string_view target) {
    auto parts = url::split(target);
    if (!parts || !equalFoldASCII(parts->scheme, "http")) return std::nullopt;
    auto authority = url::splitAuthority(parts->authority, {.hostRequired = true, .colonsOnlyInBrackets = true});
    if (!authority) return std::nullopt;
    absoluteURL u;
    u.host = std::string(parts->authority);
    u.destination = ip::joinHostPort(authority->host, authority->port.empty() ? "80" : authority->port);
    u.requestURI = url::requestTarget(parts->rest);
    return u;
}

// Hop-by-hop headers and those a client meant for this proxy do not travel on.
void stripProxyHeaders(http::fields& h) {
    std::vector<std::string> named;
    for (const auto& f : h) {
        if (f.name() != http::field::connection) continue;
        std::string_view value(f.value().data(), f.value().size());
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view name = trim(value.substr(0, comma));
            if (!name.empty()) named.emplace_back(name);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    for (const auto& name : named) h.erase(name);
    h.erase(http::field::proxy_authorization);
    h.erase(http::field::proxy_authenticate);
    h.erase("Proxy-Connection");
    h.erase(http::field::connection);
    h.erase(http::field::keep_alive);
}

}  // namespace

void server::httpProxy() {
    auto head = readHTTPHeader(reader_, kHeadLimit);
    if (!head) return respond(400);
    requestParser parser;
    if (!parseHead(*head, parser)) return respond(400);
    if (parser.get().method() == http::verb::connect) return connectTunnel(parser.get());
    forward(parser);
}

// Parses the head the reader collected; the body and anything later keep coming from
// the reader's bytes (moved into buffer_) and then the connection. A head our reader
// took but Beast would wait on (a "\r\n\n" end) is refused at once.
bool server::parseHead(const std::string& head, requestParser& parser) {
    std::string_view pending = reader_.pending();
    auto out = buffer_.prepare(head.size() + pending.size());
    std::memcpy(out.data(), head.data(), head.size());
    std::memcpy(static_cast<char*>(out.data()) + head.size(), pending.data(), pending.size());
    buffer_.commit(head.size() + pending.size());

    parser.header_limit(kHeadLimit + 1);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_buffer) ec = {};  // body bytes already buffered; read later
    return !ec && parser.is_header_done();
}

void server::connectTunnel(const http::request<http::buffer_body>& request) {
    auto dst = parseDestination(std::string_view(request.target().data(), request.target().size()));
    if (!dst) return respond(400);
    auto upstream = dialForClient(dst->text());
    if (!upstream) return respond(502);
    if (!client_.write("HTTP/1.1 200 Connection Established\r\n\r\n")) return;
    client_.setDeadline(std::nullopt);
    auto early = buffer_.data();
    copyTunnel(g_.tasks_, client_, **upstream, std::string_view(static_cast<const char*>(early.data()), early.size()));
}

void server::forward(requestParser& parser) {
    auto& request = parser.get();
    auto url = parseAbsoluteHTTP(std::string_view(request.target().data(), request.target().size()));
    if (!url) return respond(400);
    auto dst = parseDestination(url->destination);
    if (!dst) return respond(400);
    auto upstream = dialForClient(dst->text());
    if (!upstream) return respond(502);

    expectContinue(request);
    stripProxyHeaders(request);
    std::string out = forwardedHead(parser, url->requestURI, url->host);
    client_.setDeadline(std::nullopt);
    if (!(*upstream)->write(out)) return respond(502);
    if (!relayBody(parser, **upstream)) return;
    relayResponse(**upstream);
}

void server::expectContinue(http::request<http::buffer_body>& request) {
    auto expect = request.find(http::field::expect);
    if (expect == request.end()) return;
    if (!equalFoldASCII(trim(std::string_view(expect->value().data(), expect->value().size())), "100-continue")) return;
    (void)client_.write("HTTP/1.1 100 Continue\r\n\r\n");
    request.erase(http::field::expect);
}

// The head for the destination: origin-form target, the client's Host and User-Agent,
// "Connection: close", the framing the client used, then the client's other fields.
std::string server::forwardedHead(requestParser& parser, std::string_view requestURI, std::string_view host) {
    const auto& request = parser.get();
    std::string out;
    out.reserve(1024);
    out.append(request.method_string().data(), request.method_string().size());
    out += ' ';
    out += requestURI;
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    out += "\r\n";
    auto agent = request.find(http::field::user_agent);
    out += "User-Agent: ";
    if (agent == request.end()) {
        out += "Go-http-client/1.1";
    } else {
        out.append(agent->value().data(), agent->value().size());
    }
    out += "\r\nConnection: close\r\n";
    if (parser.chunked()) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (auto length = parser.content_length()) {
        out += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    for (const auto& field : request) {
        switch (field.name()) {
        case http::field::host:
        case http::field::user_agent:
        case http::field::content_length:
        case http::field::transfer_encoding:
        case http::field::trailer:
            continue;
        default:
            break;
        }
        out.append(field.name_string().data(), field.name_string().size());
        out += ": ";
        out.append(field.value().data(), field.value().size());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// The body, with the framing the client used; false when the exchange is over.
bool server::relayBody(requestParser& parser, net::Conn& upstream) {
    auto& request = parser.get();
    const bool chunked = parser.chunked();
    net::BeastStream stream(client_);
    boost::system::error_code ec;
    while (!parser.is_done()) {
        char chunk[16 * 1024];
        request.body().data = chunk;
        request.body().size = sizeof chunk;
        http::read(stream, buffer_, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            // Malformed or endless framing is answered; a client that broke off is not.
            if (ec == http::error::buffer_overflow ||
                (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)) {
                respondAndDrain(400);
            }
            return false;
        }
        std::size_t n = sizeof chunk - request.body().size;
        if (n == 0) continue;
        Result<void> w;
        if (chunked) {
            char size[24];
            int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
            w = upstream.write(std::string_view(size, static_cast<std::size_t>(len)));
            if (w) w = upstream.write(std::span<const char>(chunk, n));
            if (w) w = upstream.write("\r\n");
        } else {
            w = upstream.write(std::span<const char>(chunk, n));
        }
        if (!w) {
            respond(502);
            return false;
        }
    }
    if (chunked && !upstream.write("0\r\n\r\n")) {
        respond(502);
        return false;
    }
    return true;
}

// The response is passed through unparsed until the upstream ends.
void server::relayResponse(net::Conn& upstream) {
    char buf[kCopyBuffer];
    for (;;) {
        auto n = upstream.read(buf);
        if (!n || !client_.write(std::span<const char>(buf, *n))) break;
    }
}

void Gateway::acceptLoop(std::weak_ptr<Gateway> weak, std::shared_ptr<net::Listener> listener) {
    for (int failures = 0;;) {
        auto accepted = listener->accept();
        if (!accepted && accepted.error().is(ErrorKind::closed)) return;
        auto self = weak.lock();
        if (!self) {
            if (accepted) (*accepted)->close();
            return;
        }
        if (!accepted) {
            // Whatever else went wrong, the gateway keeps its word that it is open: try
            // again after a pause, until the listener is closed.
            self.reset();
            std::this_thread::sleep_for(net::detail::acceptBackoff(failures++));
            continue;
        }
        failures = 0;
        self->serveClient(std::move(*accepted));
    }
}

void Gateway::serveClient(net::ConnPtr accepted) {
    std::shared_ptr<net::Conn> conn(std::move(accepted));
    {
        std::unique_lock lock(mu_);
        if (closed_ || !enabled_ || !clientsAllowed_) {
            lock.unlock();
            conn->close();  // locked, disabled or closing: no protocol reply at all
            return;
        }
        clients_.insert(conn.get());
    }
    auto self = shared_from_this();
    tasks_.start([self, conn] { server(*self, *conn).run(); },
                 [self, conn] {
                     conn->close();
                     std::lock_guard lock(self->mu_);
                     self->clients_.erase(conn.get());
                 });
}

}  // namespace vantor::gateway
