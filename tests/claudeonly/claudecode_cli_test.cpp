// The real Claude Code CLI against the settings file we write: where does it send its
// traffic? It runs in a private network namespace that has only loopback, and two loopback
// listeners play proxies: the gateway named in the file, and another proxy named in its
// shell's environment. Native only; the process enters the namespace, so this test keeps an
// executable to itself.
#include "base/files.hpp"
#include "claudeonly/claudecode.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace vantor::claudeonly;

// Where scripts/setup.sh installs the CLI, CI must have it.
bool required() {
    const char* ci = std::getenv("CI");
#if defined(__x86_64__)
    return ci != nullptr && *ci != '\0';
#else
    return false;
#endif
}

// $VANTOR_CLAUDE_CODE, else where scripts/setup.sh puts it.
fs::path claudeProgram() {
    if (const char* p = std::getenv("VANTOR_CLAUDE_CODE"); p != nullptr && *p != '\0') return p;
    const char* cache = std::getenv("VANTOR_CACHE");
    if (cache != nullptr && *cache != '\0') return fs::path(cache) / "claude-code" / "claude";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".cache" / "vantor" / "claude-code" / "claude";
}

// Only loopback from here on, and it up.
std::string enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) close(s);
    return up ? "" : std::string("bringing lo up: ") + std::strerror(errno);
}

struct listener {
    int fd = -1;
    int port = 0;
    listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~listener() {
        if (fd >= 0) close(fd);
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The first request line that reached either listener, and which one; none in time.
struct arrival {
    int listenerIndex = -1;
    std::string line;
};

class ClaudeCodeCLI : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = claudeProgram();
        if (!fs::exists(program_)) {
            if (required()) FAIL() << program_ << " is missing, but CI is set: scripts/setup.sh installs the Claude Code CLI";
            GTEST_SKIP() << "the Claude Code CLI is not installed at " << program_
                         << " (scripts/setup.sh installs it; VANTOR_CLAUDE_CODE names another)";
        }
        if (std::string e = enterPrivateNetwork(); !e.empty()) {
            if (required()) FAIL() << "no private network namespace (" << e << "), but CI runs as root";
            GTEST_SKIP() << "a private network namespace needs root here: " << e;
        }
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vantor-cli-" + std::to_string(rd()));
        for (const char* d : {"config", "home", "work", "private"}) fs::create_directories(dir_ / d);
        settings_ = dir_ / "config" / "settings.json";
        journal_ = dir_ / "private" / "claude-code.json";
        // Listening inside the namespace, where claude will connect.
        gateway_.emplace();
        other_.emplace();
        ASSERT_GT(gateway_->port, 0);
        ASSERT_GT(other_->port, 0);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // `claude -p` with a dummy key, the other proxy in both spellings in its environment;
    // stopped at the first request that reaches a listener, or after 60 seconds.
    arrival runClaude() {
        const std::string other = other_->url();
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + (dir_ / "home").string(),
            "CLAUDE_CONFIG_DIR=" + (dir_ / "config").string(),
            "ANTHROPIC_API_KEY=sk-ant-test-not-a-key",
            "DISABLE_AUTOUPDATER=1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "HTTPS_PROXY=" + other,
            "https_proxy=" + other,
        };
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = program_.string(), p = "-p", prompt = "hi";
        char* argv[] = {prog.data(), p.data(), prompt.data(), nullptr};
        const std::string out = (dir_ / "claude-output.txt").string();

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, (dir_ / "work").c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        arrival got;
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
            return got;
        }

        pollfd fds[] = {{gateway_->fd, POLLIN, 0}, {other_->fd, POLLIN, 0}};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.listenerIndex < 0 && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            if (poll(fds, 2, 200) <= 0) continue;
            for (int i = 0; i < 2 && got.listenerIndex < 0; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                pollfd in{c, POLLIN, 0};
                char buf[4096];
                const ssize_t n = poll(&in, 1, 5000) > 0 ? read(c, buf, sizeof buf) : 0;
                close(c);
                got.listenerIndex = i;
                got.line = std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
                got.line = got.line.substr(0, got.line.find("\r\n"));
            }
        }
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // Its retries still queued go too, so that the next run starts clean.
        while (poll(fds, 2, 0) > 0) {
            for (const pollfd& f : fds) {
                if (!(f.revents & POLLIN)) continue;
                if (const int c = accept4(f.fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) close(c);
            }
        }
        if (got.listenerIndex < 0) {
            auto text = files::readFile(out, 1u << 16);
            ADD_FAILURE() << "no request reached either proxy; claude said: " << (text ? *text : "<nothing>");
        }
        return got;
    }

    fs::path program_, dir_, settings_, journal_;
    std::optional<listener> gateway_, other_;
};

// A file as Windows PowerShell writes it (byte-order mark, CRLF) with the user's own
// members: Claude Code reads it and sends its requests to the gateway, though the shell
// names another proxy in both spellings; after restore, to the shell's again.
TEST_F(ClaudeCodeCLI, SendsItsTrafficToTheGatewayInTheFile) {
    ASSERT_TRUE(files::writeFileAtomic(settings_, "\xEF\xBB\xBF{\r\n    \"env\":  {\r\n        \"DEBUG_MINE\":  \"1\"\r\n"
                                                  "    },\r\n    \"cleanupPeriodDays\":  30\r\n}"));
    const std::string url = gateway_->url();
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));

    const arrival applied = runClaude();
    EXPECT_EQ(applied.listenerIndex, 0) << "a request went to " << (applied.listenerIndex == 1 ? "the shell's proxy" : "none");
    EXPECT_EQ(applied.line, "CONNECT api.anthropic.com:443 HTTP/1.1");

    // Edited meanwhile, so that the restore takes our variables out of the user's bytes.
    auto text = files::readFile(settings_);
    ASSERT_TRUE(text);
    ASSERT_TRUE(files::writeFileAtomic(settings_, *text + "\r\n"));
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    const arrival restored = runClaude();
    EXPECT_EQ(restored.listenerIndex, 1);
    EXPECT_EQ(restored.line, "CONNECT api.anthropic.com:443 HTTP/1.1");
}

}  // namespace
