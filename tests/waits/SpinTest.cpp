/*
 * Checks that waits::SpinUntil polls a condition until it holds or the limit passes, with a result
 * that tests as true or carries a message, and that SpinUntilOrExit ends the program with code 3
 * at the limit.
 */
#include <watchdog/Spin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SpinUntilTest, ReturnsOnceTheConditionHoldsAndRunsItsStepEachTime)
{
    int steps = 0;
    EXPECT_TRUE(waits::SpinUntil(
        "the tenth step", [&] { return ++steps == 10; }, 10s));
    // The condition counts its own calls, so exactly ten shows that polling stops at the first
    // true.
    EXPECT_EQ(steps, 10);
}

TEST(SpinUntilTest, SeesAConditionThatAnotherThreadMakesTrue)
{
    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        set = true;
    });
    EXPECT_TRUE(waits::SpinUntil(
        "the other thread's flag", [&] { return set.load(); }, 10s));
    setter.join();
}

TEST(SpinUntilTest, GivesUpAtTheLimitNamingWhatItWaitedFor)
{
    const auto start = std::chrono::steady_clock::now();
    ::testing::AssertionResult result = waits::SpinUntil(
        "the flag that nobody sets", [] { return false; }, 50ms);
    EXPECT_FALSE(result);
    // The steady clock never goes back, so a shorter time would mean giving up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_STREQ(result.message(), "the flag that nobody sets never happened (50 ms)");
}

TEST(SpinUntilDeathTest, OrExitEndsTheProgramNamingWhatNeverHappened)
{
    EXPECT_EXIT(waits::SpinUntilOrExit(
                    "the removal nobody sends", [] { return false; }, 50ms),
                ::testing::ExitedWithCode(3), "the removal nobody sends never ended \\(50 ms\\)");
}

}  // namespace
