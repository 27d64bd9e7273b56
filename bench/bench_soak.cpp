// Soak and fault figures for the gateway under load and hostile clients:
// client -> gateway -> dante -> sink on loopback, the gateway in this process.
//
//   soak_*               tunnels held open at once, each verified by an echo, and what they cost
//   stalled_*            clients that connect and never speak, while the tunnels stay open
//   hostile_rss_*        memory while clients send a chunk-size line that never ends
//   accept_recovered     a client served after the process ran out of descriptors
//   lock_close_ms        how long a running download goes on after the client lock
//
// Every load is bounded in count and in time; only 127.0.0.1 is dialled.
//
//   bench_soak [--quick]
// --quick runs tiny counts with a short handshake limit (a smoke run, a few seconds).
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"
#include "gateway/chain.hpp"
#include "gateway/gateway.hpp"
#include "gateway/protocol.hpp"

#include "bench_peers.hpp"
#include "bench_tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vantor;
using namespace vantor::benchpeers;
using namespace std::chrono_literals;
using std::chrono::duration;

void report(const char* what, const Error& e) { std::fprintf(stderr, "bench_soak: %s: %s\n", what, e.message().c_str()); }

// --- clients -----------------------------------------------------------------------

// A plain loopback socket to port, connected (blocking) or -1.
int rawConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds many tunnels; opened by a few threads at once, as browsers do.
struct Held {
    std::vector<net::ConnPtr> conns;
    long failures = 0;
    std::string firstError;
};

std::size_t countHeld(const Held& h) {
    return static_cast<std::size_t>(std::count_if(h.conns.begin(), h.conns.end(), [](auto& c) { return bool(c); }));
}

Held openMany(const std::string& proxy, const std::string& target, int count, int openers) {
    Held h;
    h.conns.resize(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::mutex mu;
    const auto stopAt = Clock::now() + 120s;
    std::vector<std::thread> threads;
    for (int t = 0; t < openers; ++t) {
        threads.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < count && Clock::now() < stopAt;) {
                auto c = openTunnel(proxy, target);
                Result<void> r = c ? echo(**c, static_cast<char>('a' + i % 26)) : Result<void>(fail(c.error()));
                if (r) {
                    h.conns[static_cast<std::size_t>(i)] = std::move(*c);
                    continue;
                }
                std::lock_guard lock(mu);
                if (h.firstError.empty()) h.firstError = r.error().message();
            }
        });
    }
    for (auto& t : threads) t.join();
    // Those the time bound left unopened count as failures too.
    h.failures = count - static_cast<long>(countHeld(h));
    return h;
}

// Verifies every held tunnel once more; returns the failures.
long verifyAll(Held& h) {
    long failures = 0;
    for (std::size_t i = 0; i < h.conns.size(); ++i) {
        if (!h.conns[i]) continue;
        if (auto r = echo(*h.conns[i], static_cast<char>('A' + i % 26)); !r) {
            if (failures++ == 0 && h.firstError.empty()) h.firstError = r.error().message();
            h.conns[i].reset();
        }
    }
    return failures;
}

void closeAll(Held& h) {
    for (auto& c : h.conns) {
        if (c) c->close();
    }
    h.conns.clear();
}

void settle(gateway::Gateway& gw, Clock::duration bound = 10s) {
    for (auto end = Clock::now() + bound; gw.Status().Active != 0 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
}

// --- stalled handshakes --------------------------------------------------------------

struct Stalled {
    int connected = 0;
    int closed = 0;
    double lastClosedS = -1;
};

// Connects count clients that send nothing and waits (bounded) until the gateway has
// closed each of them.
Stalled stall(int port, int count, Clock::duration bound) {
    Stalled s;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return s;
    std::vector<int> fds;
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = rawConnect(port);
        if (fd < 0) break;
        fds.push_back(fd);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    s.connected = static_cast<int>(fds.size());
    const auto end = t0 + bound;
    epoll_event events[64];
    while (s.closed < s.connected && Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int n = ::epoll_wait(ep, events, 64, static_cast<int>(std::max<long long>(1, left)));
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            char b[64];
            ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // an answer, not an end yet
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            ++s.closed;
            s.lastClosedS = duration<double>(Clock::now() - t0).count();
        }
    }
    for (int fd : fds) ::close(fd);
    ::close(ep);
    return s;
}

