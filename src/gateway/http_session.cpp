#include "gateway/session.hpp"

#include "base/encoding.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace vantor::gateway {

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

}  // namespace

std::string httpError(int status) {
    const char* reason = status == 502 ? "Bad Gateway" : "Bad Request";
    std::string body = std::string(reason) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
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
    if (ec || !parser.is_header_done()) return false;
    // A body whose last coding is not chunked has no length anyone could tell.
    return parser.chunked() || parser.get().find(http::field::transfer_encoding) == parser.get().end();
}

// The dial for an HTTP request, answered with 400 when it names no destination and with
// 502 when the chain fails; the upstream's early bytes otherwise.
task<std::optional<std::string>> session::dialForRequest(const std::optional<destination>& dst) {
    if (!dst) {
        co_await respond(400);
        co_return std::nullopt;
    }
    auto dialled = co_await dialForClient(dst->text());
    if (!dialled) {
        co_await respond(502);
        co_return std::nullopt;
    }
    co_return std::move(*dialled);
}

task<> session::connectTunnel(const http::request<http::buffer_body>& request) {
    std::optional<destination> dst;
    if (auto parsed = parseDestination(std::string_view(request.target().data(), request.target().size()))) {
        dst = std::move(*parsed);
    }
    auto dialled = co_await dialForRequest(dst);
    if (!dialled) co_return;
    const bool established = co_await writeClient("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (!established) co_return;
    stopDeadline();
    auto early = buffer_.data();
    std::string pending(static_cast<const char*>(early.data()), early.size());
    buffer_ = boost::beast::flat_buffer(kBufferLimit);
    co_await relay(std::move(pending), std::move(*dialled));
}

task<> session::forward(requestParser& parser) {
    auto& request = parser.get();
    auto url = parseAbsoluteHTTP(std::string_view(request.target().data(), request.target().size()));
    std::optional<destination> dst;
    if (url) {
        if (auto parsed = parseDestination(url->destination)) dst = std::move(*parsed);
    }
    auto dialled = co_await dialForRequest(dst);
    if (!dialled) co_return;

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
    co_await upstream().write(asio::buffer(out), ec);
    if (ec) {
        co_await respond(502);
        co_return;
    }
    const bool sent = co_await relayBody(parser);
    if (!sent) co_return;
    const bool delivered = co_await relayResponse(std::move(*dialled));
    up_->release();
    if (delivered) co_await lingerAfterAnswer();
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
            co_await upstream().write(asio::buffer(framed), ec, false);
        } else {
            co_await upstream().write(asio::buffer(chunk.data(), n), ec, false);
        }
        if (ec) {
            co_await respond(502);
            co_return false;
        }
    }
    if (chunked) {
        co_await upstream().write(asio::buffer("0\r\n\r\n", 5), ec, false);
        if (ec) {
            co_await respond(502);
            co_return false;
        }
    }
    co_return true;
}

// The response is passed through unparsed until the upstream ends; false when the client
// could not take it.
task<bool> session::relayResponse(std::string early) {
    if (!early.empty()) {
        const bool written = co_await writeClient(early);
        if (!written) co_return false;
    }
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
        error_code ec;
        std::size_t n = co_await upstream().read(asio::buffer(buf), ec);
        if (ec) co_return true;
        const bool written = co_await writeClient(std::string_view(buf.data(), n));
        if (!written) co_return false;
    }
}

}  // namespace vantor::gateway
