// TCP over Winsock. Every read, write, connect and accept is an overlapped operation
// waited on together with a per-connection abort event, so a deadline is a wait timeout
// and an abort wakes the wait at once; the operation is then cancelled and its
// completion collected before the call returns (the OVERLAPPED lives on our stack).
#include "base/net.hpp"

#include "base/ip.hpp"
#include "base/net_detail.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace vantor::net {
namespace {

std::optional<Error> startWinsock() {
    static const int rc = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (rc != 0) return Error("winsock start-up failed (" + std::to_string(rc) + ")");
    return std::nullopt;
}

std::string errorText(int err) {
    switch (err) {
        case WSAECONNREFUSED:
        case ERROR_CONNECTION_REFUSED:
        case ERROR_PORT_UNREACHABLE: return "connection refused";
        case WSAECONNRESET:
        case ERROR_NETNAME_DELETED: return "connection reset by peer";
        case WSAECONNABORTED:
        case ERROR_CONNECTION_ABORTED: return "software caused connection abort";
        case WSAESHUTDOWN: return "broken pipe";
        case WSAETIMEDOUT:
        case ERROR_SEM_TIMEOUT: return "connection timed out";
        case WSAENETUNREACH:
        case ERROR_NETWORK_UNREACHABLE: return "network is unreachable";
        case WSAEHOSTUNREACH:
        case ERROR_HOST_UNREACHABLE: return "no route to host";
        case WSAEADDRINUSE: return "address already in use";
        case WSAEADDRNOTAVAIL: return "cannot assign requested address";
        case WSAEACCES: return "permission denied";
        case WSAEAFNOSUPPORT: return "address family not supported by protocol";
        case WSAEMFILE: return "too many open files";
        case WSAENOTCONN: return "socket is not connected";
        default: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "winsock error %d", err);
            return buf;
        }
    }
}

std::string sockaddrText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, &ss, sizeof a);
        if (!::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host)) return {};
        port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        sockaddr_in6 a;
        std::memcpy(&a, &ss, sizeof a);
        if (!::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host)) return {};
        port = ntohs(a.sin6_port);
    } else {
        return {};
    }
    return ip::joinHostPort(host, port);
}

std::string sockaddrText(const sockaddr* sa, std::size_t len) {
    sockaddr_storage ss{};
    std::memcpy(&ss, sa, std::min(len, sizeof ss));
    return sockaddrText(ss);
}

std::string localText(SOCKET s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return sockaddrText(ss);
}

std::string peerText(SOCKET s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return sockaddrText(ss);
}

SOCKET newSocket(int family) {
    return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

template <class Fn>
Fn extension(SOCKET s, GUID id) {
    Fn fn = nullptr;
    DWORD bytes = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr, nullptr) != 0)
        return nullptr;
    return fn;
}

class Event {
public:
    Event() : h_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (h_) ::CloseHandle(h_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

// The outcome of one overlapped operation.
struct Completion {
    bool ok = false;
    DWORD bytes = 0;
    int err = 0;
    bool timedOut = false;
    bool interrupted = false;  // the abort/close event fired
};

// Waits for an overlapped operation on s (started with ov.hEvent = done) until it
// completes, the deadline passes or stop is signalled; in the last two cases the
// operation is cancelled. Always returns with the operation finished.
Completion complete(SOCKET s, OVERLAPPED& ov, HANDLE stop, const detail::DeadlineSlot* deadline) {
    Completion c;
    HANDLE handles[2] = {ov.hEvent, stop};
    for (;;) {
        DWORD ms = INFINITE;
        if (auto at = deadline ? deadline->load() : std::nullopt) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
            if (left <= 0) {
                c.timedOut = true;
                break;
            }
            ms = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
        }
        DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, ms);
        if (w == WAIT_OBJECT_0) break;
        if (w == WAIT_OBJECT_0 + 1) {
            c.interrupted = true;
            break;
        }
        if (w == WAIT_TIMEOUT) continue;  // the loop re-reads the deadline
        c.interrupted = true;             // the wait itself failed: give the operation up
        break;
    }
    if (c.timedOut || c.interrupted) ::CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
    DWORD flags = 0;
    c.ok = ::WSAGetOverlappedResult(s, &ov, &c.bytes, TRUE, &flags) != FALSE;
    if (!c.ok) c.err = ::WSAGetLastError();
    return c;
}

