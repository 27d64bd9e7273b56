// curl as the gateway's client, through real proxy peers, to a loopback HTTP origin: SOCKS5
// with names resolved past the gateway, HTTP CONNECT, and plain forwarding of a GET and a
// POST, checked by what the origin received. curl is a Linux program: native build only.
#include "peer_routes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace vantor::test {
namespace {

struct CurlRun {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs curl with fixed arguments (no shell), a clean environment and no .curlrc;
// --max-time bounds it, and a process that outlives our own limit is killed.
Result<CurlRun> runCurl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"curl", "-q", "-sS", "-v", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No proxy variables (NO_PROXY would make curl bypass -x for localhost).
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return fail("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return fail("cannot start curl");
    }

    CurlRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto until = Clock::now() + std::chrono::seconds(40);
    int open = 2;
    while (open > 0 && Clock::now() < until) {
        if (poll(fds, 2, 100) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[16384];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (open > 0) kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    return run;
}

class CurlPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        peers_ = testing::requirePeers();
        ASSERT_NE(peers_, nullptr);
        ASSERT_NE(origin_.port(), 0);
    }

    const testing::Peers* peers_ = nullptr;
    HttpOrigin origin_;
};

enum class Proxy { socks5Hostname, socks5h, httpTunnel, httpPlain };

TEST_F(CurlPeersTest, CurlReachesTheOriginThroughEveryProxyMode) {
    // A body large enough that curl asks for "100 Continue" first.
    std::string body(2 * 1024 * 1024, '\0');
    std::mt19937 random(11);
    for (char& ch : body) ch = static_cast<char>(random());
    const std::string bodyFile = ::testing::TempDir() + "vantor_curl_body_" + std::to_string(getpid());
    {
        std::ofstream f(bodyFile, std::ios::binary);
        f << body;
        ASSERT_TRUE(f.good());
    }

    struct Case {
        const char* path;
        Route route;
        Proxy proxy;
        const char* host;  // the origin's host as curl names it
        bool post;
    };
    const Case cases[] = {
        {"/socks5-hostname", {nullptr, "dante"}, Proxy::socks5Hostname, "localhost", false},
        {"/socks5h-name", {"tinyproxy", "microsocks-auth"}, Proxy::socks5h, "localhost", false},
        {"/socks5h-ip", {"tinyproxy", "microsocks-auth"}, Proxy::socks5h, "127.0.0.1", false},
        {"/tunnel", {"dante", "tinyproxy-auth"}, Proxy::httpTunnel, "localhost", false},
        {"/tunnel-ip", {nullptr, "stunnel"}, Proxy::httpTunnel, "127.0.0.1", false},
        {"/plain-get", {nullptr, "dante"}, Proxy::httpPlain, "localhost", false},
        {"/plain-post?x=1", {"microsocks", "stunnel"}, Proxy::httpPlain, "localhost", true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.path) + " via " + tc.route.label());
        auto g = newPeersGateway(*peers_);
        ASSERT_NE(g, nullptr);
        auto chain = chainFor(*peers_, tc.route);
        ASSERT_TRUE(chain) << chain.error().message();
        ASSERT_TRUE(g->Configure(*chain));

        const std::string hostPort = std::string(tc.host) + ":" + std::to_string(origin_.port());
        std::vector<std::string> args;
        switch (tc.proxy) {
            case Proxy::socks5Hostname: args = {"--socks5-hostname", g->Addr()}; break;
            case Proxy::socks5h: args = {"-x", "socks5h://" + g->Addr()}; break;
            case Proxy::httpTunnel: args = {"-x", "http://" + g->Addr(), "-p"}; break;
            // Proxy credentials the gateway does not need and must not pass on.
            case Proxy::httpPlain: args = {"-x", "http://" + g->Addr(), "-U", "someone:secret"}; break;
        }
        if (tc.post) args.insert(args.end(), {"--data-binary", "@" + bodyFile, "-H", "Content-Type: application/octet-stream"});
        args.push_back("http://" + hostPort + tc.path);

        auto run = runCurl(args);
        ASSERT_TRUE(run) << run.error().message();
        ASSERT_EQ(run->status, 0) << run->err;
        const std::size_t bodySize = tc.post ? body.size() : 0;
        EXPECT_EQ(run->out, HttpOrigin::answerFor(tc.post ? "POST" : "GET", tc.path, bodySize)) << run->err;

        auto seen = origin_.find(tc.path);
        ASSERT_TRUE(seen) << run->err;
        EXPECT_EQ(HttpOrigin::header(*seen, "Host"), hostPort);
        EXPECT_TRUE(seen->head.starts_with(std::string(tc.post ? "POST " : "GET ") + tc.path + " HTTP/1.1\r\n")) << seen->head;
        EXPECT_TRUE(HttpOrigin::header(*seen, "User-Agent").value_or("").starts_with("curl/")) << seen->head;
        for (const char* name : {"Proxy-Authorization", "Proxy-Connection", "Expect"})
            EXPECT_FALSE(HttpOrigin::header(*seen, name)) << name << " reached the origin:\n" << seen->head;
        if (tc.proxy == Proxy::httpPlain) {
            EXPECT_NE(run->err.find("> Proxy-Authorization: Basic"), std::string::npos) << run->err;
            EXPECT_EQ(HttpOrigin::header(*seen, "Connection"), "close") << seen->head;
        }
        if (tc.post) {
            EXPECT_NE(run->err.find("> Expect: 100-continue"), std::string::npos) << "curl did not ask to continue";
            EXPECT_EQ(HttpOrigin::header(*seen, "Content-Length"), std::to_string(body.size()));
            EXPECT_TRUE(seen->body == body) << "the body changed on the way";
        }

        EXPECT_EQ(settledStatus(*g), (gateway::Status{true, true, 0, 1, 0}));
        ASSERT_TRUE(g->Close());
        g->waitIdle();
    }
    std::remove(bodyFile.c_str());
}

}  // namespace
}  // namespace vantor::test
