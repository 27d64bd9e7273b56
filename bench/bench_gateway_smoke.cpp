// The gateway benchmark's smoke run in the Windows build, under Wine: clients reach an
// echo sink of this program's own straight through the peers fixture's dante, or through
// the gateway (SOCKS5 and HTTP CONNECT) and then dante, with small counts and eight
// clients at once. Wine's timings say nothing about Windows; this shows that the loop on
// I/O completion ports carries tunnels and bulk data under load, and prints the figures
// in bench_gateway's form. Only 127.0.0.1 is dialled; every loop is bounded.
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"
#include "gateway/chain.hpp"
#include "gateway/gateway.hpp"
#include "gateway/protocol.hpp"
#include "support/conn_server.hpp"
#include "support/peers.hpp"

#include "bench_tunnel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
using std::chrono::duration;

namespace {

using benchpeers::kIoLimit;
// Each route opens 8 × 25 = 200 tunnels in all.
constexpr int kClients = 8;
constexpr int kTunnelsEach = 25;
constexpr std::size_t kBulkBytes = 16u << 20;

// First byte 'x': echo it and close (one tunnel's round trip). First byte 'b': read to
// the end, then answer "k" (bulk).
class Sink {
public:
    Result<void> start() { return server_.start(serve); }
    std::string address() const { return server_.address(); }

private:
    static void serve(net::Conn& c) {
        // One deadline covers the whole connection, so a bulk upload must finish within it as
        // well.
        c.setDeadline(Clock::now() + kIoLimit);
        char first = 0;
        if (!net::readFull(c, std::span<char>(&first, 1))) return;
        if (first == 'x') {
            (void)c.write("x");
        } else {
            std::vector<char> buf(64 * 1024);
            // The loop ends at the first read that fails. The client's half-close causes that
            // while the way back stays open for the answer.
            while (c.read(buf)) {
            }
            (void)c.write("k");
        }
        c.close();
    }

