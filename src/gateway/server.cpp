// The mixed listener on the event loop: accept, the SOCKS5 and HTTP proxy sides, the
// chain dial for a client, and tunnels. Each client is one coroutine, so each protocol
// reads as the sequence it is; every wait is a completion on the loop's one thread.
#include "gateway/loop.hpp"
#include "gateway/stream.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "base/net_detail.hpp"
#include "base/url.hpp"
#include "gateway/gateway.hpp"
#include "gateway/owner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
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
constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kBufferLimit = 2 * kHeadLimit + 4096;
// A tunnel's buffer starts small (most tunnels are idle most of the time) and grows while
// reads fill it, up to the size bulk transfers want.
constexpr std::size_t kRelayFirst = 4096;
constexpr std::size_t kRelayMost = 64 * 1024;

}  // namespace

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

// The head for the destination: origin-form target, the client's Host and User-Agent,
// "Connection: close", the framing the client used, then the client's other fields.
std::string forwardedHead(http::request_parser<http::buffer_body>& parser, std::string_view requestURI,
                          std::string_view host) {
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

hopHandshake handshakeFor(const Endpoint& endpoint, const destination& dst) {
    if (endpoint.Type == "socks5") return hopHandshake::socks(dst, endpoint);
    return hopHandshake::http(dst.text(), endpoint);
}

}  // namespace

struct loopServer::state {
    explicit state(Gateway& gateway) : g(gateway) {}

    bool onLoop() const { return std::this_thread::get_id() == thread.get_id(); }

    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                // A handler's failure ends only what it served; the loop goes on.
            }
        }
    }

    task<> acceptLoop();
    void admit(tcpSocket s);
    void screenOwner(tcpSocket s);
    void take(tcpSocket s, std::optional<std::uint64_t> clientEpoch);

    Gateway& g;
    // Sockets and timers are touched on the loop's thread only (others post to it), so
    // their per-descriptor locks are left out.
    asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcpAcceptor acceptor{io};
    // Made beforehand: when accept fails for want of descriptors, so may anything new.
    loopTimer pause{io};
    std::thread thread;

    std::mutex mu;
    std::condition_variable idle;
    std::size_t sessions = 0;
};

// One accepted client, from its first byte to the end of its tunnel. Lives on the loop's
// thread; only reset() (under the gateway's lock) comes from elsewhere, and it posts.
class session final : public clientRecord, public std::enable_shared_from_this<session> {
public:
    session(loopServer::state& loop, tcpSocket client)
        : loop_(loop), g_(loop.g), client_(std::move(client)), upstream_(loop.io), up_(upstream_),
          deadline_(loop.io), tunnel_(*this) {
        error_code ec;
        client_.non_blocking(true, ec);
#ifdef _WIN32
        // Small handshake replies must not wait for acknowledgements. Linux passes the
        // listener's option on to every accepted socket; Windows has none to pass.
        client_.set_option(tcp::no_delay(true), ec);
#endif
        std::lock_guard lock(loop_.mu);
        ++loop_.sessions;
    }

    ~session() {
        finish();
        std::lock_guard lock(loop_.mu);
        if (--loop_.sessions == 0) loop_.idle.notify_all();
    }

    session(const session&) = delete;
    session& operator=(const session&) = delete;

    task<> run(std::shared_ptr<session> self);

    void reset() override {
        asio::post(loop_.io, [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->resetNow();
        });
    }

private:
    using requestParser = http::request_parser<http::buffer_body>;

    // The upstream connection as the gateway's tunnel set holds it.
    class upstreamTunnel final : public tunnelRecord {
    public:
        explicit upstreamTunnel(session& s) : tunnelRecord(false), s_(s) {}

    private:
        void shut() override {
            asio::post(s_.loop_.io, [weak = s_.weak_from_this()] {
                if (auto s = weak.lock()) s->closeUpstream();
            });
        }
        session& s_;
    };

