// The elevation pipe on the real named pipes of Wine: who owns it and who may open it.
// Wine keeps what is set (owner, access list) but enforces none of it; what it reports is
// what Windows reports for the same security descriptor.
#include "platform/elevation.hpp"
#include "platform/pipe.hpp"
#include "platform/security.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

using namespace vantor;
using namespace vantor::platform;

TEST(ElevationPipe, OwnedByTheCallerOpenOnlyToItAdministratorsAndSystem) {
    auto self = currentUserSid();
    ASSERT_TRUE(self) << self.error().message();
    EXPECT_EQ(elevationPipeSddl(*self), "O:" + *self + "D:P(A;;GA;;;" + *self + ")(A;;GA;;;BA)(A;;GA;;;SY)");
    // The probe stands in for the elevated program and reports the pipe's security.
    auto reply = exchangeElevated(VANTOR_ELEVATION_PROBE, {}, "request", std::chrono::seconds(60));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, elevationPipeSddl(*self));
}

// The step works for the pipe's owner, whoever serves it: a pipe made by another account
// (on Windows only it, or an administrator, can own it) speaks for that account.
TEST(ElevationPipe, TheStepWorksForThePipesOwner) {
    const std::string other = "S-1-5-21-1004336348-1177238915-682003330-1001";
    std::mt19937_64 rng{std::random_device{}()};
    char tag[33];
    std::snprintf(tag, sizeof tag, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    const std::string name = std::string("\\\\.\\pipe\\vantor-elevated-") + tag;
    ASSERT_TRUE(isElevationPipeName(name));
    for (const std::string& owner : {std::string(), other}) {
        SCOPED_TRACE(owner.empty() ? "this account" : owner);
        auto listener = listenPipe(name, owner);
        ASSERT_TRUE(listener) << listener.error().message();
        std::thread serving([&] { (void)(*listener)->accept(); });
        auto caller = elevatedCaller::connect(name);
        ASSERT_TRUE(caller) << caller.error().message();
        EXPECT_EQ(caller->callerSid(), owner.empty() ? *currentUserSid() : owner);
        serving.join();
    }
}

}  // namespace