    vantor::testing::ConnServer server_;
};

struct Route {
    std::string proxy;
    bool http = false;
};

Result<net::ConnPtr> openTunnel(const Route& route, const std::string& target) {
    return benchpeers::openTunnel(route.proxy, target, route.http);
}

// Checks both the data and the ending: the sink closes after its echo, so one further read must
// report eof. Another byte, or a different error such as a timeout, counts as a failure.
Result<void> roundTrip(net::Conn& c) {
    if (auto w = c.write("x"); !w) return fail(w.error());
    char b[1];
    if (auto r = net::readFull(c, b); !r) return fail(r.error());
    if (b[0] != 'x') return fail("echo mismatch");
    auto n = c.read(b);
    if (n || !n.error().is(ErrorKind::eof)) return fail("tunnel did not end");
    return {};
}

struct Tunnels {
    double perSecond = 0;
    double handshakeP50us = 0;
};

// kClients at once, each opening kTunnelsEach tunnels one after the other.
Result<Tunnels> tunnels(const Route& route, const std::string& target) {
    // One slot per client, sized before any thread starts. Each thread writes only its own index,
    // so no lock is needed, and the slots are read only after the joins.
    std::vector<std::vector<double>> handshakes(kClients);
    std::vector<std::string> errors(kClients);
    const auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (int k = 0; k < kTunnelsEach; ++k) {
                const auto h0 = Clock::now();
                auto t = openTunnel(route, target);
                // A client stops at its first error while the others carry on. The error reported
                // later is that of the lowest-numbered client that failed.
                if (!t) {
                    errors[i] = t.error().message();
                    return;
                }
                // The sample covers opening the tunnel only. The echo that follows counts towards
                // tunnels per second but not towards the handshake time.
                handshakes[i].push_back(duration<double, std::micro>(Clock::now() - h0).count());
                if (auto r = roundTrip(**t); !r) {
                    errors[i] = r.error().message();
                    return;
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    for (const auto& e : errors) {
        if (!e.empty()) return fail("tunnels through " + route.proxy + ": " + e);
    }
    std::vector<double> all;
    for (const auto& h : handshakes) all.insert(all.end(), h.begin(), h.end());
    std::sort(all.begin(), all.end());
    const double secs = duration<double>(Clock::now() - t0).count();
    // With no error there are 200 samples, so the index is 100, the upper of the two middle
    // values. 200 tunnels in 0.5 s would give 400 per second.
    return Tunnels{static_cast<double>(all.size()) / secs, all[all.size() / 2]};
}

// The clock starts once the tunnel is open and stops when the sink's "k" arrives. The sink answers
// only after its reads have ended, so the time includes delivery and not just filling local
// buffers.
Result<double> bulkSeconds(const Route& route, const std::string& target) {
    auto t = openTunnel(route, target);
    if (!t) return fail(t.error());
    const auto t0 = Clock::now();
    // The filler is 'b' because the sink picks its bulk branch from the first byte. 64 chunks of
    // 256 KiB make exactly 16 MiB.
    std::string chunk(256 * 1024, 'b');
    for (std::size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
        if (auto w = (*t)->write(chunk); !w) return fail(w.error().wrap("bulk: "));
    }
    // Closes only the sending side. Without it the sink would go on reading and not answer until
    // its deadline.
    if (auto r = (*t)->closeWrite(); !r) return fail(r.error().wrap("bulk: "));
    char k = 0;
    if (auto r = net::readFull(**t, std::span<char>(&k, 1)); !r || k != 'k') return fail("bulk: no answer");
    return duration<double>(Clock::now() - t0).count();
}

void print(const char* name, double value) { std::printf("%s: %.3f\n", name, value); }

int failed(const Error& e) {
    std::fprintf(stderr, "bench_gateway_smoke: %s\n", e.message().c_str());
    return 1;
}

int run() {
    auto peers = vantor::testing::loadPeers();
    if (!peers) return failed(peers.error());
    auto dante = peers->get("dante");
    if (!dante) return failed(dante.error());
    Sink sink;
    if (auto r = sink.start(); !r) return failed(r.error());
    auto gw = gateway::Gateway::New("127.0.0.1:0");
    if (!gw) return failed(gw.error());
    gateway::Config chain;
    // The gateway leaves through the same dante that the direct route uses, so the two differ only
    // by the gateway hop.
    chain.Exit.Type = "socks5";
    chain.Exit.Host = "127.0.0.1";
    chain.Exit.Port = dante->port;
    if (auto r = (*gw)->Configure(chain); !r) return failed(r.error().wrap("configure: "));
    const Route direct{dante->address(), false}, socks{(*gw)->Addr(), false}, http{(*gw)->Addr(), true};
    int status = 0;
    auto report = [&](const Error& e) { status = failed(e); };
    // A lambda, so that a failed measurement returns from here only, and the close and the leak
    // checks below still run.
    [&] {
        auto d = tunnels(direct, sink.address());
        if (!d) return report(d.error());
        auto s = tunnels(socks, sink.address());
        if (!s) return report(s.error());
        auto h = tunnels(http, sink.address());
        if (!h) return report(h.error());
        print("tunnels_per_s", s->perSecond);
        print("tunnels_per_s_http", h->perSecond);
        print("tunnels_per_s_direct", d->perSecond);
        print("tunnels_ratio", s->perSecond / d->perSecond);
        print("handshake_us_p50_8", s->handshakeP50us);
        print("direct_handshake_us_p50_8", d->handshakeP50us);
        auto bd = bulkSeconds(direct, sink.address());
        if (!bd) return report(bd.error());
        auto bg = bulkSeconds(socks, sink.address());
        if (!bg) return report(bg.error());
        // These are seconds, so direct goes on top: 0.2 s direct against 0.25 s through the
        // gateway gives 0.8.
        print("throughput_ratio_1", *bd / *bg);
        print("gateway_mib_per_s_1", static_cast<double>(kBulkBytes >> 20) / *bg);
    }();
    (void)(*gw)->Close();
    if (!(*gw)->waitIdleFor(std::chrono::seconds(10))) report(Error("gateway tasks still running after close"));
    // Read after the wait, so tunnels that wind down during it are not counted as left open.
    const auto left = (*gw)->Status();
    if (left.Active != 0) report(Error("tunnels left open: " + std::to_string(left.Active)));
    return status;
}

}  // namespace

int main() {
    // Starting a std::thread can throw, for instance. Such an exception becomes a message and exit
    // status 1.
    try {
        return run();
    } catch (const std::exception& e) {
        return failed(Error(e.what()));
    }
}