    // The client's end: a reset, so that nothing still queued reaches it.
    void resetNow() {
        error_code ec;
        client_.set_option(asio::socket_base::linger(true, 0), ec);
        client_.close(ec);
        upstream_.close(ec);
    }

    void closeUpstream() {
        error_code ec;
        upstream_.close(ec);
    }

    // A failed direction, a deadline: both ends close (in order, not in a reset).
    void broken() {
        error_code ec;
        client_.close(ec);
        upstream_.close(ec);
    }

    // Closes both ends and leaves the gateway's sets.
    void finish() {
        broken();
        std::lock_guard lock(g_.mu_);
        g_.clients_.erase(this);
        if (tunnelOpen_) g_.closeTunnelLocked(tunnel_, false);
        tunnelOpen_ = false;
    }

    // An expiry already queued when the timer is stopped still runs: the generation tells
    // it that it came too late.
    void armDeadline(Clock::duration d) {
        deadline_.expires_after(d);
        deadline_.async_wait([weak = weak_from_this(), armed = ++deadlineArmed_](error_code ec) {
            auto s = weak.lock();
            if (ec || !s || s->deadlineArmed_ != armed) return;
            s->timedOut_ = true;
            s->broken();
        });
    }
    void stopDeadline() {
        ++deadlineArmed_;
        deadline_.cancel();
    }

    // One read from the client onto in_; false when the client failed or ended.
    task<bool> readMore() {
        const std::size_t old = in_.size();
        in_.resize(old + kReadSize);
        error_code ec;
        std::size_t n = co_await readSome(client_, asio::buffer(in_.data() + old, kReadSize), ec);
        in_.resize(old + n);
        co_return !ec && n > 0;
    }
    task<bool> need(std::size_t n) {
        while (in_.size() < n) {
            const bool more = co_await readMore();
            if (!more) co_return false;
        }
        co_return true;
    }
    task<bool> writeClient(std::string_view data) {
        error_code ec;
        co_await writeAll(client_, asio::buffer(data.data(), data.size()), ec);
        co_return !ec;
    }

    task<> socks();
    task<> socksReply(char code) {
        const char reply[10] = {'\x05', code, '\x00', '\x01', 0, 0, 0, 0, 0, 0};
        (void)co_await writeClient(std::string_view(reply, 10));
    }

    task<> httpProxy();
    bool parseHead(requestParser& parser);
    task<> connectTunnel(const http::request<http::buffer_body>& request);
    task<> forward(requestParser& parser);
    task<bool> relayBody(requestParser& parser);
    task<> relayResponse(std::string early);
    task<> respond(int status) {
        const std::string answer = httpError(status);
        (void)co_await writeClient(answer);
    }
    task<> respondAndDrain(int status);

    task<Result<std::string>> dialForClient(const std::string& target);
    task<std::optional<std::string>> dialForRequest(const std::optional<destination>& dst);
    task<Result<void>> connectHop(const Endpoint& hop, const destination& dst, std::string& early,
                                  const std::optional<std::string>& roots);
    task<Result<void>> runHop(hopHandshake& h, std::string& early);

    task<> relay(std::string clientEarly, std::string upstreamEarly);
    // One way of the tunnel: out is the client's bytes to the upstream.
    task<> pump(bool out, std::string early);

    loopServer::state& loop_;
    Gateway& g_;
    tcpSocket client_;
    tcpSocket upstream_;
    upstreamStream up_;  // upstream_ with the TLS sessions of "https" hops
    loopTimer deadline_;
    std::uint64_t deadlineArmed_ = 0;
    bool timedOut_ = false;        // the handshake deadline has passed
    bool wayBackRunning_ = false;  // the tunnel's way back, which then ends the session
    upstreamTunnel tunnel_;
    bool tunnelOpen_ = false;  // tunnel_ is in the gateway's set (under its lock)
    // Client bytes read and not yet used; bounded by the head limits.
    std::string in_;
    // Bytes of a plain request behind its head; bounded, so a chunk line or trailer that
    // never ends is refused instead of growing without limit.
    boost::beast::flat_buffer buffer_{kBufferLimit};
};

