// TCP over POSIX sockets. A call under a deadline tries without blocking and waits in
// poll, whose timeout is the deadline; a call without one simply blocks in the system,
// which saves the failed try and the poll on every wait of a long-lived tunnel. Either
// way an abort is a shutdown, which wakes poll and blocked calls alike.
#include "base/net.hpp"

#include "base/ip.hpp"
#include "base/net_detail.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace vantor::net {
namespace {

std::string errorText(int err) {
    switch (err) {
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET: return "connection reset by peer";
        case ECONNABORTED: return "software caused connection abort";
        case EPIPE: return "broken pipe";
        case ETIMEDOUT: return "connection timed out";
        case ENETUNREACH: return "network is unreachable";
        case EHOSTUNREACH: return "no route to host";
        case EADDRINUSE: return "address already in use";
        case EADDRNOTAVAIL: return "cannot assign requested address";
        case EACCES: return "permission denied";
        case EAFNOSUPPORT: return "address family not supported by protocol";
        case EMFILE: return "too many open files";
        default: {
            char buf[128];
            std::snprintf(buf, sizeof buf, "socket error %d", err);
            return buf;
        }
    }
}

std::string sockaddrText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        if (!::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host)) return {};
        port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        if (!::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host)) return {};
        port = ntohs(a.sin6_port);
    } else {
        return {};
    }
    return ip::joinHostPort(host, port);
}

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
    sockaddr_storage ss{};
    std::memcpy(&ss, sa, std::min<std::size_t>(len, sizeof ss));
    return sockaddrText(ss);
}

std::string localText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return sockaddrText(ss);
}

class PosixConn final : public Conn {
public:
    PosixConn(int fd, const sockaddr* peer, socklen_t len) : fd_(fd) {
        std::memcpy(&peer_, peer, std::min<std::size_t>(len, sizeof peer_));
    }
    ~PosixConn() override { close(); }
    PosixConn(const PosixConn&) = delete;
    PosixConn& operator=(const PosixConn&) = delete;

    // Called once the connection is established, before it is shared.
    void setUp() {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return std::size_t{0};
        for (;;) {
            if (auto e = precheck("read", readDeadline_)) return fail(*e);
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), blocking(readDeadline_));
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                if (aborted_) return fail(errors().closed("read"));
                return fail("EOF", ErrorKind::eof);
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return fail(opError("read", err));
            if (auto w = wait(POLLIN, "read", readDeadline_); !w) return fail(w.error());
        }
    }

    Result<void> write(std::span<const char> data) override {
        std::size_t off = 0;
        do {
            if (auto e = precheck("write", writeDeadline_)) return fail(*e);
            if (data.empty()) return {};
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | blocking(writeDeadline_));
            if (n >= 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return fail(opError("write", err));
            if (auto w = wait(POLLOUT, "write", writeDeadline_); !w) return fail(w.error());
        } while (off < data.size());
        return {};
    }
    using Conn::write;

    void setReadDeadline(std::optional<Clock::time_point> at) override { readDeadline_.store(at); }
    void setWriteDeadline(std::optional<Clock::time_point> at) override { writeDeadline_.store(at); }

    Result<void> closeWrite() override {
        if (aborted_) return fail(errors().closed("shutdown"));
        if (::shutdown(fd_, SHUT_WR) != 0) return fail(opError("shutdown", errno));
        return {};
    }

    void abort() override {
        std::lock_guard lock(mu_);
        aborted_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    void close() override {
        std::lock_guard lock(mu_);
        aborted_ = true;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string localAddress() const override { return errors().local(); }
    std::string remoteAddress() const override { return errors().remote(); }

    bool aborted() const { return aborted_; }
    int fd() const { return fd_; }
    bool hasDeadline() const { return readDeadline_.load() || writeDeadline_.load(); }

    // Waits for an outgoing connect to finish, bounded by the write deadline; the events
    // poll saw.
    Result<short> waitConnected() { return wait(POLLOUT, "dial", writeDeadline_); }

private:
    Error opError(const char* op, int err) const { return errors().failure(op, aborted_, errorText(err)); }

    // The flag for one try: without a deadline the (blocking) socket may block in the call.
    static int blocking(const detail::DeadlineSlot& deadline) { return deadline.load() ? MSG_DONTWAIT : 0; }

    // Before a blocking call; names the connection only when it fails.
    std::optional<Error> precheck(const char* op, const detail::DeadlineSlot& deadline) const {
        if (aborted_) return errors().closed(op);
        if (deadline.passed()) return errors().timeout(op);
        return std::nullopt;
    }

    // The address texts, made when first needed: most connections never need them.
    const detail::ConnErrors& errors() const {
        if (!named_.load(std::memory_order_acquire)) {
            std::lock_guard lock(mu_);
            if (!named_.load(std::memory_order_relaxed)) {
                errors_.setAddresses(fd_ >= 0 ? localText(fd_) : std::string(),
                                     sockaddrText(reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_));
                named_.store(true, std::memory_order_release);
            }
        }
        return errors_;
    }

    // Waits until the socket is ready, giving the events seen; the deadline is re-read
    // after every wake-up.
    Result<short> wait(short events, const char* op, const detail::DeadlineSlot& deadline) {
        for (;;) {
            if (auto e = precheck(op, deadline)) return fail(*e);
            int timeoutMs = -1;
            if (auto at = deadline.load()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
                timeoutMs = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
            }
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, timeoutMs);
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail(opError(op, errno));
            }
            if (r > 0) {
                if (aborted_) return fail(errors().closed(op));
                return p.revents;
            }
        }
    }

    mutable std::mutex mu_;  // orders abort() against close(), so a shut down handle is ours
    int fd_;
    std::atomic<bool> aborted_{false};
    detail::DeadlineSlot readDeadline_;
    detail::DeadlineSlot writeDeadline_;
    sockaddr_in6 peer_{};  // room for either family, a fraction of sockaddr_storage
    mutable std::atomic<bool> named_{false};
    mutable detail::ConnErrors errors_;
};

