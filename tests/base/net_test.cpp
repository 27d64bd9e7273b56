/*
 * Exercises TCP connections, listeners, a Beast stream adapter and a task group over real loopback
 * sockets. Most connection tests start from makePair, which yields both ends of one connection,
 * then block one end on a std::async thread while the test body writes, closes, aborts or cancels
 * from outside. Outcomes are judged mainly by error kind (eof, timeout, closed) or by exact
 * message text, so both are part of what callers may rely on. The task group tests at the end use
 * no sockets and watch instead how many tasks run and how many threads stay.
 */
#include "base/beast_stream.hpp"
#include "base/net.hpp"
#include "base/net_tasks.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantor::net {
namespace {

using namespace std::chrono_literals;

// Generous bound for "wakes at once": only guards against a hang.
constexpr auto kHang = 20s;

// The listener is kept with the two ends so that tests can compare its address with theirs.
// Members are destroyed in reverse order, so both connections go before the listener.
struct Pair {
    ListenerPtr listener;
    ConnPtr client;
    ConnPtr server;
};

// A connected loopback pair; empty when the address family is not available.
std::optional<Pair> makePair(std::string_view listenAddr) {
    auto l = listenTCP(listenAddr);
    if (!l) return std::nullopt;
    Pair p;
    p.listener = std::move(*l);
    // The accept runs on its own thread because it blocks until the dial below arrives. The lambda
    // reaches the listener through p, so p must not be moved or returned before accepted.get() has
    // come back.
    auto accepted = std::async(std::launch::async, [&] { return p.listener->accept(); });
    auto c = dialTCP(Scope::withTimeout(Scope::background(), 10s), p.listener->address());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    auto s = accepted.get();
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    // Both results are collected before this test, so no accept is still using p.listener when the
    // function returns.
    if (!c || !s) return std::nullopt;
    p.client = std::move(*c);
    p.server = std::move(*s);
    return p;
}

// Any read error ends the loop, not just end of stream, so callers see a broken connection only as
// missing text. The limit is checked before each read and not within it: with 1048575 bytes held,
// one more read of up to 4096 is still appended.
std::string readAll(Conn& c, std::size_t limit = 1 << 20) {
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        auto n = c.read(buf);
        if (!n) break;
        out.append(buf, *n);
    }
    return out;
}

// The parameter is the address to listen on, with port 0 so that the system picks a free one.
class NetFamily : public ::testing::TestWithParam<const char*> {};

TEST_P(NetFamily, EchoRoundTripAndAddresses) {
    auto p = makePair(GetParam());
    if (!p) GTEST_SKIP() << "no loopback for " << GetParam();
    const std::string host = std::string(GetParam()).substr(0, std::string(GetParam()).rfind(':'));
    EXPECT_EQ(p->listener->address(), host + ":" + std::to_string(p->listener->port()));
    // Port 0 was asked for, so the listener has to report the port it was really given.
    EXPECT_NE(p->listener->port(), 0);
    EXPECT_EQ(p->client->remoteAddress(), p->listener->address());
    EXPECT_EQ(p->server->localAddress(), p->listener->address());
    EXPECT_EQ(p->server->remoteAddress(), p->client->localAddress());

    // Larger than the socket buffers, so both sides must interleave.
    std::string payload(3 << 20, '\0');
    // Multiplying by 131 alone would repeat every 256 bytes and hide a lost or swapped block. The
    // shifted term adds one every 2048 bytes: byte 0 is 0, byte 2048 is 1, so neighbouring blocks
    // differ.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 11));
    // Returns the kind of the error that stopped it, so the test can tell the expected end of
    // stream from a failed write.
    auto echo = std::async(std::launch::async, [&] {
        char buf[8192];
        for (;;) {
            auto n = p->server->read(buf);
            if (!n) return n.error().kind();
            if (auto w = p->server->write(std::span<const char>(buf, *n)); !w) return w.error().kind();
        }
    });
    // Writing needs its own thread. If this thread sent all 3 MiB before reading, the echo side
    // would block on its own write, stop reading, and leave both ends stuck.
    auto writer = std::async(std::launch::async, [&] {
        auto w = p->client->write(payload);
        EXPECT_TRUE(w) << (w ? "" : w.error().message());
        EXPECT_TRUE(p->client->closeWrite());
    });
    std::string back(payload.size(), '\0');
    auto r = readFull(*p->client, back);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(back == payload);
    // The writer's closeWrite is what gives the echo loop its end of stream, so the writer is
    // collected first.
    writer.get();
    EXPECT_EQ(echo.get(), ErrorKind::eof);
}

