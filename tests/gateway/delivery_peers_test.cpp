// Nothing is lost on any way data leaves the gateway: every path with a slow reader on one
// side (a small receive buffer and pauses) and a fast writer that then closes on the other,
// through the real dante exit (and an "https" relay in front of it) to an origin of our own.
// Every byte is compared.
#include "peer_routes.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <random>

namespace vantor::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// More than the loopback buffers on both sides take, so the gateway meets a full socket.
constexpr std::size_t kBody = 4 * 1024 * 1024;
constexpr int kSmallBuffer = 16 * 1024;

// The same bytes for the same size on both sides.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937 random(static_cast<unsigned>(n));
    for (char& ch : s) ch = static_cast<char>(random());
    return s;
}

// Shuts every socket handed to it down once the bound has passed, so that a case that
// hangs fails instead of wedging the run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds bound) : until_(Clock::now() + bound) {
        thread_ = std::thread([this] {
            std::unique_lock lock(mu_);
            if (!wake_.wait_until(lock, until_, [this] { return done_; })) {
                fired_ = true;
                for (auto* s : sockets_) {
                    error_code ec;
                    s->shutdown(tcp::socket::shutdown_both, ec);
                }
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void watch(tcp::socket& s) {
        std::lock_guard lock(mu_);
        sockets_.push_back(&s);
    }
    void forget(tcp::socket& s) {
        std::lock_guard lock(mu_);
        std::erase(sockets_, &s);
    }
    bool fired() {
        std::lock_guard lock(mu_);
        return fired_;
    }

private:
    std::mutex mu_;
    std::condition_variable wake_;
    Clock::time_point until_;
    bool done_ = false;
    bool fired_ = false;
    std::vector<tcp::socket*> sockets_;
    std::thread thread_;
};

// A reader that takes little at a time and pauses after each take (about 50 MB/s, well
// below what the origin and the exit deliver).
std::string readSlowly(tcp::socket& s, std::size_t most = 64 * 1024 * 1024) {
    std::string all;
    char buf[16384];
    while (all.size() < most) {
        error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf, std::min(sizeof buf, most - all.size())), ec);
        all.append(buf, n);
        if (ec) break;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return all;
}

std::string readAll(tcp::socket& s) {
    std::string all;
    char buf[16384];
    for (;;) {
        error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        all.append(buf, n);
        if (ec) return all;
    }
}

// Up to and including the first end; buffered holds what came behind it, for the next call.
std::string readLine(tcp::socket& s, std::string& buffered, std::string_view end = "\n") {
    char buf[4096];
    while (buffered.find(end) == std::string::npos && buffered.size() < 65536) {
        error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        buffered.append(buf, n);
        if (ec) break;
    }
    const auto at = buffered.find(end);
    const std::size_t used = at == std::string::npos ? buffered.size() : at + end.size();
    std::string line = buffered.substr(0, used);
    buffered.erase(0, used);
    return line;
}

void writeFast(tcp::socket& s, std::string_view data) {
    error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
}

// The body in chunks of changing sizes, as a chunked response carries it.
std::string chunkedBody(const std::string& body) {
    std::string out;
    for (std::size_t at = 0, step = 1000; at < body.size(); at += step, step = step * 7 % 30011 + 1) {
        const std::size_t n = std::min(step, body.size() - at);
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The origin behind dante. It writes as fast as the stream takes and reads through a small
// receive buffer with pauses. Each connection's first line says what to do:
//   down <n>   n pattern bytes, then close
//   half <n>   n pattern bytes, then a half-close; what arrives afterwards is recorded
//   up <n>     reads n bytes slowly and answers "got <n> intact\n" (or "damaged"), then close
//   GET /length/<n>, /chunked/<n>, /close/<n>   an HTTP response of n pattern bytes with that framing
//   POST /post/<n>   answers /length/<n> at once while it reads the request body slowly; the
//                    body's fate is recorded
class BulkOrigin {
public:
    BulkOrigin() : acceptor_(io_) {
        error_code ec;
        acceptor_.open(tcp::v4(), ec);
        // Accepted sockets inherit it: uploads meet a slow reader with a small window.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer), ec);
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        EXPECT_FALSE(ec) << ec.message();
        port_ = acceptor_.local_endpoint(ec).port();
        thread_ = std::thread([this] {
            for (;;) {
                auto s = std::make_shared<tcp::socket>(io_);
                error_code aec;
                acceptor_.accept(*s, aec);
                if (aec || stopping_) return;
                std::lock_guard lock(mu_);
                sessions_.emplace_back([this, s] {
                    watchdog_.watch(*s);
                    serve(*s);
                    watchdog_.forget(*s);
                });
            }
        });
    }
    ~BulkOrigin() {
        stopping_ = true;
        error_code ec;
        // Wakes the accept; the connection itself is not needed.
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        thread_.join();
        std::lock_guard lock(mu_);
        for (auto& t : sessions_) t.join();
    }
    int port() const { return port_; }

    // What the origin recorded, in order, and forgets it.
    std::vector<std::string> takeRecords() {
        std::lock_guard lock(mu_);
        return std::exchange(records_, {});
    }

private:
    void record(std::string r) {
        std::lock_guard lock(mu_);
        records_.push_back(std::move(r));
    }

    void serve(tcp::socket& s) {
        std::string extra;
        const std::string line = readLine(s, extra);
        std::size_t n = 0;
        char verb[16] = {};
        char path[32] = {};
        if (std::sscanf(line.c_str(), "%15s %zu", verb, &n) == 2) {
            const std::string v = verb;
            if (v == "down") {
                writeFast(s, pattern(n));
            } else if (v == "half") {
                writeFast(s, pattern(n));
                error_code ec;
                s.shutdown(tcp::socket::shutdown_send, ec);
                record("after half: " + extra + readAll(s));
            } else if (v == "up") {
                std::string got = extra + readSlowly(s, n - std::min(n, extra.size()));
                writeFast(s, "got " + std::to_string(got.size()) + (got == pattern(n) ? " intact\n" : " damaged\n"));
            }
        } else if (std::sscanf(line.c_str(), "%15s /%31[a-z]/%zu", verb, path, &n) == 3) {
            std::string head = line + readLine(s, extra, "\r\n\r\n");
            const std::string kind = path;
            const std::string body = pattern(n);
            if (kind == "length" || kind == "post") {
                std::thread writer([&] {
                    writeFast(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n" + body);
                });
                if (kind == "post") {
                    auto at = head.find("Content-Length: ");
                    const std::size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
                    std::string got = extra + readSlowly(s, length - std::min(length, extra.size()));
                    record(got == pattern(length) ? "post body intact" : "post body damaged: " + std::to_string(got.size()));
                }
                writer.join();
            } else if (kind == "chunked") {
                writeFast(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunkedBody(body));
            } else if (kind == "close") {
                writeFast(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
            }
        }
        error_code ec;
        s.close(ec);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    Watchdog watchdog_{std::chrono::seconds(120)};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> sessions_;
    std::vector<std::string> records_;
};

enum class Way { socks, connect, plain };

// A client of the gateway whose socket reads through a small buffer.
struct Client {
    asio::io_context io;
    tcp::socket s{io};

    bool open(const gateway::Gateway& g, Way way, int port) {
        error_code ec;
        s.open(tcp::v4(), ec);
        s.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer), ec);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g.Port()), ec);
        if (ec) return false;
        if (way == Way::socks) {
            writeFast(s, std::string_view("\x05\x01\x00", 3));
            char reply[12];
            asio::read(s, asio::buffer(reply, 2), ec);
            std::string req{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1};
            req += static_cast<char>(port >> 8);
            req += static_cast<char>(port & 0xff);
            writeFast(s, req);
            asio::read(s, asio::buffer(reply, 10), ec);
            return !ec && reply[1] == 0;
        }
        if (way == Way::connect) {
            const std::string target = "127.0.0.1:" + std::to_string(port);
            writeFast(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
            std::string extra;
            return readLine(s, extra, "\r\n\r\n") == "HTTP/1.1 200 Connection Established\r\n\r\n" && extra.empty();
        }
        return true;
    }
};

struct Case {
    const char* name;
    Way way;
    // Runs the exchange on an open client; returns what went wrong, empty when nothing.
    std::function<std::string(Client&, BulkOrigin&, int port)> run;
    bool halfCloses = false;  // needs peers that pass a half-close on (dante alone)
};

std::string differs(const std::string& got, const std::string& want) {
    if (got == want) return {};
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(at);
}

std::string tunnelDownload(Client& c, bool halfClose) {
    writeFast(c.s, "down " + std::to_string(kBody) + "\n");
    if (halfClose) {
        error_code ec;
        c.s.shutdown(tcp::socket::shutdown_send, ec);
    }
    return differs(readSlowly(c.s), pattern(kBody));
}

std::string tunnelUpload(Client& c) {
    writeFast(c.s, "up " + std::to_string(kBody) + "\n" + pattern(kBody));
    std::string extra;
    const std::string answer = readLine(c.s, extra);
    return answer == "got " + std::to_string(kBody) + " intact\n" ? "" : "origin answered: " + answer;
}

std::string originHalfClose(Client& c, BulkOrigin& origin) {
    writeFast(c.s, "half " + std::to_string(kBody) + "\n");
    if (auto d = differs(readSlowly(c.s), pattern(kBody)); !d.empty()) return d;
    // Our direction is still open after the origin's half-close.
    writeFast(c.s, "thanks");
    error_code ec;
    c.s.shutdown(tcp::socket::shutdown_send, ec);
    readAll(c.s);
    c.s.close(ec);
    for (int i = 0; i < 500; ++i) {
        auto records = origin.takeRecords();
        if (!records.empty()) return records == std::vector<std::string>{"after half: thanks"} ? "" : "origin saw: " + records[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the origin never saw the end of our direction";
}

std::string plainGet(Client& c, int port, const std::string& kind, const std::string& head, const std::string& body) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    writeFast(c.s, "GET http://" + host + "/" + kind + "/" + std::to_string(kBody) + " HTTP/1.1\r\nHost: " + host +
                       "\r\nUser-Agent: slow\r\n\r\n");
    return differs(readSlowly(c.s), head + body);
}

std::string plainPost(Client& c, BulkOrigin& origin, int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string upload = pattern(kBody / 2);
    std::thread sender([&] {
        writeFast(c.s, "POST http://" + host + "/post/" + std::to_string(kBody) + " HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
    });
    const std::string got = readSlowly(c.s);
    sender.join();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\nConnection: close\r\n\r\n";
    auto records = origin.takeRecords();
    if (auto d = differs(got, head + pattern(kBody)); !d.empty()) return d;
    return records == std::vector<std::string>{"post body intact"} ? "" : "origin saw: " + (records.empty() ? "nothing" : records[0]);
}

const Case kCases[] = {
    {"SOCKS5 download", Way::socks, [](Client& c, BulkOrigin&, int) { return tunnelDownload(c, false); }},
    {"SOCKS5 upload to a slow origin", Way::socks, [](Client& c, BulkOrigin&, int) { return tunnelUpload(c); }},
    {"SOCKS5 download after the client's half-close", Way::socks,
     [](Client& c, BulkOrigin&, int) { return tunnelDownload(c, true); }, true},
    {"SOCKS5 upload after the origin's half-close", Way::socks,
     [](Client& c, BulkOrigin& o, int) { return originHalfClose(c, o); }, true},
    {"CONNECT download", Way::connect, [](Client& c, BulkOrigin&, int) { return tunnelDownload(c, false); }},
    {"CONNECT upload to a slow origin", Way::connect, [](Client& c, BulkOrigin&, int) { return tunnelUpload(c); }},
    {"CONNECT download after the client's half-close", Way::connect,
     [](Client& c, BulkOrigin&, int) { return tunnelDownload(c, true); }, true},
    {"CONNECT upload after the origin's half-close", Way::connect,
     [](Client& c, BulkOrigin& o, int) { return originHalfClose(c, o); }, true},
    {"plain GET, Content-Length", Way::plain,
     [](Client& c, BulkOrigin&, int port) {
         return plainGet(c, port, "length",
                         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\nConnection: close\r\n\r\n",
                         pattern(kBody));
     }},
    {"plain GET, chunked", Way::plain,
     [](Client& c, BulkOrigin&, int port) {
         return plainGet(c, port, "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                         chunkedBody(pattern(kBody)));
     }},
    {"plain GET, ended by close", Way::plain,
     [](Client& c, BulkOrigin&, int port) {
         return plainGet(c, port, "close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", pattern(kBody));
     }},
    {"plain POST whose response starts while its body is sent", Way::plain,
     [](Client& c, BulkOrigin& o, int port) { return plainPost(c, o, port); }},
};

class DeliveryPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        peers_ = testing::requirePeers();
        ASSERT_NE(peers_, nullptr);
        ASSERT_NE(origin_.port(), 0);
    }

    const testing::Peers* peers_ = nullptr;
    BulkOrigin origin_;
};

TEST_F(DeliveryPeersTest, EveryPathDeliversEveryByteToASlowReader) {
    // dante as the exit; the relay stunnel is an "https" hop (in front of tinyproxy, which
    // drops a tunnel on half-close).
    const Route routes[] = {{nullptr, "dante"}, {"stunnel", "dante"}};
    constexpr int kRounds = 3;
    for (const Route& route : routes) {
        SCOPED_TRACE(route.label());
        auto g = newPeersGateway(*peers_);
        ASSERT_NE(g, nullptr);
        auto chain = chainFor(*peers_, route);
        ASSERT_TRUE(chain) << chain.error().message();
        ASSERT_TRUE(g->Configure(*chain));
        std::uint64_t tunnels = 0;
        for (const Case& tc : kCases) {
            if (tc.halfCloses && route.relay) continue;
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(std::string(tc.name) + ", round " + std::to_string(round + 1));
                Watchdog watchdog(std::chrono::seconds(60));
                Client c;
                watchdog.watch(c.s);
                ASSERT_TRUE(c.open(*g, tc.way, origin_.port()));
                EXPECT_EQ(tc.run(c, origin_, origin_.port()), "");
                EXPECT_FALSE(watchdog.fired()) << "the exchange did not end by itself";
                error_code ec;
                c.s.close(ec);
                ++tunnels;
            }
        }
        EXPECT_EQ(settledStatus(*g), (gateway::Status{true, true, 0, tunnels, 0}));
        (void)g->Close();
        g->waitIdle();
    }
}

}  // namespace
}  // namespace vantor::test
