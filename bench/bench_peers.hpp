// Peers shared by the stand-alone benchmarks: a danted on a free loopback port (stopped by
// its process group, also on failure and fatal signals; it runs under `timeout`, so a killed
// benchmark cannot leave it behind for long) and an epoll sink/echo server thread.
// Only 127.0.0.1 is ever used.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"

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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantor::benchpeers {

inline double clockSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Context switches (voluntary and not) of the calling thread or of the whole process. On a
// virtual machine a switch costs more than most system calls, so this is the steadier
// figure for the work behind a connection.
inline long contextSwitches(int who) {
    rusage u{};
    if (::getrusage(who, &u) != 0) return 0;
    return u.ru_nvcsw + u.ru_nivcsw;
}

// --- dante -----------------------------------------------------------------------------

// The group of the running danted, for the fatal-signal handler.
inline volatile sig_atomic_t gPeerGroup = 0;

inline void onFatalSignal(int sig) {
    pid_t group = gPeerGroup;
    if (group > 0) ::kill(-group, SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

inline Result<int> freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return fail("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    if (port <= 0) return fail("no free loopback port");
    return port;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Dante {
public:
    Dante(std::string dir) : dir_(std::move(dir)) {}
    ~Dante() { stop(); }
    Dante(const Dante&) = delete;
    Dante& operator=(const Dante&) = delete;

    Result<void> start() {
        std::string lastLog;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto port = freeLoopbackPort();
            if (!port) return fail(port.error());
            if (auto r = launch(*port); r) return {};
            lastLog = readText(dir_ + "/danted.log") + readText(dir_ + "/danted.out");
            stop();
        }
        return fail("danted did not come up; its log:\n" + lastLog);
    }

    int port() const { return port_; }

    // SIGTERM to the whole group (timeout, danted and its helper processes), then SIGKILL.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        bool reaped = false;
        for (int i = 0; i < 60 && !reaped; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!reaped) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Helpers that outlived the leader are still in its group.
        for (int i = 0; i < 40 && ::kill(-pid_, 0) == 0; ++i) {
            if (i == 20) ::kill(-pid_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        gPeerGroup = 0;
        pid_ = -1;
    }

private:
    Result<void> launch(int port) {
        const passwd* pw = ::getpwuid(::geteuid());
        if (!pw) return fail("no user name");
        const std::string conf = dir_ + "/danted.conf";
        {
            std::ofstream out(conf, std::ios::trunc);
            out << "logoutput: " << dir_ << "/danted.out\n"
                << "internal: 127.0.0.1 port = " << port << "\n"
                << "external: 127.0.0.1\n"
                << "clientmethod: none\n"
                << "socksmethod: none\n"
                << "user.privileged: " << pw->pw_name << "\n"
                << "user.unprivileged: " << pw->pw_name << "\n"
                << "client pass {\n    from: 127.0.0.0/8 to: 0.0.0.0/0\n    log: error\n}\n"
                << "socks pass {\n    from: 127.0.0.0/8 to: 127.0.0.0/8\n    command: connect\n    log: error\n}\n";
            if (!out) return fail("cannot write danted.conf");
        }
        const std::string log = dir_ + "/danted.log";
        const std::string pidFile = dir_ + "/danted.pid";
        const char* danted = ::access("/usr/sbin/danted", X_OK) == 0 ? "/usr/sbin/danted" : "danted";
        std::vector<std::string> args = {"timeout", "600", danted, "-f", conf, "-p", pidFile};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, "timeout", &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return fail("cannot start danted: " + std::string(std::strerror(rc)));
        pid_ = pid;
        gPeerGroup = pid;
        port_ = port;

        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                gPeerGroup = 0;
                return fail("danted exited");
            }
            auto c = net::dialTCP(Scope::background(), "127.0.0.1:" + std::to_string(port));
            if (c) {
                (*c)->close();
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fail("danted does not accept");
    }

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// --- sink --------------------------------------------------------------------------

// One epoll thread serving three listeners. Non-blocking raw sockets keep the sink's own
// cost per connection tiny (no thread per connection), so it barely shows in the figures.
class Sink {
public:
    enum Mode { discard, echoClose, echo };
    // discard:   reads everything; at end of stream answers 'k' and closes
    // echoClose: echoes the first read, then closes (the server closes first, so
    //            TIME_WAIT stays on accepting sides and client ports are not used up)
    // echo:      echoes until the client closes (idle tunnels)

    ~Sink() { stop(); }

    Result<void> start() {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ep_ < 0 || wake_ < 0) return fail("epoll setup failed");
        add(wake_, Entry{wake_, discard, false, true});
        for (Mode m : {discard, echoClose, echo}) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                if (fd >= 0) ::close(fd);
                return fail("sink listen failed");
            }
            ports_[m] = ntohs(a.sin_port);
            add(fd, Entry{fd, m, true, false});
        }
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "bench-sink");  // told apart in a profile
            tid_ = ::gettid();
            run();
        });
        return {};
    }

    int port(Mode m) const { return ports_[m]; }
    std::string address(Mode m) const { return "127.0.0.1:" + std::to_string(port(m)); }

    // CPU time of the sink thread so far.
    double cpu() {
        clockid_t id;
        if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &id) != 0) return 0;
        return clockSeconds(id);
    }

    // Context switches of the sink thread so far.
    long switches() const;

    void stop() {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        for (auto& [fd, e] : entries_) ::close(fd);
        entries_.clear();
        if (ep_ >= 0) ::close(ep_);
        ep_ = -1;
    }