INSTANTIATE_TEST_SUITE_P(Loopback, NetFamily, ::testing::Values("127.0.0.1:0", "[::1]:0"));

TEST(Net, HalfCloseLetsThePeerAnswer) {
    auto p = makePair("127.0.0.1:0");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->client->write("ping"));
    ASSERT_TRUE(p->client->closeWrite());
    EXPECT_EQ(readAll(*p->server), "ping");
    char c;
    // readAll has already met the end of stream once; a further read must report eof again rather
    // than block.
    auto again = p->server->read(std::span<char>(&c, 1));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::eof));
    // The other direction still works.
    ASSERT_TRUE(p->server->write("pong"));
    // Closing is what lets readAll on the client return, since it reads until an error.
    p->server->close();
    EXPECT_EQ(readAll(*p->client), "pong");
}

TEST(Net, DeadlinesExpireAndCanBeCleared) {
    auto p = makePair("127.0.0.1:0");
    ASSERT_TRUE(p);
    char buf[16];

    // The server sends nothing here, so the deadline is the one thing that can end this read.
    p->client->setReadDeadline(Clock::now() + 50ms);
    auto r = p->client->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::timeout));
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();

    // A deadline already past fails without touching the socket.
    p->client->setWriteDeadline(Clock::now() - 1s);
    // The socket has room for one byte, so a failure here can come only from the deadline.
    auto w = p->client->write("x");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(ErrorKind::timeout));

    // Clears the read and the write deadline together. The connection must still work after both
    // timeouts.
    p->client->setDeadline(std::nullopt);
    ASSERT_TRUE(p->server->write("late"));
    ASSERT_TRUE(p->client->write("ok"));
    std::string got(4, '\0');
    ASSERT_TRUE(readFull(*p->client, got));
    EXPECT_EQ(got, "late");
    std::string two(2, '\0');
    // Also shows that the timed-out write sent nothing: had "x" gone out, these two bytes would be
    // "xo".
    ASSERT_TRUE(readFull(*p->server, two));
    EXPECT_EQ(two, "ok");
}

TEST(Net, WriteDeadlineStopsAWriteThePeerNeverReads) {
    auto p = makePair("127.0.0.1:0");
    ASSERT_TRUE(p);
    std::string chunk(1 << 20, 'w');
    // One absolute time set before the loop covers all the writes together; it is not renewed for
    // each chunk.
    p->client->setWriteDeadline(Clock::now() + 200ms);
    // The loop condition relies on a default-built Result<void> counting as success; otherwise no
    // write would be made.
    Result<void> w;
    for (int i = 0; i < 512 && w; ++i) w = p->client->write(chunk);  // far more than any socket buffer
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(ErrorKind::timeout)) << w.error().message();
}

TEST(Net, AbortWakesBlockedReadAndWrite) {
    auto quiet = makePair("127.0.0.1:0");  // nobody writes: its read blocks
    auto full = makePair("127.0.0.1:0");   // nobody reads: its write blocks
    ASSERT_TRUE(quiet && full);
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        return quiet->client->read(buf);
    });
    auto writer = std::async(std::launch::async, [&] {
        std::string chunk(1 << 20, 'w');
        Result<void> w;
        for (int i = 0; i < 4096 && w; ++i) w = full->server->write(chunk);
        return w;
    });
    std::this_thread::sleep_for(100ms);  // let both block; the result is the same if they have not yet
    // Called from a thread other than the one blocked in the call, which is the case under test.
    quiet->client->abort();
    full->server->abort();
    ASSERT_EQ(reader.wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(kHang), std::future_status::ready);
    auto r = reader.get();
    auto w = writer.get();
    ASSERT_FALSE(r);
    ASSERT_FALSE(w);
    EXPECT_TRUE(r.error().is(ErrorKind::closed)) << r.error().message();
    EXPECT_TRUE(w.error().is(ErrorKind::closed)) << w.error().message();
    // Later calls keep failing the same way, and the peer sees the connection end.
    char c;
    EXPECT_TRUE(quiet->client->read(std::span<char>(&c, 1)).error().is(ErrorKind::closed));
    // The peer's read must fail, but the kind is left open.
    EXPECT_FALSE(quiet->server->read(std::span<char>(&c, 1)));
}