// self keeps the session alive for as long as the coroutine runs.
task<> session::run([[maybe_unused]] std::shared_ptr<session> self) {
    armDeadline(g_.limits_.handshake);
    const bool first = co_await need(1);
    if (first) {
        if (in_[0] == '\x05') {
            co_await socks();
        } else {
            co_await httpProxy();
        }
    }
    stopDeadline();
    if (!wayBackRunning_) finish();
}

task<> session::socks() {
    bool got = co_await need(2);
    if (!got || in_[1] == 0) co_return;
    const std::size_t methods = static_cast<unsigned char>(in_[1]);
    got = co_await need(2 + methods);
    if (!got) co_return;
    const bool noAuth = std::string_view(in_).substr(2, methods).find('\0') != std::string_view::npos;
    in_.erase(0, 2 + methods);
    if (!noAuth) {
        (void)co_await writeClient(std::string_view("\x05\xff", 2));
        co_return;
    }
    const bool chosen = co_await writeClient(std::string_view("\x05\x00", 2));
    if (!chosen) co_return;

    got = co_await need(4);
    char refusal = 0;
    std::size_t length = 0;  // of the whole request
    if (!got || in_[0] != '\x05' || in_[2] != '\x00') {
        refusal = '\x01';
    } else if (in_[1] != '\x01') {
        refusal = '\x07';
    } else {
        if (in_[3] == '\x01') {
            length = 4 + 4 + 2;
        } else if (in_[3] == '\x04') {
            length = 4 + 16 + 2;
        } else if (in_[3] == '\x03') {
            got = co_await need(5);
            if (got && in_[4] != '\0') length = 5 + static_cast<unsigned char>(in_[4]) + 2;
        }
        if (length != 0) got = co_await need(length);
        if (length == 0 || !got) refusal = '\x08';
    }
    if (refusal != 0) {
        co_await socksReply(refusal);
        co_return;
    }
    std::size_t at = 4;
    exactReader read = [&](std::span<char> buf) -> Result<void> {
        std::memcpy(buf.data(), in_.data() + at, buf.size());
        at += buf.size();
        return {};
    };
    auto dst = readDestination(read, static_cast<std::uint8_t>(in_[3]));
    if (!dst) {
        co_await socksReply('\x08');
        co_return;
    }
    in_.erase(0, length);

    auto upstream = co_await dialForClient(ip::joinHostPort(dst->host, dst->port));
    if (!upstream) {
        co_await socksReply('\x01');
        co_return;
    }
    co_await socksReply('\x00');
    stopDeadline();
    std::string early = std::move(in_);
    in_ = {};
    co_await relay(std::move(early), std::move(*upstream));
}

task<> session::httpProxy() {
    headScanner scanner(kHeadLimit);
    for (;;) {
        auto end = scanner.scan(in_);
        if (!end) {
            co_await respond(400);
            co_return;
        }
        if (*end) break;
        const bool more = co_await readMore();
        if (!more) {
            co_await respond(400);
            co_return;
        }
    }
    requestParser parser;
    if (!parseHead(parser)) {
        co_await respond(400);
    } else if (parser.get().method() == http::verb::connect) {
        co_await connectTunnel(parser.get());
    } else {
        co_await forward(parser);
    }
}

// Parses the head; the body and anything later keep coming from buffer_ (which takes all
// client bytes read so far) and then the connection. A head our scanner took but Beast
// would wait on (a "\r\n\n" end) is refused at once.
bool session::parseHead(requestParser& parser) {
    auto out = buffer_.prepare(in_.size());
    std::memcpy(out.data(), in_.data(), in_.size());
    buffer_.commit(in_.size());
    std::string().swap(in_);

    parser.header_limit(kHeadLimit + 1);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    error_code ec;
    std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_buffer) ec = {};  // body bytes already buffered; read later
    return !ec && parser.is_header_done();
}

