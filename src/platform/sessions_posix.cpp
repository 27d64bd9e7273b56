// This user is taken for the only one logged on (the Linux build runs headless, for tests
// and benchmarks). A connection's owner: the kernel's socket diagnostics find the socket by
// its exact addresses (a whole-table read such as /proc/net/tcp costs milliseconds once
// closed connections pile up), then /proc the process holding a descriptor of it. A
// listener's owner: the diagnostics list the listening sockets, /proc does the rest.
#include "platform/sessions.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace vantor::platform {

namespace {

struct fdCloser {
    int fd;
    ~fdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// One socket-diagnostics request for the family's TCP sockets in the given states; id names
// the one socket wanted, when the request is not a dump.
Result<void> askDiag(int diag, std::uint8_t family, std::uint16_t flags, std::uint32_t states, const inet_diag_sockid& id) {
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = flags;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = states;
    msg.req.id = id;
    if (::send(diag, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) {
        return fail("socket diagnostics: " + std::string(std::strerror(errno)));
    }
    return {};
}

// The inode of the IPv4 TCP socket whose local end is from and remote end to: nullopt when
// there is none, 0 when it has no socket left (closed, waiting out its time).
Result<std::optional<unsigned long>> socketInode(int diag, const ip::AddrPort& from, const ip::AddrPort& to) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(from.port);
    id.idiag_dport = htons(to.port);
    std::memcpy(id.idiag_src, from.addr.bytes4().data(), 4);
    std::memcpy(id.idiag_dst, to.addr.bytes4().data(), 4);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (auto sent = askDiag(diag, AF_INET, NLM_F_REQUEST, ~0u, id); !sent) return fail(sent.error());
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(diag, buf, sizeof buf, 0);
    if (n < 0) return fail("socket diagnostics: " + std::string(std::strerror(errno)));
    const auto* answer = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(answer, static_cast<unsigned>(n))) return fail("socket diagnostics: short answer");
    if (answer->nlmsg_type == NLMSG_ERROR) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
        if (error == ENOENT) return std::optional<unsigned long>();
        return fail("socket diagnostics: " + std::string(std::strerror(error)));
    }
    if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return fail("socket diagnostics: unexpected answer");
    }
    return std::optional<unsigned long>(static_cast<const inet_diag_msg*>(NLMSG_DATA(answer))->idiag_inode);
}

bool allDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Notes which of the wanted socket inodes the process holds a descriptor of.
void scanProcess(std::uint32_t pid, const std::map<unsigned long, std::size_t>& wanted,
                 std::map<unsigned long, std::uint32_t>& found) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) return;  // gone, or not ours to read
    while (const dirent* fd = ::readdir(fds)) {
        if (!allDigits(fd->d_name)) continue;
        char link[64];
        const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link - 1);
        if (n <= 9 || std::strncmp(link, "socket:[", 8) != 0) continue;
        link[n] = '\0';
        const unsigned long inode = std::strtoul(link + 8, nullptr, 10);
        if (wanted.contains(inode)) found.emplace(inode, pid);
    }
    ::closedir(fds);
}

// The first process found holding each socket inode. The processes that owned the last
// clients are looked at first: the same programs connect again and again, and the whole
// process list costs milliseconds.
std::map<unsigned long, std::uint32_t> holders(const std::map<unsigned long, std::size_t>& wanted,
                                               const std::vector<std::uint32_t>& likely) {
    std::map<unsigned long, std::uint32_t> found;
    for (std::uint32_t pid : likely) {
        if (found.size() == wanted.size()) return found;
        scanProcess(pid, wanted, found);
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (found.size() < wanted.size()) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        if (!allDigits(entry->d_name)) continue;
        const auto pid = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        if (std::find(likely.begin(), likely.end(), pid) == likely.end()) scanProcess(pid, wanted, found);
    }
    ::closedir(proc);
    return found;
}

class procUsers final : public userSystem {
public:
    Result<std::vector<logonSession>> sessions() override {
        return std::vector<logonSession>{{logonSession::state::active, "uid " + std::to_string(::geteuid())}};
    }

    // Nothing changes who is logged on here: the wait lasts until it is released.
    sessionWait waitSessionChange() override {
        std::unique_lock lock(mu_);
        released_.wait(lock, [&] { return release_; });
        return sessionWait::released;
    }

    void releaseWait() override {
        {
            std::lock_guard lock(mu_);
            release_ = true;
        }
        released_.notify_all();
    }