TEST(Net, ScopeCancelAbortsWhileTheHookLives) {
    auto p = makePair("127.0.0.1:0");
    ASSERT_TRUE(p);
    {
        auto scope = Scope::withCancel(Scope::background());
        auto hook = abortOnCancel(scope, *p->server);
        // After detach the cancel below must not reach the connection, which the write then
        // proves. Those bytes stay queued for the client's reader further down.
        hook.detach();
        scope->cancel();
        ASSERT_TRUE(p->server->write("still open"));
    }
    auto scope = Scope::withCancel(Scope::background());
    // This hook has to stay alive until the cancel, because dropping it would detach it.
    auto hook = abortOnCancel(scope, *p->client);
    auto reader = std::async(std::launch::async, [&] {
        char buf[64];
        std::string got;
        for (;;) {
            auto n = p->client->read(buf);
            if (!n) return std::pair(got, n.error().kind());
            got.append(buf, *n);
        }
    });
    // Gives the reader time to take the queued text and block again, so that the cancel meets a
    // waiting read.
    std::this_thread::sleep_for(50ms);
    scope->cancel();
    ASSERT_EQ(reader.wait_for(kHang), std::future_status::ready);
    auto [got, kind] = reader.get();
    EXPECT_EQ(kind, ErrorKind::closed);
    // The abort may overtake the queued bytes, so a prefix is enough: "still" is compared with
    // "still", and an empty result passes too.
    EXPECT_EQ(got.substr(0, 10), std::string("still open").substr(0, got.size()));
}

TEST(Net, ListenerCloseWakesAcceptAndReleasesThePort) {
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    auto listener = std::move(*l);
    // Taken while the listener is open, because the same address and port are bound again after
    // the close.
    const std::string addr = listener->address();
    auto accepting = std::async(std::launch::async, [&] { return listener->accept(); });
    std::this_thread::sleep_for(100ms);
    listener->close();
    ASSERT_EQ(accepting.wait_for(kHang), std::future_status::ready);
    auto r = accepting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::closed)) << r.error().message();
    EXPECT_TRUE(listener->accept().error().is(ErrorKind::closed));
    listener->close();  // twice is harmless

    auto again = listenTCP(addr);
    EXPECT_TRUE(again) << again.error().message();
}

TEST(Net, ListenRejectsBadAddresses) {
    // In order: a name instead of a literal, no port, a port above 65535, an unclosed bracket,
    // five octets, a shortened IPv4 form, and an empty host.
    for (const char* bad : {"localhost:0", "127.0.0.1", "127.0.0.1:70000", "[::1:0", "1.2.3.4.5:0", "127.1:0", ":0"}) {
        auto l = listenTCP(bad);
        EXPECT_FALSE(l) << bad;
    }
    auto first = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(first);
    // Uses the address the first listener reports, with its real port. Asking for port 0 again
    // would just get another free port and no conflict.
    auto second = listenTCP((*first)->address());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("address already in use"), std::string::npos)
        << second.error().message();
}

TEST(Net, DialFailuresAreErrors) {
    std::string closedAddr;
    {
        // The listener lives only in this block. Its end frees the port, which leaves an address
        // where nothing listens and a dial is refused.
        auto l = listenTCP("127.0.0.1:0");
        ASSERT_TRUE(l);
        closedAddr = (*l)->address();
    }
    auto scope = Scope::withTimeout(Scope::background(), 10s);
    auto refused = dialTCP(scope, closedAddr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "dial tcp " + closedAddr + ": connection refused");

    struct Case {
        const char* address;
        const char* text;
    };
    // The first four are malformed addresses; the last is well formed but uses the reserved
    // .invalid domain, so it fails at name lookup.
    for (const Case& c : {Case{"127.0.0.1", "missing port"}, Case{"127.0.0.1:http", "invalid port"},
                          Case{"[::1:80", "missing ']'"}, Case{":80", "missing host"},
                          Case{"no-such-host.invalid:80", "lookup no-such-host.invalid"}}) {
        auto r = dialTCP(scope, c.address);
        ASSERT_FALSE(r) << c.address;
        EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    }
}

TEST(Net, DialReturnsTheScopeErrorWhenCancelled) {
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    auto done = Scope::withCancel(Scope::background());
    done->cancel();
    // The listener is live, so this dial could succeed; the scope, already cancelled, must decide
    // the result.
    auto r = dialTCP(done, (*l)->address());
    ASSERT_FALSE(r);
    // Compares the whole error: the scope's own error comes back without the "dial tcp" prefix
    // that a refused connect carries.
    EXPECT_EQ(r.error(), Scope::canceledError());
}

