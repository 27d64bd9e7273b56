// Backend benchmark: the encrypted profile's cost and the control API's latency under load.
//
//   profile_export_s / profile_import_s  median wall time of encryptProfile / decryptProfile
//                                        of a typical profile (baseline: one bare PBKDF2 run
//                                        with the same parameters, pbkdf2_s)
//   status_p50_ms / status_p99_ms        GET api/status through the real control server, one
//                                        keep-alive client, while tunnels are held open
//                                        through the gateway to a local sink (baseline: the
//                                        same requests with no tunnels, *_no_tunnels)
//
// Peers: a danted on a free loopback port as the exit (stopped by its process group, also
// on failure and fatal signals), an epoll echo sink, the gateway, application and control
// server in this process, wired as start-up wires them. Only 127.0.0.1 is ever dialled;
// every loop is bounded.
//
//   bench_backend [--quick]
#include "app/application.hpp"
#include "app/httpserver.hpp"
#include "app/profile.hpp"
#include "base/beast_stream.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"
#include "gateway/chain.hpp"
#include "gateway/gateway.hpp"
#include "gateway/protocol.hpp"
#include "guard/guard.hpp"

#include "bench_peers.hpp"
#include "bench_tunnel.hpp"

#include <sys/resource.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vantor;
using namespace vantor::benchpeers;
using std::chrono::duration;
namespace http = boost::beast::http;

// Times profile encryption first, before any peer runs, then starts the exit, the sink, the
// gateway and the control server, and times status requests in two passes: one with no tunnels,
// one with 500 held open. runAll owns the peers, while StatusClient and openTunnel reach them over
// real loopback sockets from the same process. Steps hand errors back as a Result, and the first
// one ends the measuring with exit status 1. Once the control server's thread is running, every
// such exit still passes through the shutdown sequence at the end of runAll, which takes the parts
// down in a fixed order.
const std::string kToken(64, 'a');


// --- profile ---------------------------------------------------------------------------

app::connectionProfile typicalProfile() {
    app::connectionProfile p;
    // The values are positional, so they depend on the member order of Endpoint. The addresses
    // come from ranges reserved for documentation, and nothing here dials them.
    p.Exit = gateway::Endpoint{"socks5", "203.0.113.10", 1080, "exit-user", "exit-password-0123456789", ""};
    p.Relay = gateway::Endpoint{"https", "198.51.100.7", 8443, "relay-user", "relay-password", "relay.example.com"};
    p.Expected = guard::Expected{"203.0.113.10", "US"};
    // profileFigures rejects a decrypted profile without Routing, so this part has to be filled
    // in.
    p.Routing = app::routingPreferences{true, true, {"example.com", "cdn.example.net", "api.example.org"}};
    return p;
}

// Each round decrypts the envelope it has just encrypted, and t1 both ends the export sample and
// starts the import sample. The figures are printed only after every round and the bare
// derivations succeed, so a failure prints none of them.
Result<void> profileFigures(int reps) {
    const std::string password = "correct horse battery staple";
    const auto profile = typicalProfile();
    std::vector<double> exportS, importS;
    app::encryptedProfile envelope;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        auto e = app::encryptProfile(password, profile);
        const auto t1 = Clock::now();
        if (!e) return fail(e.error().wrap("encryptProfile: "));
        auto d = app::decryptProfile(password, *e);
        const auto t2 = Clock::now();
        if (!d) return fail(d.error().wrap("decryptProfile: "));
        // Export normalises expected values and domains; the endpoints come back as they were.
        if (d->Exit != profile.Exit || d->Relay != profile.Relay || !d->Routing) {
            return fail("decryptProfile returned another profile");
        }
        exportS.push_back(duration<double>(t1 - t0).count());
        importS.push_back(duration<double>(t2 - t1).count());
    }
    // The floor both operations share: the key derivation alone.
    std::vector<double> bare;
    // The salt's content does not change the cost of PBKDF2, so a constant one will do.
    const Bytes salt(16, 7);
    // Half the rounds, but at least one, so the median has a sample: 7 gives 3, 3 gives 1.
    for (int i = 0; i < std::max(1, reps / 2); ++i) {
        const auto t0 = Clock::now();
        // 32 bytes is exactly one SHA-256 output block, so the iterations run once; a longer key
        // would repeat all of them for each further block.
        auto k = crypto::pbkdf2Sha256(password, salt, app::profileIterations, 32);
        if (!k) return fail(k.error().wrap("pbkdf2: "));
        bare.push_back(duration<double>(Clock::now() - t0).count());
    }
    print("profile_export_s", median(exportS));
    print("profile_import_s", median(importS));
    print("pbkdf2_s", median(bare));
    return {};
}

