// The floor of bench_gateway: the least a relay must do for a tunnel. One thread,
// edge-triggered epoll, non-blocking sockets, plain recv/send: SOCKS5 (no authentication)
// from the client, SOCKS5 to one fixed exit, then bytes both ways. No deadlines, no lock,
// no counters, no HTTP; a step that fails just closes the pair. Only 127.0.0.1 is used.
#pragma once

#include "base/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vantor::benchpeers {

// Carries every connection through one state machine on one thread: start opens the listener and
// launches run, which waits on epoll and calls step for the pair an event names. step takes a pair
// from the client's greeting to relaying and goes on until a socket has nothing more to give or
// take, because edge-triggered epoll does not repeat a readiness it has reported. Once the thread
// runs, it alone touches the pairs, which is why no lock is needed. stop wakes it through an
// eventfd and joins it before closing the descriptors it uses.
class FloorRelay {
public:
    ~FloorRelay() { stop(); }

    Result<void> start(int exitPort) {
        exit_.sin_family = AF_INET;
        exit_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        exit_.sin_port = htons(static_cast<std::uint16_t>(exitPort));
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int one = 1;
        // The port in a is still 0, so the kernel picks a free one and getsockname reads it back.
        // On Linux accepted sockets inherit TCP_NODELAY from the listener.
        if (ep_ < 0 || wake_ < 0 || listen_ < 0 ||
            ::setsockopt(listen_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
            ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4096) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // Whatever was opened stays in the members, and stop closes it.
            return fail("floor relay: listen failed");
        }
        port_ = ntohs(a.sin_port);
        // Level-triggered and not read anywhere: one write is enough to end run.
        watch(wake_, &wakeTag_, EPOLLIN);
        watch(listen_, &listenTag_, EPOLLIN | EPOLLET);
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "bench-floor");
            run();
        });
        return {};
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void stop() {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        // Setting each descriptor to -1 makes a second call harmless, as when the destructor
        // follows an explicit stop.
        for (int* fd : {&listen_, &wake_, &ep_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    enum class stage { greeting, request, connecting, method, reply, relay };

    // One direction of the relay.
    struct way {
        char buf[16 * 1024];
        // buf[off, len) is read but not yet sent. The buffer is refilled only when that range is
        // empty.
        std::size_t len = 0, off = 0;
        bool eof = false;  // the source has ended and the destination was half-closed
    };

    struct pair {
        int client = -1, up = -1;
        stage at = stage::greeting;
        // Serves the client first and the exit later, so it is emptied before the exit's bytes are
        // read into it.
        std::string in;       // handshake bytes read and not yet used
        std::string request;  // the client's CONNECT, passed on as it came
        way there, back;      // client -> exit, exit -> client
        bool dead = false;
    };

    // The tag comes back with the event. Both sockets of a pair carry the same pointer, so an
    // event does not tell which side is ready and step tries what the stage needs.
    void watch(int fd, void* tag, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = tag;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    void run() {
        epoll_event events[64];
        std::vector<pair*> graveyard;
        for (;;) {
            int n = ::epoll_wait(ep_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == &wakeTag_) {
                    // Pairs waiting in graveyard are still in live_, so each is freed once here;
                    // for those, end finds both descriptors already at -1.
                    for (pair* p : live_) end(*p), delete p;
                    return;
                }
                if (tag == &listenTag_) {
                    acceptAll();
                    continue;
                }
                auto* p = static_cast<pair*>(tag);
                // Also keeps a pair from entering graveyard twice, which would delete it twice.
                if (p->dead) continue;
                step(*p);
                if (p->dead) graveyard.push_back(p);
            }
            // Freed only after the batch: a later event of it may name the same pair.
            for (pair* p : graveyard) {
                std::erase(live_, p);
                delete p;
            }
            graveyard.clear();
        }
    }

    void acceptAll() {
        // Accepts until the call fails, since the edge-triggered listener reports a burst of
        // connections only once.
        for (;;) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            auto* p = new pair;
            p->client = c;
            live_.push_back(p);
            watch(c, p, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
            step(*p);
            if (p->dead) {
                std::erase(live_, p);
                // Can be freed at once: the current batch was fetched before this pair was
                // registered, so no event in it names the pair.
                delete p;
            }
        }
    }

    // Closing a descriptor also takes it out of epoll. The pair itself stays allocated, and its
    // owner checks dead and frees it.
    static void end(pair& p) {
        if (p.client >= 0) ::close(p.client);
        if (p.up >= 0) ::close(p.up);
        p.client = p.up = -1;
        p.dead = true;
    }

    // Reads what fd has into p.in; false when the peer ended or failed.
    static bool take(pair& p, int fd) {
        char buf[512];
        for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                p.in.append(buf, static_cast<std::size_t>(r));
                // Caps the handshake bytes at 4096, so what is left over fits the 16 KiB relay
                // buffers and the std::min calls in step cut nothing off.
                if (p.in.size() > 4096) return false;
                continue;
            }
            return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // A partial send counts as failure. The messages are short: the longest request, with a
    // 255-byte name, is 3 + 1 + 1 + 255 + 2 = 262 bytes.
    static bool say(int fd, const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Length of a SOCKS5 address (type byte on) with its port, or 0 while unknown.
    static std::size_t addressLength(const std::string& s, std::size_t at) {
        if (s.size() <= at) return 0;
        switch (s[at]) {
        case '\x01': return 1 + 4 + 2;
        case '\x04': return 1 + 16 + 2;
        case '\x03': return s.size() > at + 1 ? 1 + 1 + static_cast<unsigned char>(s[at + 1]) + 2 : 0;
        default: return std::string::npos;
        }
    }

    void step(pair& p) {
        for (;;) {
            switch (p.at) {
            case stage::greeting: {
                if (!take(p, p.client)) return end(p);
                // The second byte counts the methods offered: 05 01 00 is complete at 3 bytes.
                // Returning keeps the partial greeting in p.in for the next event.
                if (p.in.size() < 2 || p.in.size() < 2u + static_cast<unsigned char>(p.in[1])) return;
                p.in.erase(0, 2 + static_cast<unsigned char>(p.in[1]));
                // The length is given explicitly because the zero byte would otherwise end the
                // string.
                if (!say(p.client, std::string("\x05\x00", 2))) return end(p);
                p.at = stage::request;
                continue;
            }
            case stage::request: {
                if (!take(p, p.client)) return end(p);
                std::size_t alen = addressLength(p.in, 3);
                if (alen == std::string::npos) return end(p);
                if (alen == 0 || p.in.size() < 3 + alen) return;
                p.request = p.in.substr(0, 3 + alen);
                p.in.erase(0, 3 + alen);
                // Bytes the client sent behind its request go first once the tunnel stands.
                std::memcpy(p.there.buf, p.in.data(), std::min(p.in.size(), sizeof p.there.buf));
                p.there.len = std::min(p.in.size(), sizeof p.there.buf);
                p.in.clear();
                p.up = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (p.up < 0) return end(p);
                int one = 1;
                ::setsockopt(p.up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // A non-blocking connect normally reports EINPROGRESS; the connecting stage finds
                // out how it ended.
                if (::connect(p.up, reinterpret_cast<const sockaddr*>(&exit_), sizeof exit_) != 0 &&
                    errno != EINPROGRESS) {
                    return end(p);
                }
                watch(p.up, &p, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
                p.at = stage::connecting;
                continue;
            }
            case stage::connecting: {
                // A send while the connect is pending says "not yet" (EAGAIN).
                ssize_t r = ::send(p.up, "\x05\x01\x00", 3, MSG_NOSIGNAL);
                // The writable edge that ends the connect calls step again, and the same send is
                // then repeated.
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                if (r != 3) return end(p);
                p.at = stage::method;
                continue;
            }
            case stage::method:
                if (!take(p, p.up)) return end(p);
                if (p.in.size() < 2) return;
                if (p.in[0] != '\x05' || p.in[1] != '\x00' || !say(p.up, p.request)) return end(p);
                p.in.erase(0, 2);
                p.at = stage::reply;
                continue;
            case stage::reply: {
                if (!take(p, p.up)) return end(p);
                std::size_t alen = addressLength(p.in, 3);
                if (alen == std::string::npos) return end(p);
                if (alen == 0 || p.in.size() < 3 + alen) return;
                if (p.in[1] != '\x00' || !say(p.client, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) return end(p);
                p.in.erase(0, 3 + alen);
                // Bytes the exit sent right behind its reply are already out of the socket, so
                // they have to go to the client first.
                std::memcpy(p.back.buf, p.in.data(), std::min(p.in.size(), sizeof p.back.buf));
                p.back.len = std::min(p.in.size(), sizeof p.back.buf);
                // Swapping with an empty string gives up the memory, which clear would keep for as
                // long as the tunnel stands.
                std::string().swap(p.in);
                p.at = stage::relay;
                continue;
            }
            case stage::relay:
                // Runs straight after the reply stage too, so client bytes whose edge came during
                // the handshake are read here and not lost.
                if (!move(p.client, p.up, p.there) || !move(p.up, p.client, p.back)) return end(p);
                if (p.there.eof && p.back.eof) return end(p);
                return;
            }
        }
    }

    // Moves what can move without blocking; false on a failure.
    static bool move(int from, int to, way& w) {
        for (;;) {
            if (w.off < w.len) {
                ssize_t n = ::send(to, w.buf + w.off, w.len - w.off, MSG_NOSIGNAL);
                if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
                // If 16384 bytes were read and 10000 sent, off is 10000 and the other 6384 go out
                // before the next recv.
                w.off += static_cast<std::size_t>(n);
                if (w.off == w.len) w.off = w.len = 0;
                continue;
            }
            if (w.eof) return true;
            ssize_t n = ::recv(from, w.buf, sizeof w.buf, 0);
            if (n > 0) {
                w.len = static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                // Reached only with an empty buffer, so everything read has been sent before the
                // destination is half-closed. The other direction may go on.
                w.eof = true;
                ::shutdown(to, SHUT_WR);
                return true;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    sockaddr_in exit_{};
    int ep_ = -1, wake_ = -1, listen_ = -1;
    int port_ = 0;
    // Only the addresses matter: they mark the wake and listen events apart from pair pointers.
    char wakeTag_ = 0, listenTag_ = 0;
    // Owns the pairs; each is erased here before it is deleted, except when run ends and frees
    // them all.
    std::vector<pair*> live_;
    std::thread thread_;
};

}  // namespace vantor::benchpeers
