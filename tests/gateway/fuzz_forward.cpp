// Plain-HTTP forwarding through a live gateway: each input is the rest of an absolute-form
// request to a local origin, after a valid request line (the input's first byte picks the
// method and version), so the head rewriting and the body relay are reached. The exit
// plays the origin. The gateway must dial what the request names, forward a head an origin
// can parse with the proxy's and the hop-by-hop fields gone, relay a request the client
// sent whole byte for byte (in the client's framing), and pass the answer back unchanged.
#include "base/net.hpp"
#include "gateway/gateway.hpp"
#include "../support/held_exit.hpp"

#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace vantor;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr std::size_t kMostBytes = 1 << 20;  // far above what one input can carry
constexpr auto kPatience = std::chrono::seconds(5);

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_gateway_forward: %s\n", what);
    std::abort();
}

std::string_view text(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool has(const http::fields& h, std::string_view name) {
    return h.find(boost::beast::string_view(name.data(), name.size())) != h.end();
}

bool sameFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// What the origin must see of the current input's request.
struct expectation {
    std::string target;  // origin-form; it names the input, so a late connection is told apart
    std::string method;
    bool whole = false;  // the client sent a complete request: all of it must arrive
    std::string body;
    std::vector<std::string> named;  // fields the client's Connection names
    std::string codings;             // the client's Transfer-Encoding values, joined
};

// A SOCKS5 exit that serves one connection at a time as the origin itself.
class originExit {
public:
    originExit() {
        auto l = net::listenTCP("127.0.0.1:0");
        if (!l) fault("cannot listen");
        listener_ = std::move(*l);
        thread_ = std::thread([this] {
            try {
                run();
            } catch (...) {
                fault("the origin threw");
            }
        });
    }

    gateway::Endpoint endpoint() const { return test::socksAt(listener_->port()); }
    int port() const { return listener_->port(); }

    void expect(expectation e) {
        std::lock_guard lock(mu_);
        want_ = std::move(e);
        answered_ = false;
    }
    // Waits until no connection is being served; whether this input's request was answered.
    bool settle() {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kPatience, [&] { return !busy_; })) fault("the origin's exchange never ended");
        return answered_;
    }