Result<ConnPtr> connectTo(const ScopePtr& scope, const sockaddr* sa, socklen_t saLen, int family) {
    const std::string target = sockaddrText(sa, saLen);
    const std::string prefix = "dial tcp " + target + ": ";
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(prefix + "socket: " + errorText(errno));
    auto conn = std::make_unique<PosixConn>(fd, sa, saLen);
    const auto deadline = scope->deadline();
    conn->setWriteDeadline(deadline);
    CancelHook hook = scope->onCancel([c = conn.get()] { c->abort(); });

    int soErr = 0;
    Result<short> waited = short{0};
    if (::connect(fd, sa, saLen) != 0) {
        soErr = errno;
        if (soErr == EINPROGRESS || soErr == EINTR) {
            waited = conn->waitConnected();
            soErr = 0;
            // Writable alone means connected; only a failure needs asking which one.
            socklen_t len = sizeof soErr;
            if (waited && (*waited & (POLLERR | POLLHUP | POLLNVAL)) &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
                soErr = errno;
        }
    }
    hook.detach();
    // A cancel or deadline that raced the connect wins, as the caller asked for it.
    if (scope->done() || conn->aborted() || (deadline && Clock::now() >= *deadline))
        return fail(scope->err().value_or(Scope::deadlineError()));
    if (!waited) return fail(waited.error());
    if (soErr != 0) return fail(prefix + errorText(soErr));
    conn->setWriteDeadline(std::nullopt);
    int nonBlocking = 0;  // from here on calls block unless a deadline makes them try
    if (::ioctl(fd, FIONBIO, &nonBlocking) != 0) return fail(prefix + errorText(errno));
    conn->setUp();
    return ConnPtr(std::move(conn));
}

class PosixListener final : public Listener {
public:
    PosixListener(int fd, std::string address, int port) : fd_(fd), address_(std::move(address)), port_(port) {}
    ~PosixListener() override {
        close();
        std::lock_guard lock(mu_);
        if (fd_ >= 0) ::close(fd_);
    }
    PosixListener(const PosixListener&) = delete;
    PosixListener& operator=(const PosixListener&) = delete;

    Result<ConnPtr> accept() override {
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail(closedError());
            ++active_;
        }
        auto result = acceptLoop();
        std::lock_guard lock(mu_);
        if (--active_ == 0 && closed_ && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return result;
    }

    std::string address() const override { return address_; }
    int port() const override { return port_; }

    std::intptr_t release() override {
        std::lock_guard lock(mu_);
        if (closed_ || active_ > 0) return -1;
        closed_ = true;
        closedCv_.notify_all();
        return std::exchange(fd_, -1);
    }

    void close() override {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        closedCv_.notify_all();
        if (fd_ < 0) return;
        if (active_ > 0) {
            ::shutdown(fd_, SHUT_RDWR);  // wakes the accept, which then releases the handle
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    Error closedError() const {
        return Error("accept tcp " + address_ + ": use of closed network connection", ErrorKind::closed);
    }

    // Sleeps for the back-off; false once the listener is closed.
    bool backOff(int failures) {
        std::unique_lock lock(mu_);
        return !closedCv_.wait_for(lock, detail::acceptBackoff(failures), [&] { return closed_.load(); });
    }

    Result<ConnPtr> acceptLoop() {
        int failures = 0;
        for (;;) {
            if (closed_) return fail(closedError());
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            // The accepted socket blocks: see the top of the file.
            int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
            if (c >= 0) {
                if (closed_) {
                    ::close(c);
                    return fail(closedError());
                }
                // TCP_NODELAY came with the socket from the listener.
                return ConnPtr(std::make_unique<PosixConn>(c, reinterpret_cast<const sockaddr*>(&ss), len));
            }
            int err = errno;
            if (closed_) return fail(closedError());
            switch (err) {
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    // Out of descriptors or memory: the client waits in the backlog
                    // until some are released.
                    if (!backOff(failures++)) return fail(closedError());
                    continue;
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                    continue;  // the client gave up before we took it
                case EAGAIN:
#if EAGAIN != EWOULDBLOCK
                case EWOULDBLOCK:
#endif
                {
                    pollfd p{fd_, POLLIN, 0};
                    if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                        return fail("accept tcp " + address_ + ": " + errorText(errno));
                    continue;
                }
                default: return fail("accept tcp " + address_ + ": " + errorText(err));
            }
        }
    }

    std::mutex mu_;
    std::condition_variable closedCv_;
    int fd_;
    int active_ = 0;
    std::atomic<bool> closed_{false};
    const std::string address_;
    const int port_;
};

}  // namespace

namespace detail {

std::optional<Error> startSockets() { return std::nullopt; }

Result<std::vector<sockAddress>> lookup(const std::string& host, int port, bool numeric) {
    const int flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST | AI_PASSIVE : 0);
    auto found = askResolver<addrinfo>(::getaddrinfo, ::freeaddrinfo, host, port, flags,
                                       {SOCK_STREAM, IPPROTO_TCP, AF_INET, AF_INET6});
    if (found) return std::move(*found);
    const int rc = found.error();
    switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
        case EAI_FAIL: return fail("no such host");
        case EAI_AGAIN: return fail("temporary failure in name resolution");
        case EAI_SYSTEM: return fail(errorText(errno));
        default: return fail(::gai_strerror(rc));
    }
}

Result<ConnPtr> connectOne(const ScopePtr& scope, const sockAddress& to) {
    return connectTo(scope, reinterpret_cast<const sockaddr*>(to.bytes), static_cast<socklen_t>(to.length), to.family);
}

Result<ListenerPtr> listenOn(const sockAddress& at, int backlog, const std::string& prefix) {
    // Non-blocking, so a waiting accept holds no descriptor: one blocked in the system
    // takes its descriptor before a client arrives.
    int fd = ::socket(at.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(prefix + "socket: " + errorText(errno));
    int one = 1;
    // A restarted server may bind again while old connections sit in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit it: one call here instead of one per connection.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(at.bytes), static_cast<socklen_t>(at.length)) != 0) {
        int err = errno;
        ::close(fd);
        return fail(prefix + "bind: " + errorText(err));
    }
    if (::listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return fail(prefix + "listen: " + errorText(err));
    }
    std::string bound = localText(fd);
    const int port = portOf(bound);
    return ListenerPtr(std::make_unique<PosixListener>(fd, std::move(bound), port));
}

}  // namespace detail
}  // namespace vantor::net