// --- hostile chunk line --------------------------------------------------------------

struct Hostile {
    double sentMiB = 0;
    long connections = 0;
    long baseKiB = 0;
    long peakKiB = 0;
    long afterKiB = 0;
};

// Clients that each send a chunk-size line that never ends, until the gateway cuts them,
// one after another from `workers` threads, until total bytes have gone out (or time is
// up). Each connection may hold its bounded request buffer (some 130 KiB) meanwhile.
Hostile hostile(gateway::Gateway& gw, int port, const std::string& target, std::uint64_t total, int workers) {
    static const std::string fill(64 * 1024, '7');
    const std::string head = "POST http://" + target + "/upload HTTP/1.1\r\nHost: " + target +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::atomic<std::uint64_t> sent{0};
    std::atomic<long> connections{0};
    const auto stopAt = Clock::now() + 180s;
    auto run = [&](std::uint64_t limit) {
        while (sent.load() < limit && Clock::now() < stopAt) {
            int fd = rawConnect(port);
            if (fd < 0) return;
            ++connections;
            timeval t{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
                // Bounded per connection too: a gateway that never cuts still ends the run.
                for (std::uint64_t mine = 0; mine < 64ull * 1024 * 1024 && sent.load() < limit;) {
                    ssize_t n = ::send(fd, fill.data(), fill.size(), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    mine += static_cast<std::uint64_t>(n);
                    sent += static_cast<std::uint64_t>(n);
                }
            }
            ::close(fd);
        }
    };
    auto many = [&](std::uint64_t limit, std::atomic<bool>* done) {
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i) threads.emplace_back(run, limit);
        for (auto& t : threads) t.join();
        if (done) *done = true;
    };

    // A first round of the same kind: thread stacks and buffers the gateway reuses later
    // are then in the baseline.
    many(16ull * 1024 * 1024, nullptr);
    settle(gw);
    Hostile h;
    h.baseKiB = rssKiB();
    sent = 0;
    connections = 0;
    h.peakKiB = h.baseKiB;
    std::atomic<bool> done{false};
    std::thread load(many, total, &done);
    while (!done.load()) {
        h.peakKiB = std::max(h.peakKiB, rssKiB());
        std::this_thread::sleep_for(20ms);
    }
    load.join();
    settle(gw);
    h.afterKiB = rssKiB();
    h.sentMiB = static_cast<double>(sent.load()) / (1024.0 * 1024);
    h.connections = connections.load();
    return h;
}

// --- download cut by the lock ----------------------------------------------------------

// A server that sends to each client at a steady pace until the client is gone or a
// bound is reached.
class Source {
public:
    ~Source() { stop(); }

    Result<void> start() {
        auto l = net::listenTCP("127.0.0.1:0");
        if (!l) return fail(l.error());
        listener_ = std::move(*l);
        thread_ = std::thread([this] {
            static const std::string chunk(16 * 1024, 'd');
            for (;;) {
                auto c = listener_->accept();
                if (!c) return;
                auto& conn = **c;
                conn.setWriteDeadline(Clock::now() + 30s);
                // 8 MiB/s for at most 20 s: faster than the client reads, so queues fill.
                for (int i = 0; i < 10000; ++i) {
                    if (!conn.write(chunk)) break;
                    std::this_thread::sleep_for(2ms);
                }
                conn.close();
            }
        });
        return {};
    }
    std::string address() const { return listener_->address(); }
    void stop() {
        if (listener_) listener_->close();
        if (thread_.joinable()) thread_.join();
    }

private:
    net::ListenerPtr listener_;
    std::thread thread_;
};

struct Cut {
    double ms = -1;  // -1: not cut within the bound
    std::uint64_t bytesAfter = 0;
};

