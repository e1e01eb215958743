/*
 * Checks both outcomes of waits::JoinWithin: a thread that ends is joined, and one that outlasts
 * the limit ends the whole program with code 3, naming it.
 */
#include <watchdog/Join.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(JoinWithinTest, JoinsAThreadThatEnds)
{
    std::atomic<bool> ran{false};
    std::thread thread([&] { ran = true; });
    waits::JoinWithin(thread, "the short thread", 10s);
    EXPECT_FALSE(thread.joinable());
    EXPECT_TRUE(ran);
}

TEST(JoinWithinDeathTest, EndsTheProgramNamingAThreadThatNeverEnds)
{
    // The exit happens in the death test's child process, so the test program goes on.
    EXPECT_EXIT(
        {
            std::thread stuck([] {
                for (;;) {
                    std::this_thread::sleep_for(1s);
                }
            });
            waits::JoinWithin(stuck, "the stuck reader", 50ms);
        },
        ::testing::ExitedWithCode(3), "the stuck reader never ended \\(50 ms\\)");
}

}  // namespace
