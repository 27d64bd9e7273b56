#include "platform/console.hpp"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace vantor::platform {

namespace {

// The handler only writes a byte; a watcher thread turns it into the callback.
int wakePipe[2] = {-1, -1};
std::mutex callbackMu;
std::function<void()> callback;
std::thread watcher;

void onSignal(int) {
    char b = 1;
    ssize_t n = ::write(wakePipe[1], &b, 1);
    (void)n;
}

}  // namespace

void showError(std::string_view text) { std::fprintf(stderr, "Vantor: %.*s\n", static_cast<int>(text.size()), text.data()); }

void attachParentConsole() {}

void captureInterrupt(std::function<void()> onInterrupt) {
    {
        std::lock_guard lock(callbackMu);
        callback = std::move(onInterrupt);
    }
    // A second capture only swaps the callback; the pipe, watcher and handlers are already in
    // place.
    if (wakePipe[0] >= 0) return;
    if (::pipe(wakePipe) != 0) return;
    watcher = std::thread([] {
        char b;
        while (::read(wakePipe[0], &b, 1) == 1) {
            if (b == 0) return;  // released
            // The lock is held during the call, so a callback must not call captureInterrupt or
            // releaseInterrupt.
            std::lock_guard lock(callbackMu);
            if (callback) callback();
        }
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void releaseInterrupt() {
    if (wakePipe[0] < 0) return;
    // The default actions come back first, so later signals no longer write to the pipe that is
    // about to close.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    char stop = 0;
    ssize_t n = ::write(wakePipe[1], &stop, 1);
    (void)n;
    watcher.join();
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
    std::lock_guard lock(callbackMu);
    callback = nullptr;
}

}  // namespace vantor::platform
