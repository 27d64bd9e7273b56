#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace vantor::platform {

bool absoluteProgramPath(std::string_view program) { return program.starts_with('/'); }

Result<void> startProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& environment) {
    if (!absoluteProgramPath(program)) return fail(notAbsoluteProgram(program));
    std::vector<std::string> argStore;
    argStore.reserve(args.size() + 1);
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (environment) {
        envStore = *environment;
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    if (int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environment ? envp.data() : environ);
        err != 0) {
        return fail(std::string(std::strerror(err)));
    }
    try {
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    } catch (...) {
        // The program runs on its own; without the waiter it stays a zombie until we exit.
    }
    return {};
}

}  // namespace vantor::platform

namespace vantor::platform {

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
    if (!absoluteProgramPath(program)) return fail(notAbsoluteProgram(program));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own process group, so a time-out ends whatever it started as well.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return fail(std::strerror(err));
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timedOut = n == 0;
            break;
        }
        char buf[4096];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (out.size() < (1u << 20)) out.append(buf, static_cast<std::size_t>(std::min<ssize_t>(got, (1 << 20) - out.size())));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return fail(program + ": timed out");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(program + ": failed");
    return out;
}

}  // namespace vantor::platform