private:
    void run() {
        for (;;) {
            auto c = listener_->accept();
            if (!c) return;
            {
                std::lock_guard lock(mu_);
                busy_ = true;
            }
            serve(**c);
            std::lock_guard lock(mu_);
            busy_ = false;
            cv_.notify_all();
        }
    }

    void serve(net::Conn& c) {
        c.setDeadline(Clock::now() + kPatience);
        char greeting[3];
        if (!net::readFull(c, greeting)) return;
        if (std::string_view(greeting, 3) != std::string_view("\x05\x01\x00", 3)) fault("unexpected SOCKS5 greeting");
        if (!c.write(std::string_view("\x05\x00", 2))) return;
        char request[10];
        if (!net::readFull(c, request)) return;
        const std::string dialed("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        const int port = listener_->port();
        if (std::string_view(request, 8) != dialed || static_cast<unsigned char>(request[8]) != (port >> 8) ||
            static_cast<unsigned char>(request[9]) != (port & 0xff)) {
            fault("the gateway dialed another destination than the request names");
        }
        if (!c.write(std::string_view("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) return;

        http::request_parser<http::string_body> p;
        p.header_limit(1 << 18);
        p.body_limit(kMostBytes);
        p.eager(true);
        boost::beast::error_code ec;
        std::string pending;
        char buf[4096];
        while (!p.is_done() && pending.size() < kMostBytes) {
            auto n = c.read(buf);
            if (!n) break;
            pending.append(buf, *n);
            while (!pending.empty() && !p.is_done()) {
                const std::size_t used = p.put(boost::asio::buffer(pending), ec);
                pending.erase(0, used);
                if (ec == http::error::need_more) {
                    ec = {};
                    break;
                }
                if (ec) fault("the gateway forwarded what an origin cannot parse");
            }
        }
        // The head goes in one write right after the dial.
        if (!p.is_header_done()) fault("the gateway dialed but forwarded no whole head");

        expectation want;
        {
            std::lock_guard lock(mu_);
            want = want_;
        }
        const auto& got = p.get();
        if (text(got.target()) != want.target) {
            if (text(got.target()).starts_with("/fuzz/")) return;  // an earlier input's late dial
            fault("the request target was not rewritten to origin form");
        }
        check(got, want);
        if (!want.whole) return;
        if (!p.is_done() || got.body() != want.body) fault("the body did not arrive as the client sent it");
        if (!c.write(kAnswer)) return;
        {
            std::lock_guard lock(mu_);
            answered_ = true;
        }
        (void)c.closeWrite();
        for (int i = 0; i < 256 && c.read(buf); ++i) {
        }
    }

    void check(const http::request<http::string_body>& got, const expectation& want) const {
        if (text(got.method_string()) != want.method || got.version() != 11) fault("wrong request line");
        if (got.count(http::field::host) != 1 || text(got[http::field::host]) != "127.0.0.1:" + std::to_string(port())) {
            fault("wrong Host");
        }
        if (got.count(http::field::connection) != 1 || text(got[http::field::connection]) != "close") {
            fault("the forwarded head must say Connection: close, once");
        }
        for (std::string_view gone : {"Proxy-Authorization", "Proxy-Authenticate", "Proxy-Connection", "Keep-Alive", "Trailer"}) {
            if (has(got, gone)) fault("a proxy or hop-by-hop field travelled on");
        }
        for (const auto& name : want.named) {
            // The gateway writes these itself.
            bool own = false;
            for (std::string_view f : {"host", "user-agent", "connection", "content-length", "transfer-encoding"}) {
                own = own || sameFold(name, f);
            }
            if (!own && has(got, name)) fault("a field the client's Connection names travelled on");
        }
        // A chunked body travels on chunked, with the client's codings beneath it.
        const bool chunked = got.count(http::field::transfer_encoding) != 0;
        if (chunked && (got.count(http::field::transfer_encoding) != 1 ||
                        text(got[http::field::transfer_encoding]) != want.codings || got.count(http::field::content_length) != 0)) {
            fault("ambiguous framing");
        }
    }

    net::ListenerPtr listener_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
    bool answered_ = false;
    expectation want_;
};

struct fixture {
    originExit origin;
    std::shared_ptr<gateway::Gateway> g;
    unsigned inputs = 0;

    fixture() {
        auto made = gateway::Gateway::New("127.0.0.1:0", gateway::Limits{std::chrono::milliseconds(2000)});
        if (!made) fault("cannot start the gateway");
        g = std::move(*made);
        gateway::Config c;
        c.Exit = origin.endpoint();
        if (!g->Configure(c)) fault("cannot configure the gateway");
    }
};

// The request as an origin would read it, the gateway's limits aside.
expectation expected(std::string_view request, std::string target, std::string method) {
    expectation e;
    e.target = std::move(target);
    e.method = std::move(method);
    http::request_parser<http::string_body> p;
    p.header_limit(65536 + 1);
    p.body_limit(kMostBytes);
    p.eager(true);
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(request.data(), request.size()), ec);
    if (!p.is_header_done()) return e;
    for (const auto& f : p.get()) {
        if (f.name() == http::field::transfer_encoding) {
            if (!e.codings.empty()) e.codings += ", ";
            e.codings += text(f.value());
        }
        if (f.name() != http::field::connection) continue;
        std::string_view v = text(f.value());
        while (!v.empty()) {
            const auto comma = v.find(',');
            std::string_view name = v.substr(0, comma);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (!name.empty()) e.named.emplace_back(name);
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
    }
    e.whole = !ec && p.is_done();
    if (e.whole) e.body = p.get().body();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fixture* f = new fixture();
    if (size == 0) return 0;
    static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "PROPFIND"};
    const std::string method = methods[data[0] & 7];
    const std::string target = "/fuzz/" + std::to_string(++f->inputs);
    std::string request = method + " http://127.0.0.1:" + std::to_string(f->origin.port()) + target +
                          ((data[0] & 8) ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    request.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    f->origin.expect(expected(request, target, method));

    auto c = net::dialTCP(Scope::withTimeout(Scope::background(), kPatience), f->g->Addr());
    if (!c) fault("cannot reach the gateway");
    (*c)->setDeadline(Clock::now() + kPatience);
    // A refused write is fine: the gateway may answer and close early.
    if ((*c)->write(request)) (void)(*c)->closeWrite();
    std::string answer;
    char buf[4096];
    for (int i = 0; i < 256 && answer.size() < kMostBytes; ++i) {
        auto n = (*c)->read(buf);
        if (!n) {
            // Every exchange must end by itself well before the deadline.
            if (n.error().is(ErrorKind::timeout)) fault("the exchange did not end");
            break;
        }
        answer.append(buf, *n);
    }
    if (f->origin.settle() && !answer.ends_with(kAnswer)) fault("the origin's answer did not come back unchanged");
    return 0;
}
