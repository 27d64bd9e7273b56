// Gateway benchmark: every figure is measured against a baseline taken in the same run,
// client -> dante -> sink directly versus client -> gateway -> dante -> sink. The cost of
// opening tunnels is also set against a floor: client -> minimal epoll relay -> dante ->
// sink (bench_floor.hpp), what any relay in this place must spend. The owner check's cost
// is a second gateway told that another user is logged on, so it looks up every client's
// process with the system's own answers (socket diagnostics and /proc here), against the
// first; a third gets its answers at once, which leaves the hand-off to the check's thread.
//
// Peers: a danted started here on a free loopback port (stopped by its process group
// before exit, also on failure and on fatal signals; it also runs under `timeout`, so a
// killed benchmark cannot leave it behind for long), an epoll sink/echo server thread,
// and the gateway in this process. Only 127.0.0.1 is ever dialled; every loop is bounded.
//
//   bench_gateway [--quick] [--only memory|throughput|handshake|tunnels|owner]
// --only runs one group of figures, e.g. under a profiler.
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"
#include "gateway/chain.hpp"
#include "gateway/gateway.hpp"
#include "gateway/protocol.hpp"
#include "platform/sessions.hpp"

#include "bench_floor.hpp"
#include "bench_floor_asio.hpp"
#include "bench_peers.hpp"
#include "bench_tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace vantor;
using namespace vantor::benchpeers;
using std::chrono::duration;