// The dial for an HTTP request, answered with 400 when it names no destination and with
// 502 when the chain fails; the upstream's early bytes otherwise.
task<std::optional<std::string>> session::dialForRequest(const std::optional<destination>& dst) {
    if (!dst) {
        co_await respond(400);
        co_return std::nullopt;
    }
    auto upstream = co_await dialForClient(dst->text());
    if (!upstream) {
        co_await respond(502);
        co_return std::nullopt;
    }
    co_return std::move(*upstream);
}

task<> session::connectTunnel(const http::request<http::buffer_body>& request) {
    std::optional<destination> dst;
    if (auto parsed = parseDestination(std::string_view(request.target().data(), request.target().size()))) {
        dst = std::move(*parsed);
    }
    auto upstream = co_await dialForRequest(dst);
    if (!upstream) co_return;
    const bool established = co_await writeClient("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (!established) co_return;
    stopDeadline();
    auto early = buffer_.data();
    std::string pending(static_cast<const char*>(early.data()), early.size());
    buffer_ = boost::beast::flat_buffer(kBufferLimit);
    co_await relay(std::move(pending), std::move(*upstream));
}

task<> session::forward(requestParser& parser) {
    auto& request = parser.get();
    auto url = parseAbsoluteHTTP(std::string_view(request.target().data(), request.target().size()));
    std::optional<destination> dst;
    if (url) {
        if (auto parsed = parseDestination(url->destination)) dst = std::move(*parsed);
    }
    auto upstream = co_await dialForRequest(dst);
    if (!upstream) co_return;

    auto expect = request.find(http::field::expect);
    if (expect != request.end() &&
        equalFoldASCII(trim(std::string_view(expect->value().data(), expect->value().size())), "100-continue")) {
        (void)co_await writeClient("HTTP/1.1 100 Continue\r\n\r\n");
        request.erase(http::field::expect);
    }
    stripProxyHeaders(request);
    std::string out = forwardedHead(parser, url->requestURI, url->host);
    stopDeadline();
    error_code ec;
    co_await up_.write(asio::buffer(out), ec);
    if (ec) {
        co_await respond(502);
        co_return;
    }
    const bool sent = co_await relayBody(parser);
    if (!sent) co_return;
    co_await relayResponse(std::move(*upstream));
}

// The body, with the framing the client used; false when the exchange is over.
task<bool> session::relayBody(requestParser& parser) {
    auto& request = parser.get();
    const bool chunked = parser.chunked();
    std::vector<char> chunk(16 * 1024);
    std::string framed;
    error_code ec;
    while (!parser.is_done()) {
        request.body().data = chunk.data();
        request.body().size = chunk.size();
        co_await http::async_read(client_, buffer_, parser, awaitEc(ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            // Malformed or endless framing is answered; a client that broke off is not.
            if (ec == http::error::buffer_overflow ||
                (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)) {
                co_await respondAndDrain(400);
            }
            co_return false;
        }
        const std::size_t n = chunk.size() - request.body().size;
        if (n == 0) continue;
        if (chunked) {
            char size[24];
            const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
            framed.assign(size, static_cast<std::size_t>(len));
            framed.append(chunk.data(), n);
            framed += "\r\n";
            co_await up_.write(asio::buffer(framed), ec, false);
        } else {
            co_await up_.write(asio::buffer(chunk.data(), n), ec, false);
        }
        if (ec) {
            co_await respond(502);
            co_return false;
        }
    }
    if (chunked) {
        co_await up_.write(asio::buffer("0\r\n\r\n", 5), ec, false);
        if (ec) {
            co_await respond(502);
            co_return false;
        }
    }
    co_return true;
}

// The response is passed through unparsed until the upstream ends.
task<> session::relayResponse(std::string early) {
    if (!early.empty()) {
        const bool written = co_await writeClient(early);
        if (!written) co_return;
    }
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
        error_code ec;
        std::size_t n = co_await up_.read(asio::buffer(buf), ec);
        if (ec) break;
        const bool written = co_await writeClient(std::string_view(buf.data(), n));
        if (!written) break;
    }
}

// For a request whose rest stays unread: the answer must not be lost to a reset, so the
// sending side ends and the client's leftovers are read away for a moment.
task<> session::respondAndDrain(int status) {
    co_await respond(status);
    error_code ec;
    client_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return;
    armDeadline(std::chrono::milliseconds(500));
    std::vector<char> sink(kReadSize);
    for (std::size_t total = 0; total < 256 * 1024;) {
        std::size_t n = co_await client_.async_read_some(asio::buffer(sink), awaitEc(ec));
        if (ec) break;
        total += n;
    }
}

// The chain dial for this client, on the loop: the same checks, in the same order, as the
// blocking dial. The client's handshake deadline, which started earlier, bounds it (a lock
// or a stop resets the client, which closes the upstream too). The upstream ends up in
// upstream_; the bytes the last hop sent behind its reply are returned.
task<Result<std::string>> session::dialForClient(const std::string& target) {
    // Whatever ends the dial unsuccessfully counts once and drops the upstream.
    struct outcome {
        session& s;
        bool ok = false;
        ~outcome() {
            if (ok) return;
            s.closeUpstream();
            std::lock_guard lock(s.g_.mu_);
            ++s.g_.failed_;
            if (s.tunnelOpen_) s.g_.closeTunnelLocked(s.tunnel_, false);
            s.tunnelOpen_ = false;
        }
    } result{*this};

    auto dst = parseDestination(target);
    if (!dst) co_return fail(dst.error());
    auto start = g_.startDial(false, this);
    if (!start) co_return fail(start.error());
    const Config& chain = start->chain;

    const Endpoint& first = chain.Relay ? *chain.Relay : chain.Exit;
    error_code ec;
    const tcp::endpoint to(asio::ip::make_address(first.Host, ec), static_cast<std::uint16_t>(first.Port));
    // Non-blocking from the start: the connect then needs no mode switch of its own.
    if (!ec) upstream_.open(to.protocol(), ec);
    if (!ec) upstream_.non_blocking(true, ec);
    if (ec) co_return fail("cannot connect to upstream proxy");
    co_await upstream_.async_connect(to, awaitEc(ec));
    if (ec) co_return fail("cannot connect to upstream proxy");
    upstream_.set_option(tcp::no_delay(true), ec);

    {
        std::lock_guard lock(g_.mu_);
        if (!g_.stillCurrentLocked(*start)) co_return fail("proxy is disabled");
        tunnel_.closed = false;
        tunnel_.ready = false;
        g_.tunnels_.insert(&tunnel_);
        tunnelOpen_ = true;
    }

    std::string early;
    if (chain.Relay) {
        auto exitDst = parseDestination(chain.Exit.address());
        if (!exitDst) co_return fail(exitDst.error().wrap("relay handshake failed: "));
        auto r = co_await connectHop(*chain.Relay, *exitDst, early, start->roots);
        if (!r) co_return fail(r.error().wrap("relay handshake failed: "));
    }
    auto exitDone = co_await connectHop(chain.Exit, *dst, early, start->roots);
    if (!exitDone) co_return fail(exitDone.error().wrap("exit handshake failed: "));
    if (timedOut_) co_return fail("proxy handshake was cancelled or timed out");
    {
        std::lock_guard lock(g_.mu_);
        if (!g_.stillCurrentLocked(*start) || tunnel_.closed) co_return fail("proxy is disabled");
        tunnel_.ready = true;
    }
    result.ok = true;
    co_return early;
}

// One hop's handshake over what the upstream carries now: for "https" the TLS session
// first (its trust and name rules as the blocking dial's), then HTTP CONNECT inside it.
task<Result<void>> session::connectHop(const Endpoint& hop, const destination& dst, std::string& early,
                                       const std::optional<std::string>& roots) {
    if (hop.Type == "https") {
        auto engine = tls::engine(hopTLS(hop, roots));
        Result<void> secured = engine ? Result<void>{} : Result<void>(fail(engine.error()));
        if (engine) secured = co_await up_.startTLS(std::move(*engine), std::move(early));
        early.clear();
        if (!secured) co_return fail("HTTPS proxy TLS handshake or certificate verification failed");
    }
    auto handshake = handshakeFor(hop, dst);
    co_return co_await runHop(handshake, early);
}

task<Result<void>> session::runHop(hopHandshake& h, std::string& early) {
    char buf[kReadSize];
    while (!h.done()) {
        error_code ec;
        if (!h.output().empty()) {
            co_await up_.write(asio::buffer(h.output().data(), h.output().size()), ec);
            if (ec) co_return fail(h.writeFailed());
            h.sent();
            continue;
        }
        if (!early.empty()) {
            auto used = h.take(early);
            if (!used) co_return fail(used.error());
            early.erase(0, *used);
            continue;
        }
        std::size_t n = co_await up_.read(asio::buffer(buf, std::min(sizeof buf, h.wanted())), ec);
        if (ec) co_return fail(h.readFailed());
        auto used = h.take(std::string_view(buf, n));
        if (!used) co_return fail(used.error());
        early.assign(buf + *used, n - *used);
    }
    co_return Result<void>{};
}

task<> session::relay(std::string clientEarly, std::string upstreamEarly) {
    // The way back runs as a coroutine of its own and holds the session: whichever
    // direction ends last ends it.
    wayBackRunning_ = true;
    asio::co_spawn(loop_.io, pump(false, std::move(upstreamEarly)),
                   [self = shared_from_this()](std::exception_ptr) { self->wayBackRunning_ = false; });
    co_await pump(true, std::move(clientEarly));
}

// A clean end of the source half-closes the destination; a failure ends both directions.
// Writes go through the loop even when the socket would take them at once: under Wine a
// write taken at once let the client drain what was queued after a lock's reset.
task<> session::pump(bool out, std::string early) {
    error_code ec;
    if (!early.empty()) {
        if (out) {
            co_await up_.write(asio::buffer(early), ec, false);
        } else {
            co_await writeAll(client_, asio::buffer(early), ec, false);
        }
        if (ec) co_return broken();
    }
    std::string().swap(early);  // a tunnel lives long; what it held for its head goes
    std::size_t size = kRelayFirst;
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    // A stream that never pauses takes a few buffers at once, then its turn passes.
    for (int atOnce = 0;; atOnce = (atOnce + 1) % 4) {
        const auto into = asio::buffer(buf.get(), size);
        std::size_t n = 0;
        if (out) {
            n = co_await readSome(client_, into, ec, atOnce != 0);
        } else {
            n = co_await up_.read(into, ec, atOnce != 0);
        }
        if (ec) {
            if (ec != asio::error::eof) co_return broken();
            if (out) {
                co_await up_.closeWrite(ec);
            } else {
                client_.shutdown(asio::socket_base::shutdown_send, ec);
            }
            co_return;
        }
        const auto from = asio::buffer(buf.get(), n);
        if (out) {
            co_await up_.write(from, ec, false);
        } else {
            co_await writeAll(client_, from, ec, false);
        }
        if (ec) co_return broken();
        if (n == size && size < kRelayMost) {
            size = std::min(size * 4, kRelayMost);
            buf = std::make_unique_for_overwrite<char[]>(size);
        }
    }
}

task<> loopServer::state::acceptLoop() {
    for (int failures = 0;;) {
        tcpSocket s(io);
        error_code ec;
        co_await acceptor.async_accept(s, awaitEc(ec));
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or memory, or the client gave up: the gateway keeps its
            // word that it is open and tries again after a pause; waiting clients stay in
            // the backlog meanwhile.
            if (ec == asio::error::operation_aborted) co_return;
            pause.expires_after(net::detail::acceptBackoff(failures++));
            co_await pause.async_wait(awaitEc(ec));
            continue;
        }
        failures = 0;
        try {
            admit(std::move(s));
        } catch (...) {
            // Out of memory: this client goes (its socket with it), the loop stays.
        }
    }
}

