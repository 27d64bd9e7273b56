// Loopback destinations (an echo server and an HTTP origin), chains built from the real
// proxy peers, and small client handshakes against the gateway's own port, shared by the
// tests that run the gateway against real proxy servers.
#pragma once

#include "base/net.hpp"
#include "gateway/gateway.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantor::test {

// Only guards against a hang; no test expects to come near it.
constexpr auto kBound = std::chrono::seconds(30);
constexpr std::string_view kFarewell = "bye\n";

// Accepts on 127.0.0.1 and runs serve() for each connection on its own thread.
class LoopbackServer {
public:
    LoopbackServer() {
        auto l = net::listenTCP("127.0.0.1:0");
        EXPECT_TRUE(l) << (l ? "" : l.error().message());
        if (!l) return;
        listener_ = std::move(*l);
    }
    virtual ~LoopbackServer() = default;
    int port() const { return listener_ ? listener_->port() : 0; }

protected:
    void start() {
        if (!listener_) return;
        acceptor_ = std::thread([this] {
            for (;;) {
                auto c = listener_->accept();
                if (!c) return;
                std::lock_guard lock(mu_);
                sessions_.emplace_back([this, conn = std::shared_ptr<net::Conn>(std::move(*c))] {
                    conn->setDeadline(Clock::now() + kBound);
                    serve(*conn);
                    conn->close();
                });
            }
        });
    }
    // Derived destructors call this before their members go away.
    void stop() {
        if (!listener_) return;
        listener_->close();
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : sessions_) t.join();
        sessions_.clear();
    }
    virtual void serve(net::Conn& c) = 0;

    std::mutex mu_;

private:
    net::ListenerPtr listener_;
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
};

// Echoes every byte; once the client half-closes it sends kFarewell and closes.
class EchoServer final : public LoopbackServer {
public:
    EchoServer() { start(); }
    ~EchoServer() override { stop(); }

private:
    void serve(net::Conn& c) override {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto n = c.read(buf);
            if (!n) {
                if (n.error().is(ErrorKind::eof)) (void)c.write(kFarewell);
                return;
            }
            if (!c.write(std::span<const char>(buf.data(), *n))) return;
        }
    }
};

// One HTTP/1.1 request per connection (Content-Length bodies). Records what arrived and
// answers "origin <method> <target> <body size>\n".
class HttpOrigin final : public LoopbackServer {
public:
    struct Request {
        std::string head;  // request line and headers, up to the blank line
        std::string body;
    };

    HttpOrigin() { start(); }
    ~HttpOrigin() override { stop(); }

    static std::string answerFor(std::string_view method, std::string_view target, std::size_t bodySize) {
        return "origin " + std::string(method) + " " + std::string(target) + " " + std::to_string(bodySize) + "\n";
    }

    // The request whose request line names target (the origin-form path).
    std::optional<Request> find(std::string_view target) {
        std::lock_guard lock(mu_);
        for (const auto& r : requests_) {
            const auto line = r.head.substr(0, r.head.find("\r\n"));
            const auto sp = line.find(' ');
            if (sp != std::string::npos && line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1) == target) return r;
        }
        return std::nullopt;
    }

    // The value of the header named name (case-insensitive), or nullopt.
    static std::optional<std::string> header(const Request& r, std::string_view name) {
        std::size_t at = r.head.find("\r\n");
        while (at != std::string::npos && at + 2 < r.head.size()) {
            const std::size_t end = r.head.find("\r\n", at + 2);
            const std::string line = r.head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos && colon == name.size() &&
                std::equal(name.begin(), name.end(), line.begin(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                return value;
            }
            at = end;
        }
        return std::nullopt;
    }

private:
    void serve(net::Conn& c) override {
        std::string data;
        char buf[16384];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > 65536) return;
            auto n = c.read(buf);
            if (!n) return;
            data.append(buf, *n);
        }
        Request r{data.substr(0, headEnd), data.substr(headEnd + 4)};
        std::size_t length = 0;
        if (auto cl = header(r, "Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
        while (r.body.size() < length) {
            auto n = c.read(buf);
            if (!n) return;
            r.body.append(buf, *n);
        }
        const std::string line = r.head.substr(0, r.head.find("\r\n"));
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        const std::string body = answerFor(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), r.body.size());
        {
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(r));
        }
        (void)c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
    }

    std::vector<Request> requests_;
};

// A chain by peer names: relay (may be null) and exit. An "https" hop is named by its TLS
// server name unless byIp asks for the IP literal.
struct Route {
    const char* relay;
    const char* exit;
    bool byIp = false;

    std::string label() const { return std::string(relay ? relay : "") + (relay ? " -> " : "") + exit + (byIp ? " (by IP)" : ""); }
};