// A listener whose accept queue is full leaves further connects hanging (the SYN is
// dropped), which is the only loopback way to keep a connect in flight.
TEST(Net, DialInFlightEndsWithTheScope) {
    auto l = listenTCP("127.0.0.1:0", 1);
    ASSERT_TRUE(l);
    const std::string addr = (*l)->address();
    // Holds the successful connections open, as nobody accepts them and they are what fills the
    // queue.
    std::vector<ConnPtr> queued;
    std::optional<Error> hung;
    // Dials until one runs into its 300 ms limit. Where the queue holds two, for example, the
    // first two succeed and the third sets hung.
    for (int i = 0; i < 16 && !hung; ++i) {
        auto r = dialTCP(Scope::withTimeout(Scope::background(), 300ms), addr);
        if (r) queued.push_back(std::move(*r));
        else hung = r.error();
    }
    if (!hung) GTEST_SKIP() << "connects never hang on this system's loopback";
    EXPECT_EQ(*hung, Scope::deadlineError());

    // This scope has no deadline, so only the cancel can end the dial.
    auto scope = Scope::withCancel(Scope::background());
    auto dial = std::async(std::launch::async, [&] { return dialTCP(scope, addr); });
    std::this_thread::sleep_for(100ms);
    scope->cancel();
    ASSERT_EQ(dial.wait_for(kHang), std::future_status::ready);
    auto r = dial.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Scope::canceledError());
}

TEST(Net, BufferedConnServesPendingBytesFirst) {
    auto p = makePair("127.0.0.1:0");
    ASSERT_TRUE(p);
    // Takes over the server end, so p->server is empty from here on and the test goes through
    // buffered. "head" stands for bytes already read from the socket.
    BufferedConn buffered(std::move(p->server), "head");
    EXPECT_EQ(buffered.buffered(), 4u);
    ASSERT_TRUE(p->client->write("tail"));
    ASSERT_TRUE(p->client->closeWrite());

    char two[2];
    auto n = buffered.read(two);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(two, *n), "he");
    // A read across the boundary takes only what is buffered; readFull continues inside.
    std::string rest(6, '\0');
    // Six bytes need both sources: "ad" is left in the buffer and "tail" comes from the socket.
    ASSERT_TRUE(readFull(buffered, rest));
    EXPECT_EQ(rest, "adtail");
    EXPECT_EQ(buffered.buffered(), 0u);

    ASSERT_TRUE(buffered.write("back"));
    buffered.close();
    EXPECT_EQ(readAll(*p->client), "back");
}

TEST(Net, ReadFullReportsShortStreams) {
    struct Case {
        std::string sent;
        const char* text;
    };
    // Nothing received is a plain "EOF"; three of the eight bytes wanted is "unexpected EOF". Both
    // have the eof kind, so only the message tells them apart.
    for (const Case& c : {Case{"", "EOF"}, Case{"abc", "unexpected EOF"}}) {
        auto p = makePair("127.0.0.1:0");
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->client->write(c.sent));
        p->client->close();
        char buf[8];
        auto r = readFull(*p->server, buf);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::eof));
        EXPECT_EQ(r.error().message(), c.text);
    }
}

namespace http = boost::beast::http;

TEST(Net, BeastRequestAndResponseOverConn) {
    auto p = makePair("127.0.0.1:0");
    ASSERT_TRUE(p);
    const std::string body(100000, 'b');
    auto server = std::async(std::launch::async, [&] {
        BeastStream stream(*p->server);
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        // An exception thrown on this thread is stored in the future and rethrown by server.get()
        // in the test body.
        http::read(stream, buf, req);  // throwing overloads
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/plain");
        // Echoes method, target and body size, so one string comparison in the client shows that
        // the request arrived whole.
        res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                     std::to_string(req.body().size());
        // Sets the length header from the body, so it must come after the body is filled; the
        // reader uses it to find the end of the message.
        res.prepare_payload();
        http::write(stream, res);
    });

    BeastStream stream(*p->client);
    http::request<http::string_body> req{http::verb::post, "/api/status", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(stream, req, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Kept for every read on this stream, since a read may take in bytes beyond the message it
    // returns.
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), "POST /api/status 100000");
    server.get();

    // End of stream before a message, and a deadline, come back as Asio/Beast codes.
    p->server->close();
    // A fresh message, because res already holds the first response.
    http::response<http::string_body> none;
    http::read(stream, buf, none, ec);
    EXPECT_EQ(ec, http::error::end_of_stream) << ec.message();
}