    Result<std::vector<std::optional<std::uint32_t>>> connectionOwners(const ip::AddrPort& listener,
                                                                       std::span<const ip::AddrPort> clients) override {
        fdCloser diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
        if (diag.fd < 0) return fail("socket diagnostics: " + std::string(std::strerror(errno)));
        const timeval limit{1, 0};  // the kernel answers at once; never wait long for it
        ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<std::optional<std::uint32_t>> owners(clients.size());
        std::map<unsigned long, std::size_t> inodes;  // inode -> where in clients
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!clients[i].addr.is4() || !listener.addr.is4()) continue;
            auto inode = socketInode(diag.fd, clients[i], listener);
            if (!inode) return fail(inode.error());
            if (!*inode) continue;
            owners[i] = 0;
            if (**inode != 0) inodes[**inode] = i;
        }
        if (inodes.empty()) return owners;
        std::lock_guard lock(mu_);
        for (const auto& [inode, pid] : holders(inodes, recent_)) {
            owners[inodes[inode]] = pid;
            std::erase(recent_, pid);
            recent_.insert(recent_.begin(), pid);
        }
        if (recent_.size() > 8) recent_.resize(8);
        return owners;
    }

    Result<bool> runsAsThisUser(std::uint32_t pid) override {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (status && std::getline(status, line)) {
            unsigned long real = 0, effective = 0;
            if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return effective == ::geteuid();
        }
        return fail("process " + std::to_string(pid) + ": user unknown");
    }

    std::uint32_t processId() override { return static_cast<std::uint32_t>(::getpid()); }

private:
    std::mutex mu_;
    std::condition_variable released_;
    bool release_ = false;
    std::vector<std::uint32_t> recent_;  // owners of the last clients, newest first
};

}  // namespace

std::shared_ptr<userSystem> systemUsers() { return std::make_shared<procUsers>(); }

namespace {

// Adds the sockets of one family listening on the port, as rows whose owners are still
// unknown, with their inodes.
Result<void> listeners(int diag, std::uint8_t family, std::uint16_t port, std::vector<tcpOwnerRow>& rows,
                       std::vector<unsigned long>& inodes) {
    constexpr std::uint32_t listening = 1u << 10;  // TCP_LISTEN
    if (auto sent = askDiag(diag, family, NLM_F_REQUEST | NLM_F_DUMP, listening, {}); !sent) return fail(sent.error());
    alignas(nlmsghdr) char buf[16384];
    // Each part holds many listeners; a machine with this many parts is not a desktop.
    for (int part = 0; part < 4096; ++part) {
        ssize_t n = ::recv(diag, buf, sizeof buf, 0);
        if (n < 0) return fail("socket diagnostics: " + std::string(std::strerror(errno)));
        const auto size = static_cast<std::size_t>(n);
        // Messages start at aligned offsets, as NLMSG_NEXT would step.
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                return fail("socket diagnostics: " + std::string(std::strerror(error)));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) != port) continue;
            tcpOwnerRow row;
            if (family == AF_INET) {
                std::array<std::uint8_t, 4> a{};
                std::memcpy(a.data(), m->id.idiag_src, 4);
                row.local = {ip::Addr::v4(a), port};
            } else {
                std::array<std::uint8_t, 16> a{};
                std::memcpy(a.data(), m->id.idiag_src, 16);
                row.local = {ip::Addr::v6(a), port};
            }
            row.state = tcpListening;
            rows.push_back(row);
            inodes.push_back(m->idiag_inode);
        }
    }
    return fail("socket diagnostics: endless answer");
}

}  // namespace

Result<std::optional<std::uint32_t>> listenerOwner(const ip::AddrPort& target) {
    std::vector<tcpOwnerRow> rows;
    std::vector<unsigned long> inodes;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        fdCloser diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
        if (diag.fd < 0) return fail("socket diagnostics: " + std::string(std::strerror(errno)));
        const timeval limit{1, 0};  // the kernel answers at once; never wait long for it
        ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (auto r = listeners(diag.fd, family, target.port, rows, inodes); !r) return fail(r.error());
    }
    std::map<unsigned long, std::size_t> wanted;
    for (std::size_t i = 0; i < inodes.size(); ++i) wanted[inodes[i]] = i;
    // Our own listeners first: the tests' stand-in core is one.
    const auto found = holders(wanted, {static_cast<std::uint32_t>(::getpid())});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto it = found.find(inodes[i]);
        rows[i].pid = it == found.end() ? 0 : it->second;
    }
    return listenerOf(rows, target);
}

}  // namespace vantor::platform
