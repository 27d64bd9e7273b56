// The guard woken by the system's own path: power messages sent to the watch's hidden
// window as Windows sends them. Wine delivers no network change callbacks (its
// NotifyIpInterfaceChange and NotifyRouteChange2 accept and never call), so those are shown
// through CheckSoon in the guard's own tests.
#include "guard/guard.hpp"
#include "platform/netwatch.hpp"

#include "../support/held_exit.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <mutex>

using namespace vantor;
using namespace vantor::guard;
using namespace std::chrono_literals;

namespace {

struct CountingProbe {
    std::mutex mu;
    std::condition_variable cv;
    Observation answer{"203.0.113.7", "DE", ""};
    int calls = 0;

    ProbeFunc func() {
        return [this](const ScopePtr&) -> Result<Observation> {
            std::lock_guard lock(mu);
            ++calls;
            cv.notify_all();
            return answer;
        };
    }
    int count() {
        std::lock_guard lock(mu);
        return calls;
    }
    bool waitCalls(int n, std::chrono::milliseconds within) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, within, [&] { return calls >= n; });
    }
};

bool settled(Service& s) {
    for (int i = 0; i < 200; ++i) {
        if (s.Status().State != "checking") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(GuardWatch, AResumeFromSleepReChecksTheExitOnce) {
    auto g = *gateway::Gateway::New("127.0.0.1:0");
    test::HeldExit exit;
    exit.release();
    CountingProbe probe;
    ServiceOptions o;
    o.probe = probe.func();
    Service guard(g, o);
    gateway::Config chain;
    chain.Exit = exit.endpoint();
    ASSERT_TRUE(guard.Configure("203.0.113.7", "DE", chain));
    ASSERT_TRUE(guard.Verify(Scope::background()).second);

    auto watch = platform::watchSystemChanges([&](platform::systemChange) { guard.CheckSoon(); });
    ASSERT_TRUE(watch) << watch.error().message();
    std::printf("network changes watched here: %s\n", (*watch)->watchesNetwork() ? "yes" : "no");
    HWND window = FindWindowW(platform::changeWindowClass, nullptr);
    ASSERT_NE(window, nullptr);

    // Going to sleep starts nothing; waking does, once for both resume messages.
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    ASSERT_TRUE(probe.waitCalls(2, 2s));
    ASSERT_TRUE(settled(guard));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(probe.count(), 2);
    EXPECT_EQ(guard.Status().State, "ready");

    // The exit's country changed while the machine slept.
    {
        std::lock_guard lock(probe.mu);
        probe.answer.Country = "FR";
    }
    PostMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    ASSERT_TRUE(probe.waitCalls(3, 2s));
    ASSERT_TRUE(settled(guard));
    auto st = guard.Status();
    EXPECT_EQ(st.State, "locked");
    EXPECT_FALSE(st.ClientsAllowed);
    ASSERT_TRUE(st.LastCheck);
    EXPECT_EQ(st.LastCheck->Country, "FR");

    // Once the watch is gone its window is too.
    watch->reset();
    EXPECT_EQ(FindWindowW(platform::changeWindowClass, nullptr), nullptr);
    EXPECT_TRUE(guard.Close());
}
