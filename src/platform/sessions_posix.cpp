// This user is taken for the only one logged on (the Linux build runs headless, for tests
// and benchmarks); a connection's owner is found through /proc: the socket's inode in
// /proc/net/tcp, then the process holding a descriptor of that socket.
#include "platform/sessions.hpp"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace vantor::platform {

namespace {

// "0100007F:1F90": the address as the kernel's 32-bit word in host order, the port as a number.
std::optional<ip::AddrPort> procEnd(std::string_view text) {
    if (text.size() != 13 || text[8] != ':') return std::nullopt;
    char* end = nullptr;
    const std::string addr(text.substr(0, 8)), port(text.substr(9));
    const unsigned long word = std::strtoul(addr.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    const unsigned long number = std::strtoul(port.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    const auto host = static_cast<std::uint32_t>(word);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &host, 4);
    return ip::AddrPort{ip::Addr::v4(bytes), static_cast<std::uint16_t>(number)};
}

bool allDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// The first process found holding each socket inode; processes we cannot read are passed over.
std::map<unsigned long, std::uint32_t> holders(const std::map<unsigned long, std::uint32_t>& wanted) {
    std::map<unsigned long, std::uint32_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (found.size() < wanted.size()) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        if (!allDigits(entry->d_name)) continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (!allDigits(fd->d_name)) continue;
            char link[64];
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link - 1);
            if (n <= 9 || std::strncmp(link, "socket:[", 8) != 0) continue;
            link[n] = '\0';
            const unsigned long inode = std::strtoul(link + 8, nullptr, 10);
            if (wanted.contains(inode) && !found.contains(inode)) {
                found[inode] = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
            }
        }
        ::closedir(fds);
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
        std::ifstream table("/proc/net/tcp");
        if (!table) return fail("read /proc/net/tcp: " + std::string(std::strerror(errno)));
        std::vector<std::optional<std::uint32_t>> owners(clients.size());
        std::map<unsigned long, std::uint32_t> inodes;  // inode -> where in clients
        std::string line;
        std::getline(table, line);  // the column heads
        while (std::getline(table, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            char local[32], remote[32];
            unsigned long inode = 0;
            if (std::sscanf(line.c_str(), "%*s %31s %31s %*s %*s %*s %*s %*s %*s %lu", local, remote, &inode) != 3) continue;
            auto to = procEnd(remote);
            if (!to || *to != listener) continue;
            auto from = procEnd(local);
            for (std::size_t i = 0; from && i < clients.size(); ++i) {
                if (*from != clients[i]) continue;
                owners[i] = 0;  // a row without a socket (inode 0) names no owner
                if (inode != 0) inodes[inode] = static_cast<std::uint32_t>(i);
            }
        }
        if (inodes.empty()) return owners;
        for (const auto& [inode, pid] : holders(inodes)) owners[inodes[inode]] = pid;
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
};

}  // namespace

std::shared_ptr<userSystem> systemUsers() { return std::make_shared<procUsers>(); }

}  // namespace vantor::platform
