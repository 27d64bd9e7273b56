// Connection owners through /proc: another process's connection is found among its
// descriptors, and its user told apart from ours.
#include "platform/sessions.hpp"

#include "base/net.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantor::platform {

namespace {

// A child connected to the port that holds its connection until the test ends; uid, when
// given, is the user it runs as.
struct connectedChild {
    connectedChild(int port, std::optional<uid_t> uid) {
        int hold[2];
        if (::pipe(hold) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(hold[1]);
            if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(1);
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
            char b;
            (void)::read(hold[0], &b, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(hold[0]);
        release = hold[1];
    }
    ~connectedChild() {
        if (release >= 0) ::close(release);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int release = -1;
};

}  // namespace

TEST(Sessions, FindsAnotherProcessAndItsUser) {
    struct Case {
        const char* what;
        std::optional<uid_t> uid;
        bool thisUser;
    };
    std::vector<Case> cases = {{"a child of ours", std::nullopt, true}};
    if (::geteuid() == 0) cases.push_back({"a child running as nobody", 65534, false});

    auto users = systemUsers();
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    const ip::AddrPort listening = *ip::parseAddrPort((*listener)->address());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connectedChild child((*listener)->port(), c.uid);
        ASSERT_GT(child.pid, 0);
        auto accepted = (*listener)->accept();
        ASSERT_TRUE(accepted);
        const ip::AddrPort client = *ip::parseAddrPort((*accepted)->remoteAddress());
        auto owners = users->connectionOwners(listening, std::span(&client, 1));
        ASSERT_TRUE(owners) << owners.error().message();
        ASSERT_EQ(owners->size(), 1u);
        EXPECT_EQ((*owners)[0], static_cast<std::uint32_t>(child.pid));
        auto same = users->runsAsThisUser(static_cast<std::uint32_t>(child.pid));
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_EQ(*same, c.thisUser);
    }
}

}  // namespace vantor::platform
