#include "app/httpserver.hpp"

#include "base/beast_stream.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
using namespace vantor::app;
using namespace std::chrono_literals;

namespace {

// Every client read and write is bounded so that a server that fails to close or answer
// fails the test instead of hanging it.
constexpr auto kClientLimit = 10s;

// Owns a server on a free loopback port and the thread that runs serve(). The listener is bound in
// the constructor, so address() is usable and clients can connect at once.
class Server {
public:
    explicit Server(httpHandler handler, serverLimits limits = {}) {
        auto listener = net::listenTCP("127.0.0.1:0");
        EXPECT_TRUE(listener.has_value());
        server_ = std::make_unique<httpServer>(std::move(*listener), std::move(handler), limits);
        served_ = std::async(std::launch::async, [this] { return server_->serve(); });
    }
    // Ends serve() with no grace. This has to happen before the members are destroyed, because the
    // future's destructor waits for serve() to return.
    ~Server() { server_->shutdown(0ms); }

    httpServer& operator*() { return *server_; }
    httpServer* operator->() { return server_.get(); }
    // What serve() returned, once it has.
    Result<void> served() {
        EXPECT_EQ(served_.wait_for(kClientLimit), std::future_status::ready);
        // get() empties the future, so this can be called only once per Server.
        return served_.get();
    }

    net::ConnPtr dial() {
        // The limit applies twice: to connecting, and then as one deadline 10 s after the dial
        // that covers the connection's whole life, not each operation.
        auto conn = net::dialTCP(Scope::withTimeout(Scope::background(), kClientLimit), server_->address());
        EXPECT_TRUE(conn.has_value()) << conn.error().message();
        (*conn)->setDeadline(Clock::now() + kClientLimit);
        return std::move(*conn);
    }

private:
    std::unique_ptr<httpServer> server_;
    // Declared after server_ so that it is destroyed first: a future from std::async waits for its
    // thread, which still uses the server.
    std::future<Result<void>> served_;
};

// Answers with what it was asked, so a response proves which request it belongs to.
void echo(const ScopePtr&, const httpRequest& request, httpResponse& response) {
    response.set(http::field::content_type, "text/plain");
    // The separators are written even for an empty body, so "GET /a" is answered with a trailing
    // space.
    response.body() = std::string(request.method_string()) + " " + std::string(request.target()) + " " + request.body();
}

// Members are initialised in declaration order: stream refers to *conn, so conn must stay first.
struct client {
    explicit client(net::ConnPtr c) : conn(std::move(c)), stream(*conn) {}

    httpResponse roundTrip(httpRequest request) {
        // Sets the length headers on this function's own copy, so the caller's request is left
        // unchanged.
        request.prepare_payload();
        boost::system::error_code ec;
        http::write(stream, request, ec);
        EXPECT_FALSE(ec) << ec.message();
        return read();
    }
    httpResponse read() {
        httpResponse response;
        boost::system::error_code ec;
        // The buffer belongs to the client and not to this call, because a read may pick up bytes
        // of the next answer.
        http::read(stream, buffer, response, ec);
        EXPECT_FALSE(ec) << ec.message();
        return response;
    }
    // True when the server has closed the connection (rather than the client's deadline passing).
    // Whatever it still sent before closing (an answer that raced the close) is skipped.
    bool closedByServer() {
        char b[64];
        for (;;) {
            auto n = conn->read(b);
            // Any error except a timeout counts as a close, a reset included. The loop ends in any
            // case, since the connection's deadline turns a silent server into a timeout.
            if (!n) return !n.error().is(ErrorKind::timeout);
        }
    }