private:
    struct Entry {
        int fd;
        Mode mode;
        bool listener;
        bool wake;
    };

    void add(int fd, Entry e) {
        entries_[fd] = e;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    void drop(int fd) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        entries_.erase(fd);
    }

    void run() {
        std::vector<char> buf(256 * 1024);
        epoll_event events[64];
        for (;;) {
            int n = ::epoll_wait(ep_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                auto it = entries_.find(events[i].data.fd);
                if (it == entries_.end()) continue;
                Entry e = it->second;
                if (e.wake) return;
                if (e.listener) {
                    for (;;) {
                        int c = ::accept4(e.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) break;
                        int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        add(c, Entry{c, e.mode, false, false});
                    }
                    continue;
                }
                serve(e, buf);
            }
        }
    }

    void serve(const Entry& e, std::vector<char>& buf) {
        // A few reads per wake-up keep ten bulk streams fair; level triggering brings us back.
        for (int round = 0; round < 4; ++round) {
            ssize_t r = ::recv(e.fd, buf.data(), buf.size(), 0);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                return drop(e.fd);
            }
            if (r == 0) {
                if (e.mode == discard) (void)!::send(e.fd, "k", 1, MSG_NOSIGNAL);
                return drop(e.fd);
            }
            if (e.mode == discard) continue;
            // Echoed data is a few bytes: the socket buffer always takes it.
            if (::send(e.fd, buf.data(), static_cast<std::size_t>(r), MSG_NOSIGNAL) != r || e.mode == echoClose) {
                return drop(e.fd);
            }
        }
    }

    int ep_ = -1;
    int wake_ = -1;
    int ports_[3] = {};
    std::map<int, Entry> entries_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
};

// Figures: medians, percentiles and the `name: value` lines.
// A numeric field of /proc/self/status (VmRSS, Threads, ...) or of another status file, or -1.
inline long statusField(const char* name, const std::string& file = "/proc/self/status") {
    std::ifstream in(file);
    std::string line;
    const std::size_t len = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':') {
            return std::strtol(line.c_str() + len + 1, nullptr, 10);
        }
    }
    return -1;
}
inline long rssKiB() { return statusField("VmRSS"); }
inline long threadCount() { return statusField("Threads"); }

inline long Sink::switches() const {
    const std::string file = "/proc/self/task/" + std::to_string(tid_.load()) + "/status";
    return statusField("voluntary_ctxt_switches", file) + statusField("nonvoluntary_ctxt_switches", file);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

inline void print(const char* name, double value, int decimals = 3) { std::printf("%s: %.*f\n", name, decimals, value); }

}  // namespace vantor::benchpeers