void loopServer::state::admit(tcpSocket s) {
    if (g.owners_->on()) return screenOwner(std::move(s));
    take(std::move(s), std::nullopt);
}

// Another user is logged on: the client waits, off the loop, until its process is known to
// be this user's. A refused client goes as a locked gateway's does, and so does one whose
// gateway was locked (or reopened) meanwhile.
void loopServer::state::screenOwner(tcpSocket s) {
    std::uint64_t clientEpoch = 0;
    {
        std::lock_guard lock(g.mu_);
        if (g.closed_ || !g.enabled_ || !g.clientsAllowed_) return;
        clientEpoch = g.clientEpoch_;
    }
    error_code ec;
    const tcp::endpoint from = s.remote_endpoint(ec);
    if (ec || !from.address().is_v4()) return;
    const ip::AddrPort client{ip::Addr::v4(from.address().to_v4().to_bytes()), from.port()};
    // The answer comes once, on another thread; the socket moves on with it, so only the
    // loop ever closes it.
    auto held = std::make_shared<tcpSocket>(std::move(s));
    g.owners_->lookUp(client, [this, held = std::move(held), clientEpoch](ownerCheck::verdict v) mutable {
        asio::post(io, [this, held = std::move(held), clientEpoch, v] {
            if (v == ownerCheck::verdict::admit) return take(std::move(*held), clientEpoch);
            if (v == ownerCheck::verdict::refuse) {
                std::lock_guard lock(g.mu_);
                ++g.refused_;
            }
        });
    });
}

