// The console control handler: a close, log-off or shutdown ends the process once the
// handler returns, so it must hold on until the orderly shutdown has released it.
#include "platform/console.hpp"
#include "platform/console_events.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantor::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleEvents, EndingEventsWaitForTheOrderlyShutdown) {
    struct Case {
        DWORD type;
        bool waits;
    };
    for (auto [type, waits] : {Case{CTRL_CLOSE_EVENT, true}, Case{CTRL_LOGOFF_EVENT, true},
                               Case{CTRL_SHUTDOWN_EVENT, true}, Case{CTRL_C_EVENT, false}}) {
        SCOPED_TRACE(type);
        std::atomic<bool> interrupted{false}, released{false};
        std::thread shutdown;
        captureInterrupt([&] {
            interrupted = true;
            // The orderly shutdown runs on its own thread and releases the handler last.
            shutdown = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                released = true;
                releaseInterrupt();
            });
        });
        EXPECT_TRUE(detail::deliverConsoleEvent(type));
        EXPECT_TRUE(interrupted.load());
        EXPECT_EQ(released.load(), waits);
        if (shutdown.joinable()) shutdown.join();
    }
}

TEST(ConsoleEvents, AShutdownThatNeverReleasesIsNotWaitedForForever) {
    captureInterrupt([] {});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(detail::deliverConsoleEvent(CTRL_CLOSE_EVENT));
    // Windows itself ends the process a few seconds after a close event.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    releaseInterrupt();
}

}  // namespace
}  // namespace vantor::platform