class WinConn final : public Conn {
public:
    explicit WinConn(SOCKET s) : s_(s) {}
    ~WinConn() override { close(); }
    WinConn(const WinConn&) = delete;
    WinConn& operator=(const WinConn&) = delete;

    bool eventsReady() const { return abortEv_ && readEv_ && writeEv_; }

    // Called once the connection is established, before it is shared.
    void setUp() {
        BOOL one = TRUE;
        ::setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        errors_.setAddresses(localText(s_), peerText(s_));
    }

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (auto e = errors_.precheck("read", aborted_, readDeadline_)) return fail(*e);
        WSABUF b{static_cast<ULONG>(std::min<std::size_t>(buf.size(), 1u << 30)), buf.data()};
        OVERLAPPED ov{};
        ov.hEvent = readEv_.get();
        ::ResetEvent(ov.hEvent);
        DWORD flags = 0;
        if (::WSARecv(s_, &b, 1, nullptr, &flags, &ov, nullptr) != 0) {
            int err = ::WSAGetLastError();
            if (err != WSA_IO_PENDING) return fail(opError("read", err));
        }
        Completion c = complete(s_, ov, abortEv_.get(), &readDeadline_);
        if (c.ok && c.bytes > 0) return static_cast<std::size_t>(c.bytes);
        if (aborted_) return fail(errors_.closed("read"));
        if (c.ok) return fail("EOF", ErrorKind::eof);
        if (c.timedOut) return fail(errors_.timeout("read"));
        return fail(opError("read", c.err));
    }

    Result<void> write(std::span<const char> data) override {
        std::size_t off = 0;
        do {
            if (auto e = errors_.precheck("write", aborted_, writeDeadline_)) return fail(*e);
            if (data.empty()) return {};
            std::size_t chunk = std::min<std::size_t>(data.size() - off, 1u << 30);
            WSABUF b{static_cast<ULONG>(chunk), const_cast<char*>(data.data() + off)};
            OVERLAPPED ov{};
            ov.hEvent = writeEv_.get();
            ::ResetEvent(ov.hEvent);
            if (::WSASend(s_, &b, 1, nullptr, 0, &ov, nullptr) != 0) {
                int err = ::WSAGetLastError();
                if (err != WSA_IO_PENDING) return fail(opError("write", err));
            }
            Completion c = complete(s_, ov, abortEv_.get(), &writeDeadline_);
            if (aborted_) return fail(errors_.closed("write"));
            if (!c.ok) return fail(c.timedOut ? errors_.timeout("write") : opError("write", c.err));
            if (c.bytes == 0) return fail(opError("write", WSAESHUTDOWN));
            off += c.bytes;
        } while (off < data.size());
        return {};
    }
    using Conn::write;

    void setReadDeadline(std::optional<Clock::time_point> at) override { readDeadline_.store(at); }
    void setWriteDeadline(std::optional<Clock::time_point> at) override { writeDeadline_.store(at); }

    Result<void> closeWrite() override {
        if (aborted_) return fail(errors_.closed("shutdown"));
        if (::shutdown(s_, SD_SEND) != 0) return fail(opError("shutdown", ::WSAGetLastError()));
        return {};
    }

    void abort() override {
        std::lock_guard lock(mu_);
        aborted_ = true;
        ::SetEvent(abortEv_.get());
        if (s_ != INVALID_SOCKET) ::shutdown(s_, SD_BOTH);
    }

    void close() override {
        std::lock_guard lock(mu_);
        aborted_ = true;
        ::SetEvent(abortEv_.get());
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }

    std::string localAddress() const override { return errors_.local(); }
    std::string remoteAddress() const override { return errors_.remote(); }

    bool aborted() const { return aborted_; }

    // Connects with ConnectEx (the socket must be bound), bounded by the write deadline.
    // Returns 0 or the failure's error code; -1 when interrupted or out of time.
    int connect(LPFN_CONNECTEX connectEx, const sockaddr* sa, int len) {
        OVERLAPPED ov{};
        ov.hEvent = writeEv_.get();
        ::ResetEvent(ov.hEvent);
        if (!connectEx(s_, sa, len, nullptr, 0, nullptr, &ov)) {
            int err = ::WSAGetLastError();
            if (err != ERROR_IO_PENDING) return err;
        }
        Completion c = complete(s_, ov, abortEv_.get(), &writeDeadline_);
        if (c.timedOut || aborted_) return -1;
        if (!c.ok) return c.err;
        // Lets getpeername and shutdown work on the socket.
        ::setsockopt(s_, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
        return 0;
    }

private:
    // Once aborted, whatever the socket reports (Wine gives WSAEINVAL) means closed.
    Error opError(const char* op, int err) const { return errors_.failure(op, aborted_, errorText(err)); }

    std::mutex mu_;  // orders abort() against close(), so a shut down handle is ours
    SOCKET s_;
    Event abortEv_;  // set once, never reset: every later wait ends at once
    Event readEv_;
    Event writeEv_;
    std::atomic<bool> aborted_{false};
    detail::DeadlineSlot readDeadline_;
    detail::DeadlineSlot writeDeadline_;
    detail::ConnErrors errors_;
};

