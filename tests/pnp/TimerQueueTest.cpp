// Timer-queue timers: when callbacks run, and what deleting a timer waits
// for. A deletion with INVALID_HANDLE_VALUE must not return while its
// callback still runs: a caller frees what the callback uses right after.
#include <win32/timerqueue.h>
#include <watchdog/HelperThreads.h>
#include <watchdog/Spin.h>
#include <watchdog/Watchdog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Shared by the test's thread and the thread that runs the callback, hence the atomics. With the
// defaults a callback runs straight through. A test that clears release before it creates the
// timer holds the callback inside until it sets release again.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<bool> fired{true};  // every call said TimerOrWaitFired
    std::atomic<bool> inside{false};
    std::atomic<bool> release{true};
};

// The callback the tests hand to their timers, with a Calls as its parameter. The fired flag is
// only ever lowered here, so one call with the wrong reason stays visible however many follow.
VOID CALLBACK Count(PVOID parameter, BOOLEAN fired)
{
    auto* calls = static_cast<Calls*>(parameter);
    calls->inside = true;
    if (!fired) calls->fired = false;
    while (!calls->release) std::this_thread::yield();
    // Counted after the wait, so a count of 1 tells a test that the callback got past release.
    ++calls->count;
    calls->inside = false;
}

class TimerQueue : public ::testing::Test {
protected:
    // Compared with the count before the test rather than with zero, so timers that others keep
    // alive do not matter. Every test must delete each timer it managed to create.
    void SetUp() override { timers_ = win32::LiveTimerCount(); }
    void TearDown() override { EXPECT_EQ(win32::LiveTimerCount(), timers_) << "a timer was left"; }
    std::size_t timers_ = 0;
};

TEST_F(TimerQueue, AOneShotTimerCallsOnceWhenDueAndADeletedOneNever)
{
    Calls due, deleted;
    HANDLE dueTimer = nullptr, deletedTimer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&dueTimer, nullptr, Count, &due, 20, 0, WT_EXECUTEONLYONCE));
    ASSERT_TRUE(CreateTimerQueueTimer(&deletedTimer, nullptr, Count, &deleted, 60'000, 0, WT_EXECUTEONLYONCE));
    ASSERT_TRUE(waits::SpinUntil("the due timer's callback", [&] { return due.count == 1; }));
    EXPECT_TRUE(due.fired);
    // More than twice the 20 ms due time: a one-shot timer that wrongly repeated would have raised
    // the count to 2 by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(due.count, 1);
    {
        Watchdog watchdog("deleting a timer that never ran", waits::GenerousLimit);
        EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, deletedTimer, INVALID_HANDLE_VALUE));
        // A one-shot timer that has already run still holds its handle and must be deleted like
        // the other.
        EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, dueTimer, INVALID_HANDLE_VALUE));
    }
    EXPECT_EQ(deleted.count, 0);
    EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, dueTimer, INVALID_HANDLE_VALUE)) << "deleted twice";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(TimerQueue, APeriodicTimerCallsUntilDeleted)
{
    Calls calls;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Count, &calls, 1, 1, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(waits::SpinUntil("three calls", [&] { return calls.count >= 3; }));
    {
        Watchdog watchdog("deleting a periodic timer", waits::GenerousLimit);
        EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
    }
    // The deletion waited for a running callback, so this count must be final. The 20 ms below
    // would fit many more 1 ms periods if the timer were still alive.
    const int after = calls.count;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.count, after);
}

// The completion event says whether the deletion waits for a callback that
// is running: INVALID_HANDLE_VALUE waits, null does not and says so.
TEST_F(TimerQueue, DeletingWhileTheCallbackRunsWaitsOnlyWhenAskedTo)
{
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "INVALID_HANDLE_VALUE" : "null");
        Calls calls;
        // Must come before the timer is created: with a due time of 0 the callback may start
        // before CreateTimerQueueTimer returns.
        calls.release = false;
        HANDLE timer = nullptr;
        waits::HelperThreads helpers([&] { calls.release = true; });
        ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Count, &calls, 0, 0, WT_EXECUTEONLYONCE));
        ASSERT_TRUE(waits::SpinUntil("the callback's start", [&] { return calls.inside.load(); }));
        std::atomic<bool> deleted{false};
        BOOL result = FALSE;
        DWORD error = 0;
        helpers.Start("the deletion", [&] {
            result = DeleteTimerQueueTimer(nullptr, timer, wait ? INVALID_HANDLE_VALUE : nullptr);
            // The last error belongs to the calling thread, so it is read here and not in the
            // test. Setting deleted comes last, because the test reads result and error once it
            // sees it.
            error = GetLastError();
            deleted = true;
        });
        if (wait) {
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(deleted) << "returned while the callback ran";
            calls.release = true;
            helpers.Join();
            EXPECT_TRUE(result);
            EXPECT_EQ(calls.count, 1) << "the callback had returned";
        } else {
            ASSERT_TRUE(waits::SpinUntil("the deletion's return", [&] { return deleted.load(); }));
            // FALSE with ERROR_IO_PENDING means that the timer is deleted but its callback is
            // still running, so it must not be deleted again.
            EXPECT_FALSE(result);
            EXPECT_EQ(error, ERROR_IO_PENDING);
            EXPECT_TRUE(calls.inside);
            calls.release = true;
            helpers.Join();
            ASSERT_TRUE(waits::SpinUntil("the callback's return", [&] { return calls.count == 1; }));
        }
    }
}

TEST_F(TimerQueue, RefusesWhatItCannotDo)
{
    Calls calls;
    HANDLE timer = nullptr;
    // A period of 10 contradicts WT_EXECUTEONLYONCE, which needs a period of 0.
    EXPECT_FALSE(CreateTimerQueueTimer(&timer, nullptr, Count, &calls, 10, 10, WT_EXECUTEONLYONCE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateTimerQueueTimer(nullptr, nullptr, Count, &calls, 10, 0, WT_EXECUTEONLYONCE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(
        CreateTimerQueueTimer(&timer, reinterpret_cast<HANDLE>(0x1234), Count, &calls, 10, 0, WT_EXECUTEONLYONCE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Due in a minute, so the callback cannot run during the test and the count stays 0.
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Count, &calls, 60'000, 0, WT_EXECUTEONLYONCE));
    // No event objects here: the timer is left as it was.
    EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, timer, reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Null gives TRUE here because no callback is running. It also shows that the refused deletion
    // above left the handle valid.
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, nullptr));
    EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, reinterpret_cast<HANDLE>(0x4321), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(calls.count, 0);
}

}  // namespace
