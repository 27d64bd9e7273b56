// Opening an address through the desktop's URL handler elsewhere (xdg-open).
#include "platform/shell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace vantor::platform {

Result<void> openControl(const std::string& address) {
    std::string program = "xdg-open";
    std::string arg = address;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0) {
        return fail("xdg-open: " + std::string(std::strerror(err)));
    }
    try {
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    } catch (...) {
        // The handler runs on its own; without the wait it stays a zombie until we exit.
    }
    return {};
}

}  // namespace vantor::platform
