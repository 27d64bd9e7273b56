// The gateway when the process runs out of descriptors (POSIX: a low RLIMIT_NOFILE).
#include "gateway/gateway.hpp"

#include "peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::gateway {
namespace {

using namespace std::chrono_literals;

TEST(GatewayAccept, ServesAgainOnceDescriptorsAreReleased) {
    auto g = Gateway::New("127.0.0.1:0");
    ASSERT_TRUE(g);
    test::HeldExit exit;
    exit.release();
    Config chain;
    chain.Exit = exit.endpoint();
    ASSERT_TRUE((*g)->Configure(chain));

    // The client is a raw socket made beforehand: while descriptors are out, the test
    // makes plain system calls only (the sanitizers' own checks need descriptors too).
    const int port = std::stoi((*g)->Addr().substr((*g)->Addr().rfind(':') + 1));
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::usleep(300 * 1000);  // the gateway's accept meets the limit meanwhile
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(connected, 0);

    ASSERT_EQ(::send(client, "\x05\x01\x00", 3, MSG_NOSIGNAL), 3);
    char reply[2] = {};
    std::size_t got = 0;
    while (got < 2) {
        ssize_t n = ::recv(client, reply + got, 2 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(client);
    EXPECT_EQ(std::string(reply, got), std::string("\x05\x00", 2)) << "no answer after the descriptors came back";
    EXPECT_TRUE((*g)->Status().Enabled);
}

}  // namespace
}  // namespace vantor::gateway