Result<ConnPtr> connectTo(const ScopePtr& scope, const sockaddr* sa, int saLen, int family) {
    const std::string target = sockaddrText(sa, static_cast<std::size_t>(saLen));
    const std::string prefix = "dial tcp " + target + ": ";
    SOCKET s = newSocket(family);
    if (s == INVALID_SOCKET) return fail(prefix + "socket: " + errorText(::WSAGetLastError()));
    auto conn = std::make_unique<WinConn>(s);
    if (!conn->eventsReady()) return fail(prefix + "cannot create event");

    sockaddr_storage any{};
    any.ss_family = static_cast<ADDRESS_FAMILY>(family);
    int anyLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), anyLen) != 0)
        return fail(prefix + "bind: " + errorText(::WSAGetLastError()));
    auto connectEx = extension<LPFN_CONNECTEX>(s, WSAID_CONNECTEX);
    if (!connectEx) return fail(prefix + "ConnectEx unavailable");

    const auto deadline = scope->deadline();
    conn->setWriteDeadline(deadline);
    CancelHook hook = scope->onCancel([c = conn.get()] { c->abort(); });
    int err = conn->connect(connectEx, sa, saLen);
    hook.detach();
    // A cancel or deadline that raced the connect wins, as the caller asked for it.
    if (scope->done() || conn->aborted() || err == -1 || (deadline && Clock::now() >= *deadline))
        return fail(scope->err().value_or(Scope::deadlineError()));
    if (err != 0) return fail(prefix + errorText(err));
    conn->setWriteDeadline(std::nullopt);
    conn->setUp();
    return ConnPtr(std::move(conn));
}

class WinListener final : public Listener {
public:
    WinListener(SOCKET s, int family, std::string address, int port)
        : s_(s), family_(family), address_(std::move(address)), port_(port) {}
    ~WinListener() override {
        close();
        std::lock_guard lock(mu_);
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
    }
    WinListener(const WinListener&) = delete;
    WinListener& operator=(const WinListener&) = delete;

    bool ready() const { return static_cast<bool>(closeEv_); }

    Result<ConnPtr> accept() override {
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail(closedError());
            ++active_;
        }
        auto result = acceptLoop();
        std::lock_guard lock(mu_);
        if (--active_ == 0 && closed_ && s_ != INVALID_SOCKET) {
            ::closesocket(s_);
            s_ = INVALID_SOCKET;
        }
        return result;
    }

    std::intptr_t release() override {
        std::lock_guard lock(mu_);
        if (closed_ || active_ > 0 || s_ == INVALID_SOCKET) return -1;
        closed_ = true;
        ::SetEvent(closeEv_.get());
        return static_cast<std::intptr_t>(std::exchange(s_, INVALID_SOCKET));
    }

    std::string address() const override { return address_; }
    int port() const override { return port_; }

    void close() override {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        ::SetEvent(closeEv_.get());  // wakes the accept, which then releases the handle
        if (active_ == 0 && s_ != INVALID_SOCKET) {
            ::closesocket(s_);
            s_ = INVALID_SOCKET;
        }
    }