Result<Cut> lockCut(gateway::Gateway& gw, const std::string& proxy, const std::string& target,
                    Clock::duration before) {
    auto c = openTunnel(proxy, target);
    if (!c) return fail(c.error());
    auto& conn = **c;
    conn.setDeadline(std::nullopt);
    char buf[16 * 1024];
    // Reading at 4 MiB/s while the source sends at 8: everything on the way fills up.
    const auto lockAt = Clock::now() + before;
    conn.setReadDeadline(Clock::now() + kIoLimit);
    while (Clock::now() < lockAt) {
        if (auto n = conn.read(buf); !n) return fail(n.error().wrap("download before the lock: "));
        std::this_thread::sleep_for(4ms);
    }
    if (auto r = gw.SetClientAccess(false); !r) return fail(r.error());
    const auto locked = Clock::now();
    Cut cut;
    conn.setReadDeadline(locked + 15s);
    Result<std::size_t> n;
    while ((n = conn.read(buf))) cut.bytesAfter += *n;
    if (!n.error().is(ErrorKind::timeout)) cut.ms = duration<double, std::milli>(Clock::now() - locked).count();
    conn.close();
    if (auto r = gw.SetClientAccess(true); !r) return fail(r.error());
    return cut;
}

// --- descriptors exhausted -------------------------------------------------------------

// True when, after every descriptor was taken under a low limit and then released, a
// client gets a working tunnel again.
bool acceptRecovers(gateway::Gateway& gw, const std::string& target) {
    const int port = gw.Port();
    // Made beforehand: while descriptors are out, only plain system calls run here.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    std::vector<int> held;
    for (int i = 0; i < 1024; ++i) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::usleep(500 * 1000);  // the gateway's accept meets the limit meanwhile, several times
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (connected != 0 || held.empty()) {
        ::close(client);
        return false;
    }
    // The client that waited in the backlog meanwhile, then a fresh one.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[2] = {};
    bool ok = ::send(client, "\x05\x01\x00", 3, MSG_NOSIGNAL) == 3 && ::recv(client, reply, 2, MSG_WAITALL) == 2 &&
              reply[0] == '\x05' && reply[1] == '\x00';
    ::close(client);
    auto fresh = openTunnel(gw.Addr(), target);
    ok = ok && fresh && echo(**fresh, 'r');
    if (fresh) (*fresh)->close();
    return ok;
}

// --- main ------------------------------------------------------------------------------

struct Counts {
    int tunnels;
    int stalled;
    std::uint64_t hostileBytes;
    std::chrono::milliseconds handshake;
    std::chrono::milliseconds download;  // before the lock
};

// Each held tunnel costs four descriptors here (client, both gateway sides, sink) and a
// stalled client two; the rest is the benchmark's own.
constexpr int kFdsPerTunnel = 4;
constexpr int kFdsPerStalled = 2;
constexpr int kFdReserve = 256;

