#include "app/httpserver.hpp"

#include "base/beast_stream.hpp"
#include "base/net_tasks.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vantor::app {

namespace {

namespace beast = boost::beast;

// After a final response the sending side is shut first and the client's leftovers are
// read away for a moment: closing with unread bytes would reset the connection and could
// destroy the response before the client has read it.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

// What a connection task is doing, as far as shutdown is concerned: an idle one is closed
// at once, an active one may finish its request.
enum class connState { idle, active };

struct connection {
    std::shared_ptr<net::Conn> conn;
    connState state = connState::idle;
    bool refused = false;  // past the limit: told 503, never served
};

void linger(net::Conn& conn) { net::drainAfterAnswer(conn, kLinger, kLingerBytes); }

bool isProtocolError(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

void prepare(httpResponse& response) {
    try {
        response.prepare_payload();
    } catch (const std::exception&) {
        // Statuses that carry no body (1xx, 204, 304) refuse one.
        response.body().clear();
        response.prepare_payload();
    }
}

}  // namespace

struct httpServer::impl {
    net::ListenerPtr listener;
    httpHandler handler;
    serverLimits limits;
    serverHooks hooks;
    std::string address;
    ScopePtr scope = Scope::withCancel(Scope::background());

    std::mutex mu;
    std::condition_variable cv;
    bool closing = false;
    bool serving = false;
    std::set<connection*> conns;
    std::size_t served = 0;    // conns being served
    std::size_t refusing = 0;  // conns being told 503
    net::TaskGroup tasks;

    // Counts a new connection in; false when it is to be closed at once.
    bool admit(connection& c);
    void run(connection& c, Clock::time_point started);
    void busy(connection& c);
    // Marks the connection busy with a request; false once shutdown has begun.
    bool setState(connection& c, connState state);
    bool write(net::BeastStream& stream, httpResponse& response, bool headOnly);
    void refuse(net::BeastStream& stream, const boost::system::error_code& ec);
    void finish(const std::shared_ptr<connection>& c);
    httpResponse newResponse(http::status status, unsigned version) const {
        httpResponse response(status, version);
        if (hooks.decorate) hooks.decorate(response);
        return response;
    }
    // The server's own short answer that ends a connection, such as "413 Payload Too Large".
    httpResponse finalResponse(http::status status) const {
        httpResponse response = newResponse(status, 11);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.keep_alive(false);
        auto reason = http::obsolete_reason(status);
        response.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(reason.data(), reason.size());
        return response;
    }
};

bool httpServer::impl::admit(connection& c) {
    if (served < limits.connections) {
        ++served;
    } else if (refusing < limits.refusals) {
        ++refusing;
        c.refused = true;
    } else {
        return false;
    }
    conns.insert(&c);
    return true;
}

bool httpServer::impl::setState(connection& c, connState state) {
    std::lock_guard lock(mu);
    if (closing) return false;
    c.state = state;
    return true;
}

bool httpServer::impl::write(net::BeastStream& stream, httpResponse& response, bool headOnly) {
    prepare(response);
    stream.conn().setWriteDeadline(Clock::now() + limits.write);
    boost::system::error_code ec;
    if (headOnly) {
        http::response_serializer<http::string_body> sr(response);
        http::write_header(stream, sr, ec);
    } else {
        http::write(stream, response, ec);
    }
    stream.conn().setWriteDeadline(std::nullopt);
    return !ec;
}

// Ends a connection whose request could not be read: a refusal for what the client got
// wrong, silence for a peer that went away or ran out of time.
void httpServer::impl::refuse(net::BeastStream& stream, const boost::system::error_code& ec) {
    http::status status;
    if (ec == http::error::header_limit) {
        status = http::status::request_header_fields_too_large;
    } else if (ec == http::error::body_limit) {
        status = http::status::payload_too_large;
    } else if (isProtocolError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        status = http::status::bad_request;
    } else {
        return;
    }
    httpResponse response = finalResponse(status);
    if (write(stream, response, false)) linger(stream.conn());
}

// Answers without reading the request: the answer is a few bytes that fit any socket's
// buffer, and the linger reads the request away so the close does not reset the answer.
void httpServer::impl::busy(connection& c) {
    net::BeastStream stream(*c.conn);
    httpResponse response = finalResponse(http::status::service_unavailable);
    if (write(stream, response, false)) linger(*c.conn);
}

void httpServer::impl::run(connection& c, Clock::time_point started) {
    net::Conn& conn = *c.conn;
    net::BeastStream stream(conn);
    // Bounded: a chunk line or trailer that never ends is refused, not collected.
    beast::flat_buffer buffer(limits.headLimit + 65536);
    for (bool first = true;; first = false) {
        // Wait for the first byte of the next request: the head limit covers the wait
        // for the first request, the idle limit the pauses between later ones.
        if (buffer.size() == 0) {
            conn.setReadDeadline(first ? started + limits.readHead : Clock::now() + limits.idle);
            auto space = buffer.prepare(4096);
            auto n = conn.read(std::span<char>(static_cast<char*>(space.data()), space.size()));
            if (!n) return;
            buffer.commit(*n);
        }
        const auto t0 = first ? started : Clock::now();
        if (!setState(c, connState::active)) return;

        const auto whole = t0 + limits.readRequest;
        conn.setReadDeadline(std::min(t0 + limits.readHead, whole));
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(limits.headLimit, std::numeric_limits<std::uint32_t>::max())));
        // The body limit applies once the head has been judged (below).
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) return refuse(stream, ec);
        if (hooks.screen) {
            // Refused by its head: the body is never read, so no body limit comes first.
            httpResponse refusal = newResponse(http::status::ok, parser.get().version() == 10 ? 10 : 11);
            if (hooks.screen(parser.get(), refusal)) {
                refusal.keep_alive(false);
                if (write(stream, refusal, parser.get().method() == http::verb::head)) linger(conn);
                return;
            }
        }
        if (auto length = parser.content_length(); length && *length > limits.bodyLimit) {
            return refuse(stream, http::error::body_limit);
        }
        parser.body_limit(static_cast<std::uint64_t>(limits.bodyLimit));
        if (!parser.is_done()) {
            auto& head = parser.get();
            auto expect = head.find(http::field::expect);
            if (head.version() >= 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
                conn.setWriteDeadline(Clock::now() + limits.write);
                if (!conn.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
                conn.setWriteDeadline(std::nullopt);
            }
            conn.setReadDeadline(whole);
            http::read(stream, buffer, parser, ec);
            if (ec) return refuse(stream, ec);
        }
        conn.setReadDeadline(std::nullopt);

        httpRequest request = parser.release();
        httpResponse response = newResponse(http::status::ok, request.version() == 10 ? 10 : 11);
        auto requestScope = Scope::withCancel(scope);
        try {
            handler(requestScope, request, response);
        } catch (...) {
            return;  // a handler that failed this way leaves nothing worth sending
        }

        bool keep = request.keep_alive() && response.keep_alive();
        {
            std::lock_guard lock(mu);
            if (closing) keep = false;  // a request that ran into shutdown is the last one
        }
        response.keep_alive(keep);
        const bool written = write(stream, response, request.method() == http::verb::head);
        requestScope->cancel();
        if (!written) return;
        if (!keep) return linger(conn);
        if (!setState(c, connState::idle)) return;
    }
}

