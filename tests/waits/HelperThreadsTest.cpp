#include <watchdog/HelperThreads.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A helper that waits for the test to let it go, as a feeder or a canceller
// does, and a test body that fails an ASSERT before it ever does.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> helperEnded{false};
    std::atomic<int> stops{0};
};

void FailBeforeOpeningTheGate(Gate& gate)
{
    waits::HelperThreads helpers([&] {
        ++gate.stops;
        gate.open = true;
    });
    helpers.Start("the helper behind the gate", [&] {
        while (!gate.open) {
            std::this_thread::yield();
        }
        gate.helperEnded = true;
    });
    ASSERT_TRUE(false) << "the failure that leaves the test early";
    gate.open = true;
}

TEST(HelperThreadsTest, AFailedAssertStopsAndJoinsTheHelpersBeforeLeaving)
{
    Gate gate;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        FailBeforeOpeningTheGate(gate);
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
    // Had the guard not joined, the helper could still be spinning here (or
    // the program would have ended in std::terminate).
    EXPECT_TRUE(gate.helperEnded);
    EXPECT_EQ(gate.stops, 1);
}

TEST(HelperThreadsTest, ThreadsJoinedByTheTestAreNotStopped)
{
    std::atomic<int> stops{0};
    std::atomic<int> ran{0};
    {
        waits::HelperThreads helpers([&] { ++stops; });
        helpers.Start("the first helper", [&] { ++ran; });
        helpers.Start("the second helper", [&] { ++ran; });
        helpers.Join();
        EXPECT_EQ(ran, 2);
    }
    EXPECT_EQ(stops, 0);
}

TEST(HelperThreadsDeathTest, AHelperThatIgnoresTheStopEndsTheProgramNamingIt)
{
    EXPECT_EXIT(
        {
            waits::HelperThreads helpers([] {}, 50ms);
            helpers.Start("the helper that ignores the stop", [] {
                for (;;) {
                    std::this_thread::sleep_for(1s);
                }
            });
        },
        ::testing::ExitedWithCode(3), "the helper that ignores the stop never ended \\(50 ms\\)");
}

}  // namespace