TEST(Net, BeastMapsTimeoutAndAbort) {
    auto p = makePair("127.0.0.1:0");
    ASSERT_TRUE(p);
    BeastStream stream(*p->client);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    p->client->setReadDeadline(Clock::now() + 50ms);
    http::read(stream, buf, res, ec);
    EXPECT_EQ(ec, boost::asio::error::timed_out) << ec.message();
    // The error code carries only a mapped value; the stream keeps the connection's own error
    // beside it.
    ASSERT_TRUE(stream.lastError());
    EXPECT_TRUE(stream.lastError()->is(ErrorKind::timeout));

    // Without clearing the expired deadline, the next read could fail from the timeout and not
    // from the abort.
    p->client->setReadDeadline(std::nullopt);
    p->client->abort();
    http::read(stream, buf, res, ec);
    EXPECT_EQ(ec, boost::asio::error::operation_aborted) << ec.message();
    // The overload without an error code reports the same failure by throwing.
    EXPECT_THROW(http::read(stream, buf, res), boost::system::system_error);
}

}  // namespace
}  // namespace vantor::net

TEST(Net, TaskGroupContainsWhatTasksThrowAndCountsThem) {
    vantor::net::TaskGroup tasks;
    std::atomic<int> dropped{0};
    std::promise<void> release;
    // A shared_future can be copied, so the task holds its own handle to the gate.
    std::shared_future<void> gate = release.get_future().share();
    EXPECT_TRUE(tasks.start([gate] {
        gate.wait();
        throw std::bad_alloc();
    }, [&] { ++dropped; }));
    EXPECT_TRUE(tasks.start([] { throw std::runtime_error("broken"); }, [&] { ++dropped; }));
    // A task whose drop step throws too still counts as ended.
    EXPECT_TRUE(tasks.start([] {}, [&] {
        ++dropped;
        // An int is not a std::exception, so the group has to contain anything thrown, not just
        // the standard types.
        throw 1;
    }));
    // The gated task cannot have ended, so this wait must time out. The other two may or may not
    // be done, hence the lower bound on running below.
    EXPECT_FALSE(tasks.waitFor(std::chrono::milliseconds(50)));
    EXPECT_GE(tasks.running(), 1u);
    release.set_value();
    EXPECT_TRUE(tasks.waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(tasks.running(), 0u);
    // One drop step per task: after each of the two that threw, and after the one that returned
    // normally.
    EXPECT_EQ(dropped.load(), 3);
}

// Tasks that only finish together: a group that made a task wait for a busy thread
// instead of starting another would never finish a round. The second round is larger
// than the threads parked by the first, so it takes parked threads and new ones.
TEST(Net, TaskGroupRunsEveryTaskAtOnceWhenAllThreadsAreBusy) {
    vantor::net::TaskGroup tasks;
    std::mutex mu;
    std::condition_variable cv;
    for (int round : {8, 16}) {
        // Fresh for each round and captured by reference, so the round must not end before its
        // tasks do.
        int arrived = 0, together = 0;
        for (int i = 0; i < round; ++i) {
            ASSERT_TRUE(tasks.start(
                [&] {
                    std::unique_lock lock(mu);
                    ++arrived;
                    cv.notify_all();
                    // Waiting releases the mutex so that later tasks can arrive. Each task counts
                    // itself only if all arrived in time: with 8 tasks and only 7 threads, the
                    // first 7 would time out and together would fall short.
                    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= round; })) ++together;
                },
                [] {}));
        }
        // Longer than the 20 seconds a task waits, so tasks that gave up have still ended and the
        // count below can be read.
        ASSERT_TRUE(tasks.waitFor(std::chrono::seconds(30)));
        EXPECT_EQ(together, round);
        EXPECT_EQ(tasks.threads(), 0u) << "a wait for the group lets no parked thread stay";
        // Park some threads again for the next round.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(tasks.start([] {}, [] {}));
        // Polls for up to a second instead of calling waitFor, which would end the very threads
        // meant to stay parked.
        for (int i = 0; i < 200 && tasks.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Threads parked after their task leave when the group is waited for, also when the
// wait comes long after the tasks ended.
TEST(Net, TaskGroupWaitEndsParkedThreads) {
    vantor::net::TaskGroup tasks;
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(tasks.start([&] { ++ran; }, [] {}));
    // Watches running and does not wait on the group, so that the tasks end while their threads
    // remain.
    for (int i = 0; i < 400 && tasks.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tasks.running(), 0u);
    EXPECT_GE(tasks.threads(), 1u);  // parked, not gone
    EXPECT_TRUE(tasks.waitFor(std::chrono::seconds(5)));
    EXPECT_EQ(tasks.threads(), 0u);
    // The group still serves after that.
    ASSERT_TRUE(tasks.start([&] { ++ran; }, [] {}));
    // The wait without a time limit must end parked threads as well. Six tasks before it and one
    // after make the seven below.
    tasks.wait();
    EXPECT_EQ(ran.load(), 7);
    EXPECT_EQ(tasks.threads(), 0u);
}