// Wine's SChannel never matches IP-address SANs; the Windows build sets this.
inline bool ipSansUnsupported() {
    const char* v = std::getenv("VANTOR_TLS_NO_IP_SAN");
    return v && *v;
}

inline Result<gateway::Endpoint> hopFor(const testing::Peers& peers, std::string_view name, bool byIp = false) {
    auto p = peers.get(name);
    if (!p) return fail(p.error());
    gateway::Endpoint e;
    e.Type = name.starts_with("tinyproxy") ? "http" : name.starts_with("stunnel") ? "https" : "socks5";
    e.Host = "127.0.0.1";
    e.Port = p->port;
    if (p->account) {
        e.Username = p->account->user;
        e.Password = p->account->password;
    }
    if (e.Type == "https" && !byIp) e.ServerName = testing::kProxyServerName;
    return e;
}

inline Result<gateway::Config> chainFor(const testing::Peers& peers, const Route& route) {
    gateway::Config c;
    auto exit = hopFor(peers, route.exit, route.byIp);
    if (!exit) return fail(exit.error());
    c.Exit = *exit;
    if (route.relay) {
        auto relay = hopFor(peers, route.relay);
        if (!relay) return fail(relay.error());
        c.Relay = *relay;
    }
    return c;
}

// A gateway on a free port that trusts the peers' test CA.
inline std::shared_ptr<gateway::Gateway> newPeersGateway(const testing::Peers& peers) {
    auto g = gateway::Gateway::New("127.0.0.1:0");
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    if (!g) return nullptr;
    (*g)->setTLSRoots(peers.caPem);
    return *g;
}

inline Result<net::ConnPtr> dialLoopback(const std::string& address) {
    auto c = net::dialTCP(Scope::withTimeout(Scope::background(), kBound), address);
    if (!c) return fail(c.error().wrap("dial " + address + ": "));
    (*c)->setDeadline(Clock::now() + kBound);
    return std::move(*c);
}

inline Result<std::string> readExactly(net::Conn& c, std::size_t n) {
    std::string s(n, '\0');
    if (auto r = net::readFull(c, s); !r) return fail(r.error());
    return s;
}

// Everything up to the end of the stream.
inline Result<std::string> readToEnd(net::Conn& c) {
    std::string all;
    char buf[16384];
    for (;;) {
        auto n = c.read(buf);
        if (!n) {
            if (n.error().is(ErrorKind::eof)) return all;
            return fail(n.error());
        }
        all.append(buf, *n);
    }
}

// A SOCKS5 CONNECT through the gateway's port to 127.0.0.1:port, or to name:port.
inline Result<net::ConnPtr> socksThrough(const std::string& gatewayAddr, int port, std::string_view name = {}) {
    auto c = dialLoopback(gatewayAddr);
    if (!c) return c;
    net::Conn& conn = **c;
    if (auto w = conn.write(std::string{0x05, 0x01, 0x00}); !w) return fail(w.error());
    auto method = readExactly(conn, 2);
    if (!method || *method != std::string{0x05, 0x00}) return fail("gateway refused the SOCKS5 greeting");
    std::string req{0x05, 0x01, 0x00};
    if (name.empty()) {
        req += std::string{0x01, 127, 0, 0, 1};
    } else {
        req += static_cast<char>(0x03);
        req += static_cast<char>(name.size());
        req += name;
    }
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    if (auto w = conn.write(req); !w) return fail(w.error());
    auto reply = readExactly(conn, 10);
    if (!reply) return fail(reply.error().wrap("SOCKS5 reply: "));
    if ((*reply)[1] != 0x00) return fail("SOCKS5 reply code " + std::to_string(static_cast<unsigned char>((*reply)[1])));
    return c;
}

// An HTTP CONNECT through the gateway's port; nothing past the head is consumed.
inline Result<net::ConnPtr> connectThrough(const std::string& gatewayAddr, const std::string& target) {
    auto c = dialLoopback(gatewayAddr);
    if (!c) return c;
    net::Conn& conn = **c;
    if (auto w = conn.write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"); !w) return fail(w.error());
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        if (head.size() > 4096) return fail("response head too long");
        auto ch = readExactly(conn, 1);
        if (!ch) return fail(ch.error().wrap("CONNECT response: "));
        head += *ch;
    }
    if (head != "HTTP/1.1 200 Connection Established\r\n\r\n") return fail("CONNECT answered: " + head);
    return c;
}

// Waits (bounded) until every tunnel has closed, then returns the figures.
inline gateway::Status settledStatus(gateway::Gateway& g) {
    const auto until = Clock::now() + kBound;
    while (g.Status().Active != 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g.Status();
}

}  // namespace vantor::test
