#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace vantor::platform {

Result<void> startProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& environment) {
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
    if (int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environment ? envp.data() : environ);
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
