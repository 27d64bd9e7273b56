#include "base/scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vantor::Clock;
using vantor::ErrorKind;
using vantor::Scope;

TEST(Scope, CancelPropagatesToChildrenAndRunsHooksOnce) {
    auto root = Scope::withCancel(Scope::background());
    auto child = Scope::withCancel(root);
    auto grandchild = Scope::withTimeout(child, 1h);
    std::atomic<int> ran{0};
    auto hook = grandchild->onCancel([&] { ++ran; });

    root->cancel();
    root->cancel();
    EXPECT_TRUE(grandchild->done());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(grandchild->err()->message(), "context canceled");
    EXPECT_EQ(grandchild->err()->kind(), ErrorKind::canceled);
    EXPECT_FALSE(hook.detach());  // it already ran
}

TEST(Scope, CancellingAChildLeavesTheParent) {
    auto parent = Scope::withCancel(nullptr);
    auto child = Scope::withCancel(parent);
    child->cancel();
    EXPECT_TRUE(child->done());
    EXPECT_FALSE(parent->done());
    EXPECT_FALSE(Scope::background()->done());
}

TEST(Scope, FirstCauseWins) {
    auto s = Scope::withCancel(nullptr);
    s->cancel(vantor::Error("gateway locked"));
    s->cancel();
    EXPECT_EQ(s->err()->message(), "gateway locked");
}

TEST(Scope, DeadlineExpiresWithItsOwnError) {
    auto s = Scope::withTimeout(Scope::background(), 30ms);
    ASSERT_TRUE(s->deadline());
    EXPECT_TRUE(s->waitFor(5s));
    EXPECT_EQ(s->err()->message(), "context deadline exceeded");
    EXPECT_EQ(s->err()->kind(), ErrorKind::timeout);

    auto past = Scope::withDeadline(Scope::background(), Clock::now() - 1s);
    EXPECT_TRUE(past->done());
}

TEST(Scope, ChildDeadlineIsTheEarlierOne) {
    auto parent = Scope::withTimeout(nullptr, 1s);
    auto child = Scope::withTimeout(parent, 1h);
    EXPECT_EQ(child->deadline(), parent->deadline());
    auto tighter = Scope::withTimeout(parent, 10ms);
    EXPECT_LT(*tighter->deadline(), *parent->deadline());
    EXPECT_TRUE(tighter->waitFor(5s));
    EXPECT_FALSE(parent->done());
}

TEST(Scope, DetachedHookNeverRuns) {
    auto s = Scope::withCancel(nullptr);
    bool ran = false;
    auto hook = s->onCancel([&] { ran = true; });
    EXPECT_TRUE(hook.detach());
    { auto dropped = s->onCancel([&] { ran = true; }); }  // detached by its destructor
    s->cancel();
    EXPECT_FALSE(ran);
}

TEST(Scope, HookOnADoneScopeRunsAtOnce) {
    auto s = Scope::withCancel(nullptr);
    s->cancel();
    bool ran = false;
    auto hook = s->onCancel([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(Scope, DetachWaitsForARunningHook) {
    auto s = Scope::withCancel(nullptr);
    std::atomic<bool> started{false}, finished{false};
    auto hook = s->onCancel([&] {
        started = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    std::thread t([&] { s->cancel(); });
    while (!started) std::this_thread::yield();
    EXPECT_FALSE(hook.detach());
    EXPECT_TRUE(finished);  // detach returned only after the hook finished
    t.join();
}

TEST(Scope, ConcurrentCancelAndHooksFromManyThreads) {
    for (int round = 0; round < 50; ++round) {
        auto s = Scope::withCancel(nullptr);
        std::atomic<int> ran{0};
        std::vector<std::thread> threads;
        std::vector<vantor::CancelHook> hooks(8);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                hooks[i] = s->onCancel([&] { ++ran; });
                auto child = Scope::withCancel(s);
                if (i == 3) s->cancel();
            });
        for (auto& t : threads) t.join();
        s->cancel();
        EXPECT_EQ(ran.load(), 8);
    }
}

TEST(Scope, EndedChildrenDoNotAccumulateInTheParent) {
    auto parent = Scope::withCancel(nullptr);
    std::weak_ptr<Scope> weak;
    {
        // Live children each hold one hook on the parent.
        auto a = Scope::withCancel(parent);
        auto b = Scope::withTimeout(parent, 1h);
        EXPECT_EQ(parent->pendingHooks(), 2u);
    }
    EXPECT_EQ(parent->pendingHooks(), 0u);
    for (int i = 0; i < 1000; ++i) {
        auto child = Scope::withTimeout(parent, 1h);
        weak = child;
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(parent->pendingHooks(), 0u);
    // A child cancelled on its own also lets go of its hook.
    auto cancelled = Scope::withCancel(parent);
    cancelled->cancel();
    EXPECT_EQ(parent->pendingHooks(), 1u) << "still alive: the hook goes with the child";
    cancelled.reset();
    EXPECT_EQ(parent->pendingHooks(), 0u);
    // Cancelling the parent now touches no ended child.
    parent->cancel();
}

// A connection thread still running when the program ends keeps deriving scopes from the
// root while the static destructors run; in a child process, as a real exit would be.
TEST(Scope, RootSurvivesTheProgramsExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child: no root built yet
    EXPECT_EXIT(
        {
            // Registered before the root exists, so this runs after anything the root
            // registers for exit: the thread goes on meanwhile.
            std::atexit([] { std::this_thread::sleep_for(300ms); });
            static std::atomic<bool> started{false};
            std::thread([] {
                for (int i = 0; i < 10'000'000; ++i) {
                    auto s = Scope::withCancel(Scope::background());
                    started = true;
                    s->cancel();
                }
            }).detach();
            while (!started) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