// --- tunnels -----------------------------------------------------------------------

// --- control API client ----------------------------------------------------------------

class StatusClient {
public:
    // Has to succeed before once is called, which uses conn_ and stream_ unchecked.
    Result<void> connect(const std::string& address) {
        auto c = net::dialTCP(Scope::background(), address);
        if (!c) return fail(c.error().wrap("control dial: "));
        conn_ = std::move(*c);
        stream_ = std::make_unique<net::BeastStream>(*conn_);
        // Built once and sent unchanged for every sample, so building it is in no timing. 11
        // stands for HTTP/1.1, and the token is the first path segment, as application is given it
        // in runAll.
        request_ = app::httpRequest(http::verb::get, "/" + kToken + "/api/status", 11);
        request_.set(http::field::host, address);
        request_.keep_alive(true);
        return {};
    }

    Result<double> once() {
        // The deadline is a point in time, not a span per call, so it is moved forward for each
        // request; otherwise a long run would reach the first one.
        conn_->setDeadline(Clock::now() + kIoLimit);
        const auto t0 = Clock::now();
        boost::system::error_code ec;
        http::write(*stream_, request_, ec);
        if (ec) return fail("status write: " + ec.message());
        app::httpResponse response;
        http::read(*stream_, buffer_, response, ec);
        // Read before the checks below, so that searching the body does not count as latency.
        const auto t1 = Clock::now();
        if (ec) return fail("status read: " + ec.message());
        if (response.result_int() != 200) return fail("status answered " + std::to_string(response.result_int()));
        // All samples share one connection; if the server ended it, the next write or read would
        // fail with a less clear message.
        if (!response.keep_alive()) return fail("status response closes the connection");
        // Matches the exact compact JSON text, so a space after the colon would fail the run. It
        // also means the gateway has to be configured before the first sample.
        if (response.body().find("\"enabled\":true") == std::string::npos) return fail("status: gateway not enabled");
        return duration<double, std::milli>(t1 - t0).count();
    }

    void close() {
        if (conn_) conn_->close();
    }

private:
    // Declared before stream_, which is built on *conn_, so that the stream is destroyed first.
    net::ConnPtr conn_;
    std::unique_ptr<net::BeastStream> stream_;
    // Lives as long as the connection because a read may take in more bytes than one response
    // needs; the rest belongs to the next.
    boost::beast::flat_buffer buffer_;
    app::httpRequest request_;
};

// Sends warm + count requests and keeps the last count: with 200 and 2000, the first sample kept
// is request 200 counting from 0. One failed request discards the whole pass.
Result<std::vector<double>> statusSamples(StatusClient& client, int warm, int count) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < warm + count; ++i) {
        auto ms = client.once();
        if (!ms) return fail(ms.error());
        if (i >= warm) samples.push_back(*ms);
    }
    return samples;
}

// --- main --------------------------------------------------------------------------