int runAll(Counts n, const std::string& dir) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);  // danted inherits it too
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const long fit = (static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20)) - kFdReserve -
                      static_cast<long>(n.stalled) * kFdsPerStalled) / kFdsPerTunnel;
    if (fit < n.tunnels) {
        std::fprintf(stderr, "bench_soak: RLIMIT_NOFILE hard limit %ld holds %ld tunnels, not %d\n",
                     static_cast<long>(lim.rlim_max), std::max(0L, fit), n.tunnels);
        n.tunnels = static_cast<int>(std::max(0L, fit));
    }
    print("nofile_limit", static_cast<double>(lim.rlim_cur), 0);

    Dante dante(dir);
    if (auto r = dante.start(); !r) return report("danted", r.error()), 1;
    Sink sink;
    if (auto r = sink.start(); !r) return report("sink", r.error()), 1;
    Source source;
    if (auto r = source.start(); !r) return report("source", r.error()), 1;
    gateway::Limits limits;
    limits.handshake = n.handshake;
    auto gwr = gateway::Gateway::New("127.0.0.1:0", limits);
    if (!gwr) return report("gateway", gwr.error()), 1;
    auto& gw = **gwr;
    gateway::Config config;
    config.Exit.Type = "socks5";
    config.Exit.Host = "127.0.0.1";
    config.Exit.Port = dante.port();
    if (auto r = gw.Configure(config); !r) {
        report("configure", r.error());
        (void)gw.Close();
        return 1;
    }
    const std::string danteAddr = "127.0.0.1:" + std::to_string(dante.port());
    const std::string echoTarget = sink.address(Sink::echo);
    int status = 0;

    // Soak: the direct run first warms this process's heap and shows the benchmark's own
    // share per tunnel (client and sink ends); the gateway run's growth is then its own.
    {
        const long rss0 = rssKiB();
        Held direct = openMany(danteAddr, echoTarget, n.tunnels, 8);
        const long rss1 = rssKiB();
        const std::size_t heldDirect = countHeld(direct);
        closeAll(direct);
        print("soak_rss_kib_per_tunnel_direct", static_cast<double>(rss1 - rss0) / std::max<std::size_t>(1, heldDirect), 1);
        if (direct.failures) std::fprintf(stderr, "direct tunnel failures: %ld (%s)\n", direct.failures, direct.firstError.c_str());
        std::this_thread::sleep_for(500ms);  // dante lets the direct sessions go
    }
    {
        const long rss0 = rssKiB();
        const long threads0 = threadCount();
        Held held = openMany(gw.Addr(), echoTarget, n.tunnels, 8);
        std::this_thread::sleep_for(300ms);
        const long rss1 = rssKiB();
        const long threads1 = threadCount();
        long failures = held.failures;
        const std::size_t opened = countHeld(held);

        // The stalled clients come while the tunnels are open; afterwards every tunnel
        // still answers.
        const auto bound = n.handshake + 15s;
        Stalled s = stall(gw.Port(), n.stalled, bound);
        const long afterStall = verifyAll(held);
        failures += afterStall;
        const long activeAfter = gw.Status().Active;

        print("soak_tunnels", static_cast<double>(opened), 0);
        print("soak_failures", static_cast<double>(failures), 0);
        print("soak_rss_kib_per_tunnel", static_cast<double>(rss1 - rss0) / std::max<std::size_t>(1, opened), 1);
        print("soak_threads", static_cast<double>(threads1), 0);
        print("soak_threads_added", static_cast<double>(threads1 - threads0), 0);
        print("stalled_handshakes", s.connected, 0);
        print("stalled_closed", s.closed, 0);
        print("stalled_closed_s", s.lastClosedS, 2);
        print("soak_tunnels_lost_during_stall", static_cast<double>(afterStall), 0);
        print("soak_active_after_stall", static_cast<double>(activeAfter), 0);
        if (failures) std::fprintf(stderr, "soak failures: %ld (%s)\n", failures, held.firstError.c_str());
        if (failures || s.closed != s.connected || s.connected != n.stalled) status = 1;
        closeAll(held);
        settle(gw, 30s);
    }

    {
        Hostile h = hostile(gw, gw.Port(), sink.address(Sink::discard), n.hostileBytes, 1);
        print("hostile_sent_mib", h.sentMiB, 0);
        print("hostile_connections", static_cast<double>(h.connections), 0);
        print("hostile_rss_growth_kib", static_cast<double>(h.peakKiB - h.baseKiB), 0);
        print("hostile_rss_growth_after_kib", static_cast<double>(h.afterKiB - h.baseKiB), 0);
    }

    {
        std::vector<double> ms;
        std::uint64_t after = 0;
        for (int i = 0; i < 3; ++i) {
            auto cut = lockCut(gw, gw.Addr(), source.address(), n.download);
            if (!cut) {
                report("lock", cut.error());
                status = 1;
                break;
            }
            ms.push_back(cut->ms < 0 ? 1e9 : cut->ms);
            after = std::max(after, cut->bytesAfter);
        }
        if (!ms.empty()) {
            print("lock_close_ms", median(ms), 2);
            print("lock_close_ms_max", *std::max_element(ms.begin(), ms.end()), 2);
            print("lock_bytes_after_max", static_cast<double>(after), 0);
        }
        settle(gw);
    }

    {
        const bool ok = acceptRecovers(gw, echoTarget);
        print("accept_recovered", ok ? 1 : 0, 0);
        if (!ok) status = 1;
    }

    (void)gw.Close();
    if (!gw.waitIdleFor(30s)) std::fprintf(stderr, "bench_soak: gateway tasks still running after close\n");
    source.stop();
    sink.stop();
    dante.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Counts n{2000, 1000, 256ull * 1024 * 1024, 15000ms, 1500ms};
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") {
            n = Counts{40, 20, 4ull * 1024 * 1024, 1000ms, 300ms};
        } else {
            std::fprintf(stderr, "usage: bench_soak [--quick]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS}) ::signal(sig, onFatalSignal);
    ::signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/bench_soak.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    int status = runAll(n, dir);
    for (const char* f : {"danted.conf", "danted.log", "danted.out", "danted.pid"}) ::unlink((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
    return status;
}