    net::ConnPtr conn;
    net::BeastStream stream;
    boost::beast::flat_buffer buffer;
};

httpRequest get(std::string target) {
    // 11 is Beast's notation for HTTP/1.1, where connections stay open by default.
    httpRequest r(http::verb::get, target, 11);
    r.set(http::field::host, "127.0.0.1");
    return r;
}

// Sends raw bytes and reads everything until the server closes.
std::string exchange(net::Conn& conn, const std::string& raw) {
    EXPECT_TRUE(conn.write(raw));
    std::string got;
    char b[4096];
    // The bound stops a server that keeps sending: at most 10000 reads of up to 4096 bytes.
    for (int i = 0; i < 10000; ++i) {
        auto n = conn.read(b);
        if (!n) {
            EXPECT_FALSE(n.error().is(ErrorKind::timeout)) << "server never closed";
            break;
        }
        got.append(b, *n);
    }
    return got;
}

// One request, and whatever comes back until the server closes; nothing when it closed at
// once (the write may fail then, or the read be reset).
std::string answerTo(net::Conn& conn) {
    (void)conn.write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got;
    char b[4096];
    for (int i = 0; i < 10000; ++i) {
        auto n = conn.read(b);
        if (!n) {
            EXPECT_FALSE(n.error().is(ErrorKind::timeout)) << "neither answered nor closed";
            break;
        }
        got.append(b, *n);
    }
    return got;
}

// A one-shot signal with bounded waits.
class latch {
public:
    // The flag is set under the mutex, so a waiter cannot miss it between testing and sleeping. It
    // is never reset.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(Clock::duration d = kClientLimit) {
        std::unique_lock lock(mu_);
        // The predicate covers an open() that came before the wait as well as spurious wakeups.
        // False means the time ran out.
        return cv_.wait_for(lock, d, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

TEST(HttpServer, KeepAliveRoundTripsAndConnectionClose) {
    Server server(echo);
    client c(server.dial());

    auto first = c.roundTrip(get("/a?x=1"));
    EXPECT_EQ(first.result(), http::status::ok);
    EXPECT_EQ(first.body(), "GET /a?x=1 ");
    // "GET", a space, six characters of target and a space: 3 + 1 + 6 + 1 = 11 bytes.
    EXPECT_EQ(first[http::field::content_length], "11");
    EXPECT_TRUE(first.keep_alive());
    EXPECT_EQ(first.find(http::field::server), first.end());

    httpRequest post(http::verb::post, "/b", 11);
    post.set(http::field::host, "127.0.0.1");
    post.body() = "{\"k\":1}";
    auto second = c.roundTrip(post);
    EXPECT_EQ(second.body(), "POST /b {\"k\":1}");
    EXPECT_TRUE(second.keep_alive());

    auto last = get("/c");
    // For HTTP/1.1 this adds "Connection: close", after which the server must answer first and
    // then close.
    last.keep_alive(false);
    auto third = c.roundTrip(last);
    EXPECT_EQ(third.body(), "GET /c ");
    EXPECT_FALSE(third.keep_alive());
    EXPECT_TRUE(c.closedByServer());

    // HTTP/1.0 closes unless asked otherwise; a pipelined pair is answered in order.
    auto raw = server.dial();
    // Both requests leave in one write. The second being HTTP/1.0 makes the server close after it,
    // which is what lets exchange() return.
    auto got = exchange(*raw,
                        "GET /p1 HTTP/1.1\r\nHost: h\r\n\r\n"
                        "GET /p2 HTTP/1.0\r\nHost: h\r\n\r\n");
    auto p1 = got.find("GET /p1 "), p2 = got.find("GET /p2 ");
    ASSERT_NE(p1, std::string::npos) << got;
    ASSERT_NE(p2, std::string::npos) << got;
    EXPECT_LT(p1, p2);
    // rfind with position 0 can match only at the start, so this tests the prefix. Each answer
    // carries the version of its own request.
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("HTTP/1.0 200"), std::string::npos) << got;
}

TEST(HttpServer, RefusesBadRequestsAndCloses) {
    serverLimits limits;
    // The bodies below are measured against this: a declared length of 17 is one too many, and so
    // are chunks of hex 10 (16 bytes) plus 1.
    limits.bodyLimit = 16;
    std::atomic<int> handled{0};
    Server server([&](const ScopePtr&, const httpRequest&, httpResponse&) { ++handled; }, limits);

    struct {
        const char* name;
        std::string raw;
        const char* status;
    } cases[] = {
        {"head too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", "431"},
        {"length over limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", "413"},
        {"chunks over limit", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n", "413"},
        {"no request line", "GARBAGE\r\n\r\n", "400"},
        {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", "400"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto conn = server.dial();
        auto got = exchange(*conn, tc.raw);
        EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + tc.status + " ", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("Connection: close"), std::string::npos);
    }
    // The handler only counts, so zero shows that each refusal was made before it.
    EXPECT_EQ(handled.load(), 0);

    // Exactly at the limits is fine.
    client c(server.dial());
    httpRequest post(http::verb::post, "/", 11);
    post.set(http::field::host, "h");
    // A 16000-byte header passes where 17000 bytes were refused, and the 16-byte body equals
    // bodyLimit: the limit itself is still allowed.
    post.set("X-Fill", std::string(16000, 'b'));
    post.body() = std::string(16, 'c');
    EXPECT_EQ(c.roundTrip(post).result(), http::status::ok);
    EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, DropsSlowAndIdleClients) {
    serverLimits limits;
    // All three limits are far below the client's 10 s, so a close by the server cannot be
    // confused with the client's own timeout.
    limits.readHead = 500ms;
    limits.readRequest = 1000ms;
    limits.idle = 700ms;
    std::atomic<int> handled{0};
    Server server([&](const ScopePtr& s, const httpRequest& r, httpResponse& w) {
        ++handled;
        echo(s, r, w);
    }, limits);

    {
        SCOPED_TRACE("silent client");
        client c(server.dial());
        EXPECT_TRUE(c.closedByServer());
    }
    {
        SCOPED_TRACE("half a head");
        client c(server.dial());
        // The blank line that ends a head is missing, so the request never gets past its head.
        ASSERT_TRUE(c.conn->write("GET / HTTP/1.1\r\nHost: h\r\n"));
        EXPECT_TRUE(c.closedByServer());
    }
    {
        SCOPED_TRACE("head in time, body too slow");
        client c(server.dial());
        // Ten bytes are announced and five sent. The head is complete, so only the limit on the
        // whole request can end this one.
        ASSERT_TRUE(c.conn->write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"));
        EXPECT_TRUE(c.closedByServer());
    }
    // Checked before the last block, whose request does reach the handler.
    EXPECT_EQ(handled.load(), 0);
    {
        SCOPED_TRACE("idle after a request");
        client c(server.dial());
        EXPECT_EQ(c.roundTrip(get("/")).body(), "GET / ");
        EXPECT_TRUE(c.closedByServer());
    }
}

TEST(HttpServer, ShutdownLetsRunningHandlersFinish) {
    latch entered, release;
    // Starts as true so that the test passes only if the handler really stored false.
    std::atomic<bool> canceledDuring{true};
    Server server([&](const ScopePtr& scope, const httpRequest& r, httpResponse& w) {
        if (r.target() == "/slow") {
            entered.open();
            release.wait();
            // Sampled after the release, while shutdown is already waiting: within the grace
            // period the scope must not be cancelled.
            canceledDuring = scope->done();
        }
        echo(scope, r, w);
    });

    // Three states meet the shutdown: a connection that never sent anything, one idle after an
    // answer, and one with a running handler.
    client fresh(server.dial());
    client kept(server.dial());
    EXPECT_TRUE(kept.roundTrip(get("/fast")).keep_alive());
    client busy(server.dial());
    {
        auto slow = get("/slow");
        slow.prepare_payload();
        boost::system::error_code ec;
        // Written without reading, because the answer comes only after release is opened.
        http::write(busy.stream, slow, ec);
        ASSERT_FALSE(ec);
    }
    // Shutdown must not start until the handler is running, or the busy connection could be closed
    // as idle.
    ASSERT_TRUE(entered.wait());

    // shutdown() blocks while the handler runs, so it needs its own thread for the checks below to
    // happen meanwhile.
    auto done = std::async(std::launch::async, [&] { server->shutdown(10s); });
    // Idle connections go at once, the busy one stays.
    EXPECT_TRUE(fresh.closedByServer());
    EXPECT_TRUE(kept.closedByServer());
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);

    release.open();
    auto response = busy.read();
    EXPECT_EQ(response.body(), "GET /slow ");
    // The client did not ask for a close; the server announces it because it is shutting down.
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(busy.closedByServer());
    EXPECT_FALSE(canceledDuring.load());

    ASSERT_EQ(done.wait_for(kClientLimit), std::future_status::ready);
    // A requested shutdown makes serve() return success, unlike a failing listener.
    EXPECT_TRUE(server.served().has_value());
    server->shutdown(1s);  // a second call is harmless
    auto refused = net::dialTCP(Scope::withTimeout(Scope::background(), kClientLimit), server->address());
    EXPECT_FALSE(refused.has_value());
}

TEST(HttpServer, ShutdownCancelsHandlersPastGrace) {
    latch entered;
    std::atomic<bool> canceled{false};
    Server server([&](const ScopePtr& scope, const httpRequest&, httpResponse&) {
        entered.open();
        // Waits on its scope and not on a latch, so only cancellation can end it before 10 s.
        canceled = scope->waitFor(kClientLimit);
    });

    client c(server.dial());
    {
        auto request = get("/hang");
        request.prepare_payload();
        boost::system::error_code ec;
        http::write(c.stream, request, ec);
        ASSERT_FALSE(ec);
    }
    ASSERT_TRUE(entered.wait());

    const auto start = Clock::now();
    server->shutdown(200ms);
    // The grace is 200 ms and the handler would wait 10 s, so finishing within 5 s means shutdown
    // cut it short. The wide margin allows for slow machines.
    EXPECT_LT(Clock::now() - start, 5s);
    // Reading this right after shutdown() relies on it returning only once the handler has ended.
    EXPECT_TRUE(canceled.load());
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(server.served().has_value());
}

TEST(HttpServer, ServeReportsAcceptFailure) {
    // A listener that fails on its own (not through shutdown) ends serve with its error.
    class broken : public net::Listener {
    public:
        Result<net::ConnPtr> accept() override { return fail("accept: too many open files"); }
        std::string address() const override { return "127.0.0.1:1"; }
        int port() const override { return 1; }
        void close() override {}
    };
    httpServer server(std::make_unique<broken>(), echo);
    // Called on the test's own thread: the first accept fails, so serve() is expected to return
    // without a shutdown.
    auto r = server.serve();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "accept: too many open files");
}

TEST(HttpServer, EndlessChunkLineOrTrailerIsRefused) {
    serverLimits limits;
    // Leaves time for the data to arrive, so that the refusal comes from its size and not from a
    // slow read.
    limits.readRequest = 5000ms;
    std::atomic<int> handled{0};
    Server server([&](const ScopePtr&, const httpRequest&, httpResponse&) { ++handled; }, limits);
    // The first tail opens a chunk extension, the second a trailer field after the final chunk.
    // Neither line ever ends: 200 x 1024 = 204800 filler bytes follow without a line break.
    for (const char* tail : {"5;x=", "0\r\nX-Trailer: "}) {
        SCOPED_TRACE(tail);
        auto conn = server.dial();
        std::string raw = std::string("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + tail +
                          std::string(200 * 1024, 'a');
        // The :: selects the helper above. The std::string argument would otherwise bring in
        // std::exchange, which fits a non-const string better.
        auto got = ::exchange(*conn, raw);
        EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got.substr(0, 200);
    }
    EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, HeadIsScreenedBeforeTheBodyLimitAndRefusalsAreDecorated) {
    serverLimits limits;
    limits.bodyLimit = 16;
    std::atomic<int> handled{0};
    serverHooks hooks;
    // Sees the head before the body is read. True means the response is filled in and must be sent
    // as the refusal; false lets the request go on.
    hooks.screen = [](const httpRequest& head, httpResponse& response) {
        if (head.target() == "/ok") return false;
        response.result(http::status::not_found);
        response.body() = "404 page not found\n";
        return true;
    };
    hooks.decorate = [](httpResponse& response) { response.set("X-Content-Type-Options", "nosniff"); };
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    // Built directly because the Server wrapper takes no hooks.
    httpServer server(std::move(*listener), [&](const ScopePtr&, const httpRequest&, httpResponse&) { ++handled; },
                      limits, hooks);
    auto served = std::async(std::launch::async, [&] { return server.serve(); });
    auto dial = [&] {
        auto c = net::dialTCP(Scope::withTimeout(Scope::background(), kClientLimit), server.address());
        EXPECT_TRUE(c);
        (*c)->setDeadline(Clock::now() + kClientLimit);
        return std::move(*c);
    };

    // The first two rows announce the same 100000 bytes and differ only in path, so 404 against
    // 413 shows which check comes first. The chunk size is hex 11, or 17 bytes, one over the
    // limit.
    struct {
        const char* name;
        std::string raw;
        const char* status;
    } cases[] = {
        {"large body, wrong path", "POST /nope HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "404"},
        {"large body, right path", "POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "413"},
        {"chunks over limit", "POST /ok HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "11\r\n0123456789abcdefg\r\n0\r\n\r\n", "413"},
        {"head too large", "GET /ok HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", "431"},
        {"no request line", "GARBAGE\r\n\r\n", "400"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto conn = dial();
        auto got = ::exchange(*conn, tc.raw);
        EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + tc.status + " ", 0), 0u) << got.substr(0, 200);
        // Required in every row, so refusals from the screen, the size limits and the parser all
        // pass through decorate.
        EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << got.substr(0, 300);
    }
    EXPECT_EQ(handled.load(), 0);
    // Must precede served.get(), which blocks until serve() returns.
    server.shutdown(0ms);
    EXPECT_TRUE(served.get());
}

// Idle clients cannot take every thread: past the limit a client is told 503 (or, past the
// few refusals in flight, cut off) while the idle ones still hold their connections, and
// once they leave the server serves again.
TEST(HttpServer, ConnectionsPastTheLimitAreRefused) {
    serverLimits limits;
    limits.connections = 4;
    limits.refusals = 2;
    limits.readHead = 60s;  // the idle clients must outlast the test
    std::atomic<int> handled{0};
    Server server([&](const ScopePtr& s, const httpRequest& r, httpResponse& w) {
        ++handled;
        echo(s, r, w);
    }, limits);

    std::vector<net::ConnPtr> idle;
    for (std::size_t i = 0; i < limits.connections; ++i) idle.push_back(server.dial());
    {
        SCOPED_TRACE("one more client");
        client c(server.dial());
        auto response = c.roundTrip(get("/"));
        EXPECT_EQ(response.result(), http::status::service_unavailable);
        EXPECT_EQ(response.body(), "503 Service Unavailable");
        EXPECT_FALSE(response.keep_alive());
        EXPECT_TRUE(c.closedByServer());
    }
    {
        SCOPED_TRACE("a burst of clients: each refused one way or the other");
        std::vector<net::ConnPtr> burst;
        for (int i = 0; i < 12; ++i) burst.push_back(server.dial());
        int answered = 0;
        for (auto& c : burst) {
            const std::string got = answerTo(*c);
            if (!got.empty()) {
                EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
                ++answered;
            }
        }
        EXPECT_GE(answered, 1);
    }
    EXPECT_EQ(handled.load(), 0);

    idle.clear();
    // The idle clients' tasks notice the close on their own; ask until one has.
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        auto conn = server.dial();
        served = answerTo(*conn).rfind("HTTP/1.1 200 ", 0) == 0;
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(handled.load(), 1);
}