int runAll(bool quick, const std::string& dir) {
    auto report = [](const Error& e) {
        std::fprintf(stderr, "bench_backend: %s\n", e.message().c_str());
        return 1;
    };
    if (auto r = profileFigures(quick ? 3 : 7); !r) return report(r.error());

    Dante dante(dir);
    if (auto r = dante.start(); !r) return report(r.error());
    Sink sink;
    if (auto r = sink.start(); !r) return report(r.error());

    // As start-up wires them: gateway, guard, application, control server on its own thread.
    auto gw = gateway::Gateway::New("127.0.0.1:0");
    if (!gw) return report(gw.error());
    auto control = net::listenTCP("127.0.0.1:0");
    if (!control) {
        (void)(*gw)->Close();
        return report(control.error());
    }
    auto guard = std::make_unique<guard::Service>(*gw);
    // Read before the listener is moved into the server. The same string becomes the application's
    // host, the client's dial address and its Host header.
    const std::string host = (*control)->address();
    app::application application(*gw, std::move(guard), kToken, host, dir + "/browser");
    // The handler holds application by reference, so application is declared first and outlives
    // the server.
    app::httpServer server(std::move(*control),
                           [&application](const ScopePtr& scope, const app::httpRequest& request,
                                          app::httpResponse& response) { application.ServeHTTP(scope, request, response); });
    // Has to be joined on every path from here on, since destroying a joinable std::thread
    // terminates the process.
    std::thread serving([&] {
        if (!server.serve()) application.quit();
    });

    int status = 0;
    // Measuring runs in a lambda so that an early return leaves only the lambda and still reaches
    // the shutdown and join below; the error survives in status.
    [&] {
        // Client access opened directly: the guard is not what is measured.
        gateway::Config chain;
        chain.Exit.Type = "socks5";
        chain.Exit.Host = "127.0.0.1";
        chain.Exit.Port = dante.port();
        if (auto r = (*gw)->Configure(chain); !r) return void(status = report(r.error().wrap("configure: ")));

        // With 2000 samples about 20 lie above the 99th percentile, with 300 only about 3, so the
        // quick p99 is much noisier.
        const int requests = quick ? 300 : 2000;
        const int warm = quick ? 30 : 200;
        const int tunnels = 500;

        StatusClient client;
        if (auto r = client.connect(host); !r) return void(status = report(r.error()));
        // The same client serves both passes, so connecting is in neither and the tunnels are the
        // intended difference.
        auto idle = statusSamples(client, warm, requests);
        if (!idle) return void(status = report(idle.error()));

        std::vector<net::ConnPtr> held;
        held.reserve(tunnels);
        for (int i = 0; i < tunnels; ++i) {
            auto t = openTunnel((*gw)->Addr(), sink.address(Sink::echo));
            if (!t) return void(status = report(t.error().wrap("tunnel " + std::to_string(i) + ": ")));
            // One byte echoed, so both copy directions are running.
            if (auto e = echo(**t, 'x'); !e) return void(status = report(e.error().wrap("tunnel " + std::to_string(i) + ": ")));
            held.push_back(std::move(*t));
        }
        // Taken while all the tunnels are held but checked only after they are closed, so a
        // failure also drains the gateway first.
        const auto active = (*gw)->Status().Active;
        auto loaded = statusSamples(client, warm, requests);
        for (auto& c : held) c->close();
        held.clear();
        // Waits at most 300 times 10 ms, about 3 s, and then goes on whether or not the count has
        // reached zero.
        for (int i = 0; i < 300 && (*gw)->Status().Active != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!loaded) return void(status = report(loaded.error()));
        if (active < tunnels) return void(status = report(Error("only " + std::to_string(active) + " tunnels active")));

        print("status_p50_ms", median(*loaded));
        print("status_p99_ms", percentile(*loaded, 0.99));
        print("status_p50_ms_no_tunnels", median(*idle));
        print("status_p99_ms_no_tunnels", percentile(*idle, 0.99));
        client.close();
    }();

    application.quit();
    application.guard().Stop();
    // Makes serve return, which the join below waits for.
    server.shutdown(std::chrono::seconds(2));
    serving.join();
    (void)application.guard().Close();
    (void)(*gw)->Close();
    (*gw)->waitIdle();
    // The sink and the exit stop last, after waitIdle, because the gateway's tunnels lead to them.
    sink.stop();
    dante.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: bench_backend [--quick]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Installed before runAll starts danted, so a signal during the run finds the handler in
    // place.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS}) ::signal(sig, onFatalSignal);
    ::signal(SIGPIPE, SIG_IGN);
    // 500 tunnels take about four descriptors each in this process.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 8192) {
        // Raises only the soft limit and stays within the hard one: a hard limit of 4096 gives
        // 4096, a higher one 8192.
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }

    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bench_backend.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    int status = runAll(quick, dir);
    // runAll has stopped the peers by now. rmdir removes only empty directories, so a file not
    // listed here would keep the directory.
    for (const char* f : {"danted.conf", "danted.log", "danted.out", "danted.pid"}) ::unlink((dir + "/" + f).c_str());
    ::rmdir((dir + "/browser").c_str());
    ::rmdir(dir.c_str());
    return status;
}