void httpServer::impl::finish(const std::shared_ptr<connection>& c) {
    {
        std::lock_guard lock(mu);
        conns.erase(c.get());
        --(c->refused ? refusing : served);
    }
    c->conn->close();
}

httpServer::httpServer(net::ListenerPtr listener, httpHandler handler, serverLimits limits, serverHooks hooks)
    : impl_(std::make_shared<impl>()) {
    impl_->hooks = std::move(hooks);
    impl_->address = listener->address();
    impl_->listener = std::move(listener);
    impl_->handler = std::move(handler);
    impl_->limits = limits;
}

httpServer::~httpServer() {
    shutdown(std::chrono::milliseconds(0));
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

Result<void> httpServer::serve() {
    auto self = impl_;
    {
        std::lock_guard lock(self->mu);
        self->serving = true;
    }
    auto stop = [&](Result<void> result) {
        std::lock_guard lock(self->mu);
        self->serving = false;
        self->cv.notify_all();
        if (self->closing) return Result<void>{};
        return result;
    };
    for (;;) {
        auto accepted = self->listener->accept();
        if (!accepted) return stop(fail(accepted.error()));
        const auto started = Clock::now();
        auto c = std::make_shared<connection>();
        c->conn = std::move(*accepted);
        {
            std::unique_lock lock(self->mu);
            // After shutdown, the closed listener ends the loop.
            if (self->closing || !self->admit(*c)) {
                lock.unlock();
                c->conn->close();
                continue;
            }
        }
        self->tasks.start([self, c, started] { c->refused ? self->busy(*c) : self->run(*c, started); },
                          [self, c] { self->finish(c); });
    }
}

void httpServer::shutdown(std::chrono::milliseconds grace) {
    auto& s = *impl_;
    bool first = false;
    {
        std::lock_guard lock(s.mu);
        first = !s.closing;
        s.closing = true;
    }
    if (first) s.listener->close();

    {
        std::lock_guard lock(s.mu);
        for (auto* c : s.conns) {
            if (c->state == connState::idle) c->conn->abort();
        }
    }
    const bool ended = s.tasks.waitFor(grace);
    // Past the grace period: what still runs is cancelled and cut off. The scope's
    // callbacks run without the lock, as they may be anyone's.
    s.scope->cancel();
    if (ended) return;
    {
        std::lock_guard lock(s.mu);
        for (auto* c : s.conns) c->conn->abort();
    }
    // Handlers reach into their owner, so they must all have returned.
    s.tasks.wait();
}

std::string httpServer::address() const { return impl_->address; }

}  // namespace vantor::app
