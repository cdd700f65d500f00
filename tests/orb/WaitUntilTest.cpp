// The test rig's waitUntil: a bound that runs out is never taken for the
// condition, or a tool that never does what is waited for would pass.
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(WaitUntilRig, FalseWhenTheConditionNeverHolds) {
    int calls = 0;
    EXPECT_FALSE(waitUntil([&] { return ++calls, false; }, 200));
    EXPECT_GE(calls, 2);
}

// A bound of a minute: only a rig that goes on polling after the condition
// holds would call it more than three times.
TEST(WaitUntilRig, TrueAsSoonAsTheConditionHolds) {
    int calls = 0;
    EXPECT_TRUE(waitUntil([&] { return ++calls >= 3; }, 60000));
    EXPECT_EQ(calls, 3);
}

// A condition that first holds once the bound is over is still seen: it is
// checked once more at the end, after every sleep (each at least as long as
// asked).
TEST(WaitUntilRig, TheConditionIsCheckedOnceMoreAtTheEnd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    EXPECT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() >= end; }, 200));
}

}  // namespace