double threadCpu() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }
double processCpu() { return clockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// --- clients -----------------------------------------------------------------------

// How a client reaches the sink: SOCKS5 straight to dante, or SOCKS5 / HTTP CONNECT to the
// gateway (which then speaks SOCKS5 to dante).
struct Route {
    std::string proxy;  // host:port
    bool http = false;
};

Result<net::ConnPtr> openTunnel(const Route& route, const std::string& target) {
    return benchpeers::openTunnel(route.proxy, target, route.http);
}

// One byte there and back; with closeAfter the sink closes and we read to the end.
Result<void> roundTrip(net::Conn& c, bool untilEnd) {
    if (auto w = c.write("x"); !w) return fail(w.error());
    char b[1];
    if (auto r = net::readFull(c, b); !r) return fail(r.error());
    if (b[0] != 'x') return fail("echo mismatch");
    if (!untilEnd) return {};
    for (int i = 0; i < 4; ++i) {
        auto n = c.read(b);
        if (!n) return n.error().is(ErrorKind::eof) ? Result<void>{} : fail(n.error());
    }
    return fail("tunnel did not end");
}


struct Env {
    Sink* sink;
    Route direct;
    Route gwSocks;
    Route gwHTTP;
    Route floor;
    Route asioFloor;
    std::shared_ptr<gateway::Gateway> gw;
};

// Waits until the gateway has released every tunnel, so one phase does not bleed into the next.
void settle(const Env& env) {
    for (int i = 0; i < 200 && env.gw->Status().Active != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// --- bulk transfer -----------------------------------------------------------------

struct Bulk {
    double seconds = 0;
    double bytes = 0;
    double cpuOutside = 0;  // CPU of this process outside the clients, sink and main thread
};

Result<Bulk> bulk(const Env& env, const Route& route, int streams, std::uint64_t perStream) {
    static const std::vector<char> chunk(256 * 1024, 'b');
    std::vector<double> clientCpu(static_cast<std::size_t>(streams), 0);
    std::vector<std::string> errors(static_cast<std::size_t>(streams));
    std::latch ready(streams), go(1);

    const double proc0 = processCpu(), sink0 = env.sink->cpu(), main0 = threadCpu();
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s) {
        threads.emplace_back([&, s] {
            const double cpu0 = threadCpu();
            auto idx = static_cast<std::size_t>(s);
            auto run = [&]() -> Result<void> {
                auto t = openTunnel(route, env.sink->address(Sink::discard));
                ready.count_down();
                go.wait();
                if (!t) return fail(t.error());
                auto& c = **t;
                c.setDeadline(Clock::now() + std::chrono::seconds(60));
                for (std::uint64_t sent = 0; sent < perStream;) {
                    auto n = std::min<std::uint64_t>(chunk.size(), perStream - sent);
                    if (auto w = c.write(std::span<const char>(chunk.data(), n)); !w) return fail(w.error());
                    sent += n;
                }
                if (auto w = c.closeWrite(); !w) return fail(w.error());
                char ack[1];
                if (auto r = net::readFull(c, ack); !r || ack[0] != 'k') return fail("no acknowledgement from the sink");
                c.close();
                return {};
            };
            if (auto r = run(); !r) errors[idx] = r.error().message();
            clientCpu[idx] = threadCpu() - cpu0;
        });
    }
    ready.wait();
    const auto t0 = Clock::now();
    go.count_down();
    for (auto& t : threads) t.join();
    const auto t1 = Clock::now();

    Bulk b;
    b.seconds = duration<double>(t1 - t0).count();
    b.bytes = static_cast<double>(perStream) * streams;
    double clients = 0;
    for (double c : clientCpu) clients += c;
    b.cpuOutside = (processCpu() - proc0) - (env.sink->cpu() - sink0) - (threadCpu() - main0) - clients;
    for (auto& e : errors) {
        if (!e.empty()) return fail("bulk transfer: " + e);
    }
    return b;
}

struct RatioResult {
    double ratio = 0;
    double directGiBs = 0;
    double gatewayGiBs = 0;
    double gwCpu = 0;    // gateway CPU seconds over all gateway runs
    double gwBytes = 0;  // bytes relayed in those runs
    // The same subtraction over the direct runs, where no gateway thread works: what is left
    // there is the method's error.
    double directResidual = 0;
    double directBytes = 0;
};

Result<RatioResult> throughputRatio(const Env& env, int streams, std::uint64_t perStream, int reps) {
    // A short warm-up of both paths (dante's helpers, page cache of thread stacks).
    if (auto w = bulk(env, env.direct, streams, perStream / 16); !w) return fail(w.error());
    if (auto w = bulk(env, env.gwSocks, streams, perStream / 16); !w) return fail(w.error());
    settle(env);
    std::vector<double> direct, through;
    RatioResult r;
    for (int i = 0; i < reps; ++i) {
        // Interleaved, so slow drift of the machine hits both sides alike.
        auto d = bulk(env, env.direct, streams, perStream);
        if (!d) return fail(d.error());
        direct.push_back(d->bytes / d->seconds);
        r.directResidual += d->cpuOutside;
        r.directBytes += d->bytes;
        auto g = bulk(env, env.gwSocks, streams, perStream);
        if (!g) return fail(g.error());
        through.push_back(g->bytes / g->seconds);
        r.gwCpu += g->cpuOutside;
        r.gwBytes += g->bytes;
        settle(env);
    }
    const double gib = 1024.0 * 1024 * 1024;
    r.directGiBs = median(direct) / gib;
    r.gatewayGiBs = median(through) / gib;
    r.ratio = r.gatewayGiBs / r.directGiBs;
    return r;
}

// --- handshakes --------------------------------------------------------------------

Result<void> handshakes(const Env& env, int samples) {
    const std::string target = env.sink->address(Sink::echoClose);
    std::vector<double> direct, socks, http;
    auto once = [&](const Route& route, std::vector<double>& out) -> Result<void> {
        const auto t0 = Clock::now();
        auto t = openTunnel(route, target);
        const auto t1 = Clock::now();
        if (!t) return fail(t.error());
        out.push_back(duration<double, std::micro>(t1 - t0).count());
        if (auto r = roundTrip(**t, true); !r) return fail(r.error());
        (*t)->close();
        return {};
    };
    for (int i = 0; i < samples + samples / 10; ++i) {
        if (i == samples / 10) direct.clear(), socks.clear(), http.clear();  // the first tenth warms up
        // The order rotates, so no kind always follows the teardown of the same other kind.
        for (int k = 0; k < 3; ++k) {
            Result<void> r;
            switch ((i + k) % 3) {
            case 0: r = wrapErr(once(env.direct, direct), "direct handshake: "); break;
            case 1: r = wrapErr(once(env.gwSocks, socks), "gateway SOCKS5 handshake: "); break;
            default: r = wrapErr(once(env.gwHTTP, http), "gateway HTTP handshake: "); break;
            }
            if (!r) return r;
        }
    }
    settle(env);
    print("handshake_added_us_p50", median(socks) - median(direct), 1);
    print("handshake_added_us_p99", percentile(socks, 0.99) - percentile(direct, 0.99), 1);
    print("handshake_added_us_p50_http", median(http) - median(direct), 1);
    print("handshake_added_us_p99_http", percentile(http, 0.99) - percentile(direct, 0.99), 1);
    print("handshake_direct_us_p50", median(direct), 1);
    print("handshake_direct_us_p99", percentile(direct, 0.99), 1);
    return {};
}

// Handshake times with `clients` clients opening tunnels at once, the four paths in
// alternating rounds; each client opens perClient tunnels per round.
struct Concurrent {
    double direct = 0, gateway = 0, floor = 0, asioFloor = 0;  // p50 in microseconds
};

Result<Concurrent> concurrentHandshakes(const Env& env, int clients, int rounds, int perClient) {
    const std::string target = env.sink->address(Sink::echoClose);
    constexpr int kPaths = 4;
    std::vector<double> samples[kPaths];
    const Route* routes[kPaths] = {&env.direct, &env.gwSocks, &env.floor, &env.asioFloor};
    for (int round = 0; round < rounds + 1; ++round) {
        for (int k = 0; k < kPaths; ++k) {
            const int which = (round + k) % kPaths;
            std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
            std::vector<std::string> errors(static_cast<std::size_t>(clients));
            std::latch go(clients);
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back([&, c] {
                    auto idx = static_cast<std::size_t>(c);
                    go.arrive_and_wait();
                    for (int i = 0; i < perClient; ++i) {
                        const auto t0 = Clock::now();
                        auto t = openTunnel(*routes[which], target);
                        const auto t1 = Clock::now();
                        Result<void> r = t ? roundTrip(**t, true) : Result<void>(fail(t.error()));
                        if (!r) {
                            errors[idx] = r.error().message();
                            return;
                        }
                        (*t)->close();
                        times[idx].push_back(duration<double, std::micro>(t1 - t0).count());
                    }
                });
            }
            for (auto& t : threads) t.join();
            settle(env);
            for (auto& e : errors) {
                if (!e.empty()) return fail("concurrent handshakes: " + e);
            }
            if (round == 0) continue;  // the first round warms up
            for (auto& t : times) samples[which].insert(samples[which].end(), t.begin(), t.end());
        }
    }
    return Concurrent{median(samples[0]), median(samples[1]), median(samples[2]), median(samples[3])};
}

// --- tunnel rate -------------------------------------------------------------------

struct Rate {
    double perSecond = 0;
    double cpuUsPerTunnel = 0;  // this process outside the openers, sink and main thread
    double switchesPerTunnel = 0;  // context switches there
    long failures = 0;
    std::string firstError;
};

Rate tunnelRate(const Env& env, const Route& route, long limit, std::chrono::seconds budget, int openers) {
    const std::string target = env.sink->address(Sink::echoClose);
    std::atomic<long> next{0}, done{0}, failures{0};
    std::mutex mu;
    std::string firstError;
    std::atomic<double> openerCpu{0};
    std::atomic<long> openerSwitches{0};
    const double proc0 = processCpu(), sink0 = env.sink->cpu(), main0 = threadCpu();
    const long procSw0 = contextSwitches(RUSAGE_SELF), sinkSw0 = env.sink->switches(),
               mainSw0 = contextSwitches(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    const auto stopAt = t0 + budget;
    std::vector<std::thread> threads;
    for (int i = 0; i < openers; ++i) {
        threads.emplace_back([&] {
            ::pthread_setname_np(::pthread_self(), "bench-opener");  // told apart in a profile
            struct addCpu {
                std::atomic<double>& sum;
                std::atomic<long>& switches;
                double cpu0 = threadCpu();
                long switches0 = contextSwitches(RUSAGE_THREAD);
                ~addCpu() {
                    sum.fetch_add(threadCpu() - cpu0);
                    switches.fetch_add(contextSwitches(RUSAGE_THREAD) - switches0);
                }
            } atEnd{openerCpu, openerSwitches};
            while (next.fetch_add(1) < limit && Clock::now() < stopAt) {
                auto t = openTunnel(route, target);
                Result<void> r = t ? roundTrip(**t, true) : Result<void>(fail(t.error()));
                if (t) (*t)->close();
                if (r) {
                    ++done;
                    continue;
                }
                std::lock_guard lock(mu);
                if (failures++ == 0) firstError = r.error().message();
                if (failures > 100) return;  // something is broken; the rate says so
            }
        });
    }
    for (auto& t : threads) t.join();
    const double secs = duration<double>(Clock::now() - t0).count();
    // Teardown of the last tunnels belongs to this phase's CPU too.
    settle(env);
    const double outside =
        (processCpu() - proc0) - (env.sink->cpu() - sink0) - (threadCpu() - main0) - openerCpu.load();
    const long switches = (contextSwitches(RUSAGE_SELF) - procSw0) - (env.sink->switches() - sinkSw0) -
                          (contextSwitches(RUSAGE_THREAD) - mainSw0) - openerSwitches.load();
    const double n = static_cast<double>(std::max<long>(1, done.load()));
    return Rate{static_cast<double>(done) / secs, outside / n * 1e6, static_cast<double>(switches) / n,
                failures.load(), firstError};
}

// --- idle tunnels ------------------------------------------------------------------

Result<double> idleKiB(const Env& env, const Route& route, int count) {
    const std::string target = env.sink->address(Sink::echo);
    std::vector<net::ConnPtr> held;
    held.reserve(static_cast<std::size_t>(count));
    const long before = rssKiB();
    for (int i = 0; i < count; ++i) {
        auto t = openTunnel(route, target);
        if (!t) return fail(t.error().wrap("idle tunnel: "));
        // One byte each way: both copy threads are then in their loops, as in real use.
        if (auto r = roundTrip(**t, false); !r) return fail(r.error().wrap("idle tunnel: "));
        held.push_back(std::move(*t));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = rssKiB();
    for (auto& c : held) c->close();
    held.clear();
    settle(env);
    return static_cast<double>(after - before) / count;
}

// --- owner check -------------------------------------------------------------------

// The system's answers, except that another user is logged on too: every client is checked.
// With instant, every client is this process's without asking the system.
class anotherUserLoggedOn final : public platform::userSystem {
public:
    explicit anotherUserLoggedOn(bool instant) : instant_(instant) {}
    Result<std::vector<platform::logonSession>> sessions() override {
        using platform::logonSession;
        return std::vector<logonSession>{{logonSession::state::active, "BENCH\\ONE"},
                                         {logonSession::state::disconnected, "BENCH\\TWO"}};
    }
    platform::sessionWait waitSessionChange() override { return system_->waitSessionChange(); }
    void releaseWait() override { system_->releaseWait(); }
    Result<std::vector<std::optional<std::uint32_t>>> connectionOwners(const ip::AddrPort& listener,
                                                                       std::span<const ip::AddrPort> clients) override {
        if (instant_) return std::vector<std::optional<std::uint32_t>>(clients.size(), processId());
        return system_->connectionOwners(listener, clients);
    }
    Result<bool> runsAsThisUser(std::uint32_t pid) override { return system_->runsAsThisUser(pid); }
    std::uint32_t processId() override { return system_->processId(); }

private:
    const bool instant_;
    std::shared_ptr<platform::userSystem> system_ = platform::systemUsers();
};

// One owner look-up of a held connection to the gateway, as the check's worker makes it:
// what the loop would wait for if it asked itself.
Result<std::vector<double>> ownerLookups(const Env& env, int samples) {
    auto held = net::dialTCP(Scope::background(), env.gwSocks.proxy);
    if (!held) return fail(held.error().wrap("owner look-up: "));
    const auto listener = ip::parseAddrPort(env.gwSocks.proxy);
    const auto client = ip::parseAddrPort((*held)->localAddress());
    if (!listener || !client) return fail("owner look-up: addresses");
    auto system = platform::systemUsers();
    std::vector<double> us;
    for (int i = 0; i < samples; ++i) {
        const auto t0 = Clock::now();
        auto owners = system->connectionOwners(*listener, std::span(&*client, 1));
        const auto t1 = Clock::now();
        if (!owners || owners->size() != 1 || !(*owners)[0]) return fail("owner look-up: no row for the connection");
        us.push_back(duration<double, std::micro>(t1 - t0).count());
    }
    return us;
}

// --- main --------------------------------------------------------------------------

int runAll(bool quick, const std::string& only, const std::string& dir) {
    auto wanted = [&](const char* group) { return only.empty() || only == group; };
    Dante dante(dir);
    if (auto r = dante.start(); !r) {
        std::fprintf(stderr, "bench_gateway: %s\n", r.error().message().c_str());
        return 1;
    }
    Sink sink;
    if (auto r = sink.start(); !r) {
        std::fprintf(stderr, "bench_gateway: %s\n", r.error().message().c_str());
        return 1;
    }
    auto gw = gateway::Gateway::New("127.0.0.1:0");
    if (!gw) {
        std::fprintf(stderr, "bench_gateway: %s\n", gw.error().message().c_str());
        return 1;
    }
    gateway::Config config;
    config.Exit.Type = "socks5";
    config.Exit.Host = "127.0.0.1";
    config.Exit.Port = dante.port();
    if (auto r = (*gw)->Configure(config); !r) {
        std::fprintf(stderr, "bench_gateway: configure: %s\n", r.error().message().c_str());
        (void)(*gw)->Close();
        return 1;
    }
    AsioFloorRelay asioFloor;
    if (auto r = asioFloor.start(dante.port()); !r) {
        std::fprintf(stderr, "bench_gateway: %s\n", r.error().message().c_str());
        (void)(*gw)->Close();
        return 1;
    }
    FloorRelay floor;
    if (auto r = floor.start(dante.port()); !r) {
        std::fprintf(stderr, "bench_gateway: %s\n", r.error().message().c_str());
        (void)(*gw)->Close();
        return 1;
    }
    auto checked = gateway::Gateway::New("127.0.0.1:0", {}, std::make_shared<anotherUserLoggedOn>(false));
    auto handedOff = gateway::Gateway::New("127.0.0.1:0", {}, std::make_shared<anotherUserLoggedOn>(true));
    if (!checked || !(*checked)->Configure(config) || !handedOff || !(*handedOff)->Configure(config)) {
        std::fprintf(stderr, "bench_gateway: the checked gateways do not start\n");
        (void)(*gw)->Close();
        return 1;
    }
    const std::string danteAddr = "127.0.0.1:" + std::to_string(dante.port());
    Env env{&sink, Route{danteAddr, false}, Route{(*gw)->Addr(), false}, Route{(*gw)->Addr(), true},
            Route{floor.address(), false}, Route{asioFloor.address(), false}, *gw};

    int status = 0;
    auto report = [&](const Error& e) {
        std::fprintf(stderr, "bench_gateway: %s\n", e.message().c_str());
        status = 1;
    };
    [&] {
        {
            auto warm = openTunnel(env.gwSocks, sink.address(Sink::echoClose));
            if (!warm) return report(warm.error());
            if (auto w = roundTrip(**warm, true); !w) return report(w.error());
        }
        settle(env);

        // Memory first: later phases leave freed thread stacks cached by the C library,
        // which new tunnel threads would reuse without raising RSS.
        if (wanted("memory")) {
            const int idle = quick ? 200 : 1000;
            // The direct run first shows the benchmark's own share (clients, sink); the
            // gateway run then reuses that freed heap, so its growth is the gateway's.
            auto directKiB = idleKiB(env, env.direct, idle);
            if (!directKiB) return report(directKiB.error());
            auto gwKiB = idleKiB(env, env.gwSocks, idle);
            if (!gwKiB) return report(gwKiB.error());
            print("kib_per_tunnel", *gwKiB, 1);
            print("kib_per_tunnel_direct", *directKiB, 1);
        }

        if (wanted("throughput")) {
            const double mib = 1024.0 * 1024;
            auto one = throughputRatio(env, 1, static_cast<std::uint64_t>((quick ? 64 : 1024) * mib), quick ? 2 : 5);
            if (!one) return report(one.error());
            print("throughput_ratio_1", one->ratio);
            print("direct_gib_per_s_1", one->directGiBs);
            print("gateway_gib_per_s_1", one->gatewayGiBs);
            auto ten = throughputRatio(env, 10, static_cast<std::uint64_t>((quick ? 8 : 128) * mib), quick ? 2 : 5);
            if (!ten) return report(ten.error());
            print("throughput_ratio_10", ten->ratio);
            print("direct_gib_per_s_10", ten->directGiBs);
            print("gateway_gib_per_s_10", ten->gatewayGiBs);
            // The gateway's own CPU: this process's CPU clock over each gateway transfer,
            // minus the per-thread CPU clocks of the client threads (read inside them), the
            // sink thread and the main thread. What remains ran on the gateway's accept,
            // serve and copy threads (plus the shared deadline timer). dante runs in its own
            // processes and is not counted.
            const double gib = 1024.0 * mib;
            print("cpu_s_per_gib", (one->gwCpu + ten->gwCpu) / ((one->gwBytes + ten->gwBytes) / gib));
            print("cpu_s_per_gib_1", one->gwCpu / (one->gwBytes / gib));
            print("cpu_s_per_gib_10", ten->gwCpu / (ten->gwBytes / gib));
            print("cpu_s_per_gib_residual_direct",
                  (one->directResidual + ten->directResidual) / ((one->directBytes + ten->directBytes) / gib));
        }

        if (wanted("handshake")) {
            if (auto r = handshakes(env, quick ? 200 : 3000); !r) return report(r.error());
            auto eight = concurrentHandshakes(env, 8, quick ? 2 : 5, quick ? 20 : 100);
            if (!eight) return report(eight.error());
            print("handshake_us_p50_8", eight->gateway, 1);
            print("floor_handshake_us_p50_8", eight->floor, 1);
            print("direct_handshake_us_p50_8", eight->direct, 1);
            print("floor_handshake_ratio_8", eight->gateway / eight->floor);
            // What each relay adds to going straight to the exit.
            print("handshake_added_us_p50_8", eight->gateway - eight->direct, 1);
            print("floor_handshake_added_us_p50_8", eight->floor - eight->direct, 1);
            print("floor_handshake_added_ratio_8", (eight->gateway - eight->direct) / (eight->floor - eight->direct));
            // The same against the minimal relay on Asio, and that relay against the floor.
            print("asio_floor_handshake_us_p50_8", eight->asioFloor, 1);
            print("asio_floor_handshake_added_ratio_8", (eight->gateway - eight->direct) / (eight->asioFloor - eight->direct));
            print("asio_over_floor_handshake_added_ratio_8",
                  (eight->asioFloor - eight->direct) / (eight->floor - eight->direct));
        }

        if (wanted("tunnels")) {
            // Rounds alternate between the two paths, so drift of the shared machine hits
            // both alike; each round's ratio compares neighbours.
            const long limit = quick ? 2000 : 20000;
            const auto budget = std::chrono::seconds(quick ? 1 : 4);
            const int rounds = quick ? 3 : 5;
            std::vector<double> through, direct, ratios, cpu, residual, switches;
            std::vector<double> floorRate, floorCpu, floorSwitches, cpuRatios, rateRatios, switchRatios;
            std::vector<double> asioCpu, asioCpuRatios, asioRateRatios, asioOverFloor;
            auto warn = [](const char* what, const Rate& r) {
                if (r.failures > 0) std::fprintf(stderr, "%s tunnel failures: %ld (%s)\n", what, r.failures, r.firstError.c_str());
            };
            for (int i = 0; i < rounds; ++i) {
                // The order turns each round, so no path always runs right after another.
                Rate rate, directRate, floorRound, asioRound;
                for (int k = 0; k < 4; ++k) {
                    switch ((i + k) % 4) {
                    case 0: rate = tunnelRate(env, env.gwSocks, limit, budget, 4); break;
                    case 1: directRate = tunnelRate(env, env.direct, limit, budget, 4); break;
                    case 2: floorRound = tunnelRate(env, env.floor, limit, budget, 4); break;
                    default: asioRound = tunnelRate(env, env.asioFloor, limit, budget, 4); break;
                    }
                }
                warn("asio floor", asioRound);
                asioCpu.push_back(asioRound.cpuUsPerTunnel);
                asioCpuRatios.push_back(rate.cpuUsPerTunnel / std::max(1e-3, asioRound.cpuUsPerTunnel));
                asioRateRatios.push_back(rate.perSecond / std::max(1.0, asioRound.perSecond));
                asioOverFloor.push_back(asioRound.cpuUsPerTunnel / std::max(1e-3, floorRound.cpuUsPerTunnel));
                warn("gateway", rate);
                warn("direct", directRate);
                warn("floor", floorRound);
                through.push_back(rate.perSecond);
                direct.push_back(directRate.perSecond);
                ratios.push_back(rate.perSecond / std::max(1.0, directRate.perSecond));
                cpu.push_back(rate.cpuUsPerTunnel);
                switches.push_back(rate.switchesPerTunnel);
                residual.push_back(directRate.cpuUsPerTunnel);
                floorRate.push_back(floorRound.perSecond);
                floorCpu.push_back(floorRound.cpuUsPerTunnel);
                floorSwitches.push_back(floorRound.switchesPerTunnel);
                cpuRatios.push_back(rate.cpuUsPerTunnel / std::max(1e-3, floorRound.cpuUsPerTunnel));
                rateRatios.push_back(rate.perSecond / std::max(1.0, floorRound.perSecond));
                switchRatios.push_back(rate.switchesPerTunnel / std::max(1e-3, floorRound.switchesPerTunnel));
            }
            print("tunnels_ratio", median(ratios));
            print("tunnels_per_s", median(through), 0);
            print("tunnels_per_s_direct", median(direct), 0);
            print("tunnels_per_s_floor", median(floorRate), 0);
            print("tunnel_cpu_us", median(cpu), 1);
            print("floor_tunnel_cpu_us", median(floorCpu), 1);
            print("tunnel_cpu_us_residual_direct", median(residual), 1);
            // Gateway against the floor, each the median of the rounds' own ratios.
            print("floor_cpu_ratio", median(cpuRatios));
            print("floor_rate_ratio", median(rateRatios));
            print("tunnel_switches", median(switches), 1);
            print("floor_tunnel_switches", median(floorSwitches), 1);
            print("floor_switches_ratio", median(switchRatios));
            // The same minimal relay on Asio: what the gateway adds to it, and what Asio
            // adds to the epoll floor.
            print("asio_floor_tunnel_cpu_us", median(asioCpu), 1);
            print("asio_floor_cpu_ratio", median(asioCpuRatios));
            print("asio_floor_rate_ratio", median(asioRateRatios));
            print("asio_over_floor_cpu_ratio", median(asioOverFloor));
        }

        if (wanted("owner")) {
            // The gateway without the check, with it, and with it answered at once, in rounds
            // whose order turns.
            const Route checkedRoute{(*checked)->Addr(), false}, handedOffRoute{(*handedOff)->Addr(), false};
            const long limit = quick ? 2000 : 20000;
            const auto budget = std::chrono::seconds(quick ? 1 : 4);
            const int rounds = quick ? 3 : 5;
            std::vector<double> rateRatios, cpuRatios, switchRatios, checkedCpu, handOffRates, handOffCpu;
            for (int i = 0; i < rounds; ++i) {
                Rate off, on, handOff;
                for (int k = 0; k < 3; ++k) {
                    switch ((i + k) % 3) {
                    case 0: off = tunnelRate(env, env.gwSocks, limit, budget, 4); break;
                    case 1: on = tunnelRate(env, checkedRoute, limit, budget, 4); break;
                    default: handOff = tunnelRate(env, handedOffRoute, limit, budget, 4); break;
                    }
                }
                for (const Rate* r : {&on, &handOff}) {
                    if (r->failures > 0)
                        std::fprintf(stderr, "checked tunnel failures: %ld (%s)\n", r->failures, r->firstError.c_str());
                }
                rateRatios.push_back(on.perSecond / std::max(1.0, off.perSecond));
                cpuRatios.push_back(on.cpuUsPerTunnel / std::max(1e-3, off.cpuUsPerTunnel));
                switchRatios.push_back(on.switchesPerTunnel / std::max(1e-3, off.switchesPerTunnel));
                checkedCpu.push_back(on.cpuUsPerTunnel);
                handOffRates.push_back(handOff.perSecond / std::max(1.0, off.perSecond));
                handOffCpu.push_back(handOff.cpuUsPerTunnel / std::max(1e-3, off.cpuUsPerTunnel));
            }
            if ((*checked)->Status().Refused != 0 || (*handedOff)->Status().Refused != 0) {
                return report(Error("the owner check refused this process's clients"));
            }
            print("owner_check_tunnel_ratio", median(rateRatios));
            print("owner_check_cpu_ratio", median(cpuRatios));
            print("owner_check_switches_ratio", median(switchRatios));
            print("owner_check_tunnel_cpu_us", median(checkedCpu), 1);
            // What the check's machinery costs apart from the system's answers.
            print("owner_handoff_tunnel_ratio", median(handOffRates));
            print("owner_handoff_cpu_ratio", median(handOffCpu));
            auto lookups = ownerLookups(env, quick ? 200 : 2000);
            if (!lookups) return report(lookups.error());
            print("owner_lookup_us_p50", median(*lookups), 1);
            print("owner_lookup_us_p99", percentile(*lookups, 0.99), 1);
        }
    }();

    (void)(*handedOff)->Close();
    (void)(*checked)->Close();
    (void)(*gw)->Close();
    (*gw)->waitIdle();
    floor.stop();
    asioFloor.stop();
    sink.stop();
    dante.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--only" && i + 1 < argc &&
                   (std::string_view(argv[i + 1]) == "memory" || std::string_view(argv[i + 1]) == "throughput" ||
                    std::string_view(argv[i + 1]) == "handshake" || std::string_view(argv[i + 1]) == "tunnels" ||
                    std::string_view(argv[i + 1]) == "owner")) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_gateway [--quick] [--only memory|throughput|handshake|tunnels|owner]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS}) ::signal(sig, onFatalSignal);
    ::signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/bench_gateway.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    int status = runAll(quick, only, dir);
    for (const char* f : {"danted.conf", "danted.log", "danted.out", "danted.pid"}) ::unlink((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
    return status;
}
