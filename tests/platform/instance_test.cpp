/*
 * Claims the same instance name several times in one process to show that a held claim shuts out a
 * second one, and that dropping it frees the name.
 */
#include "platform/instance.hpp"

#include <gtest/gtest.h>

using namespace vantor::platform;

TEST(Instance, SecondClaimFailsWhileTheFirstIsHeldAndSucceedsAfter) {
    auto first = claimInstance("VantorInstanceTest");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);
    auto second = claimInstance("VantorInstanceTest");
    ASSERT_TRUE(second) << second.error().message();
    // A refused claim is no error: the call succeeds but holds an empty value.
    EXPECT_FALSE(*second);
    auto other = claimInstance("VantorInstanceTestOther");  // another name is no rival
    ASSERT_TRUE(other && *other);
    first->reset();
    auto again = claimInstance("VantorInstanceTest");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again);
}