// clientEpoch: the client access the client came in under, when it had to wait.
void loopServer::state::take(tcpSocket s, std::optional<std::uint64_t> clientEpoch) {
    auto client = std::make_shared<session>(*this, std::move(s));
    bool admitted = false;
    {
        std::lock_guard lock(g.mu_);
        if (!g.closed_ && g.enabled_ && g.clientsAllowed_ && (!clientEpoch || *clientEpoch == g.clientEpoch_)) {
            g.clients_.insert(client.get());
            admitted = true;
        }
    }
    // Locked, disabled or closing: the session's end closes the socket, with no protocol
    // reply at all.
    if (!admitted) return;
    asio::co_spawn(io, client->run(client), [](std::exception_ptr) {});
}

Result<std::unique_ptr<loopServer>> loopServer::start(Gateway& g, net::Listener& listener) {
    try {
        auto s = std::make_unique<state>(g);
        const std::intptr_t handle = listener.release();
        if (handle == -1) return fail("cannot take the listening socket over");
        error_code ec;
        s->acceptor.assign(tcp::v4(), static_cast<tcpAcceptor::native_handle_type>(handle), ec);
        if (ec) return fail(ec.message());
        asio::co_spawn(s->io, s->acceptLoop(), [](std::exception_ptr) {});
        s->thread = std::thread([p = s.get()] { p->run(); });
        return std::unique_ptr<loopServer>(new loopServer(std::move(s)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

loopServer::loopServer(std::unique_ptr<state> s) : s_(std::move(s)) {}

loopServer::~loopServer() {
    s_->work.reset();
    s_->io.stop();
    if (s_->thread.joinable()) s_->thread.join();
}

void loopServer::closeListener() {
    asio::post(s_->io, [p = s_.get()] {
        error_code ec;
        p->acceptor.close(ec);
    });
}

void loopServer::settle(Clock::duration bound) {
    if (s_->onLoop()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    asio::post(s_->io, [done] { done->set_value(); });
    (void)ran.wait_for(bound);
}

bool loopServer::waitSessions(std::optional<Clock::time_point> until) {
    std::unique_lock lock(s_->mu);
    auto none = [&] { return s_->sessions == 0; };
    if (!until) {
        s_->idle.wait(lock, none);
        return true;
    }
    return s_->idle.wait_until(lock, *until, none);
}

}  // namespace vantor::gateway