private:
    Error closedError() const {
        return Error("accept tcp " + address_ + ": use of closed network connection", ErrorKind::closed);
    }
    // Sleeps for the back-off; false once the listener is closed.
    bool backOff(int failures) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(detail::acceptBackoff(failures)).count();
        return ::WaitForSingleObject(closeEv_.get(), static_cast<DWORD>(ms)) == WAIT_TIMEOUT && !closed_;
    }
    Error acceptError(int err) const { return Error("accept tcp " + address_ + ": " + errorText(err)); }

    Result<ConnPtr> acceptLoop() {
        auto acceptEx = extension<LPFN_ACCEPTEX>(s_, WSAID_ACCEPTEX);
        if (!acceptEx) return fail("accept tcp " + address_ + ": AcceptEx unavailable");
        Event done;  // one per call, so accepts on several threads do not share it
        if (!done) return fail("accept tcp " + address_ + ": cannot create event");
        int failures = 0;
        // A bounded number of clients that vanish between connect and accept.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (closed_) return fail(closedError());
            SOCKET c = newSocket(family_);
            if (c == INVALID_SOCKET) {
                // Out of sockets or memory: the client waits in the backlog until some
                // are released.
                if (!backOff(failures++)) return fail(closedError());
                --attempt;
                continue;
            }
            constexpr DWORD kAddrLen = sizeof(sockaddr_storage) + 16;
            char addrs[2 * kAddrLen];
            OVERLAPPED ov{};
            ov.hEvent = done.get();
            ::ResetEvent(ov.hEvent);
            DWORD bytes = 0;
            if (!acceptEx(s_, c, addrs, 0, kAddrLen, kAddrLen, &bytes, &ov)) {
                int err = ::WSAGetLastError();
                if (err != ERROR_IO_PENDING) {
                    ::closesocket(c);
                    if (closed_) return fail(closedError());
                    if (err == WSAECONNRESET) continue;
                    if (err == WSAEMFILE || err == WSAENOBUFS) {
                        if (!backOff(failures++)) return fail(closedError());
                        --attempt;
                        continue;
                    }
                    return fail(acceptError(err));
                }
            }
            Completion r = complete(s_, ov, closeEv_.get(), nullptr);
            if (!r.ok) {
                ::closesocket(c);
                if (closed_ || r.interrupted) return fail(closedError());
                if (r.err == WSAECONNRESET || r.err == ERROR_NETNAME_DELETED) continue;
                return fail(acceptError(r.err));
            }
            ::setsockopt(c, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&s_), sizeof s_);
            auto conn = std::make_unique<WinConn>(c);
            if (!conn->eventsReady()) return fail("accept tcp " + address_ + ": cannot create event");
            conn->setUp();
            return ConnPtr(std::move(conn));
        }
        return fail("accept tcp " + address_ + ": too many aborted connections");
    }

    std::mutex mu_;
    SOCKET s_;
    const int family_;
    int active_ = 0;
    std::atomic<bool> closed_{false};
    Event closeEv_;
    const std::string address_;
    const int port_;
};

}  // namespace

namespace detail {

std::optional<Error> startSockets() { return startWinsock(); }

Result<std::vector<sockAddress>> lookup(const std::string& host, int port, bool numeric) {
    const int flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST | AI_PASSIVE : 0);
    auto found = askResolver<addrinfo>(::getaddrinfo, ::freeaddrinfo, host, port, flags,
                                       {SOCK_STREAM, IPPROTO_TCP, AF_INET, AF_INET6});
    if (found) return std::move(*found);
    const int rc = found.error();
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSANO_RECOVERY) return fail("no such host");
    if (rc == WSATRY_AGAIN) return fail("temporary failure in name resolution");
    return fail(errorText(rc));
}

Result<ConnPtr> connectOne(const ScopePtr& scope, const sockAddress& to) {
    return connectTo(scope, reinterpret_cast<const sockaddr*>(to.bytes), to.length, to.family);
}

Result<ListenerPtr> listenOn(const sockAddress& at, int backlog, const std::string& prefix) {
    SOCKET s = newSocket(at.family);
    if (s == INVALID_SOCKET) return fail(prefix + "socket: " + errorText(::WSAGetLastError()));
    // Nobody else may bind the same port while we serve it.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s, reinterpret_cast<const sockaddr*>(at.bytes), at.length) != 0) {
        int err = ::WSAGetLastError();
        ::closesocket(s);
        return fail(prefix + "bind: " + errorText(err));
    }
    if (::listen(s, backlog > 0 ? backlog : SOMAXCONN) != 0) {
        int err = ::WSAGetLastError();
        ::closesocket(s);
        return fail(prefix + "listen: " + errorText(err));
    }
    std::string bound = localText(s);
    const int port = portOf(bound);
    auto listener = std::make_unique<WinListener>(s, at.family, std::move(bound), port);
    if (!listener->ready()) return fail(prefix + "cannot create event");
    return ListenerPtr(std::move(listener));
}

}  // namespace detail
}  // namespace vantor::net
