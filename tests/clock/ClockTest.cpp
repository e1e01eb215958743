// The chain's clock in simulated time: a wait of seconds passes at once, but
// only once every thread that takes part waits on the clock; deadlines end
// in their order; a thread that is busy, or just woken, holds time still.
// Real time by default. Every case runs under a watchdog of real time.
#include <clock/Clock.h>

#include <ntkernel/wdm.h>
#include <watchdog/Join.h>
#include <watchdog/Watchdog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds WATCHDOG_LIMIT = 20s;

// Real time that passes while `body` runs.
template <typename Body>
Steady::duration RealTimeOf(Body body)
{
    const auto started = Steady::now();
    body();
    return Steady::now() - started;
}

TEST(ChainClock, IsRealByDefault)
{
    Watchdog watchdog("a sleep of 50 ms in real time", WATCHDOG_LIMIT);
    EXPECT_FALSE(clk::Simulated());
    const clk::TimePoint before = clk::Clock::now();
    EXPECT_GE(RealTimeOf([] { clk::SleepFor(50ms); }), 50ms);
    EXPECT_GE(clk::Clock::now() - before, 50ms);
}

TEST(ChainClock, ASimulatedWaitOfSecondsPassesAtOnceAndToTheNanosecond)
{
    Watchdog watchdog("a sleep of 5 s in simulated time", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    const clk::TimePoint before = clk::Clock::now();
    EXPECT_LT(RealTimeOf([] { clk::SleepFor(5s); }), 1s);
    EXPECT_EQ(clk::Clock::now() - before, 5s);
}

// The sleeping thread is alone in the clock's waits while a second thread
// that takes part is busy (it spins, on no wait of the clock's): time must
// not move until that thread has ended.
TEST(ChainClock, ABusyThreadHoldsTimeStill)
{
    Watchdog watchdog("a sleep beside a busy thread", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    std::atomic<bool> busyEnded{false};
    const clk::TimePoint started = clk::Clock::now();
    clk::Thread busy([&] {
        const auto until = Steady::now() + 100ms;
        while (Steady::now() < until) {
        }
        EXPECT_EQ(clk::Clock::now(), started) << "time moved while a thread that takes part was busy";
        busyEnded = true;
    });
    clk::SleepFor(5s);
    EXPECT_TRUE(busyEnded) << "the sleep ended while a thread that takes part was still busy";
    waits::JoinWithin(busy, "the busy thread");
}

// Threads that sleep 3, 1 and 2 s wake in the order of their deadlines,
// each at its own deadline to the nanosecond.
TEST(ChainClock, DeadlinesEndInTheirOrder)
{
    Watchdog watchdog("three sleeps in simulated time", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    const clk::TimePoint started = clk::Clock::now();
    std::mutex lock;
    std::vector<std::pair<int, clk::Duration>> woke;
    std::vector<clk::Thread> sleepers;
    for (int seconds : {3, 1, 2}) {
        sleepers.emplace_back([&, seconds] {
            clk::SleepFor(std::chrono::seconds(seconds));
            std::lock_guard<std::mutex> guard(lock);
            woke.emplace_back(seconds, clk::Clock::now() - started);
        });
    }
    for (clk::Thread& sleeper : sleepers) waits::JoinWithin(sleeper, "a sleeper");
    ASSERT_EQ(woke.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(woke[i].first, i + 1);
        EXPECT_EQ(woke[i].second, std::chrono::seconds(i + 1));
    }
}

// A notify makes the woken thread busy before it runs: the notifier goes
// straight into a long sleep, and the woken thread's shorter one, begun
// after a stretch of work, still ends first.
TEST(ChainClock, AWokenThreadIsBusyBeforeItRuns)
{
    Watchdog watchdog("a wake-up followed by two sleeps", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    const clk::TimePoint started = clk::Clock::now();
    std::mutex lock;
    clk::ConditionVariable changed;
    bool go = false;
    std::atomic<int> order{0};
    int wokenAt = 0;
    clk::Thread woken([&] {
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return go; });
        }
        const auto until = Steady::now() + 50ms;
        while (Steady::now() < until) {
        }
        clk::SleepFor(1s);
        wokenAt = ++order;
        EXPECT_EQ(clk::Clock::now() - started, 1s);
    });
    {
        std::lock_guard<std::mutex> guard(lock);
        go = true;
    }
    changed.notify_all();
    clk::SleepFor(5s);
    const int notifierAt = ++order;
    EXPECT_EQ(clk::Clock::now() - started, 5s);
    waits::JoinWithin(woken, "the woken thread");
    EXPECT_LT(wokenAt, notifierAt);
}

// A timed wait that is notified before its deadline ends then, and time
// does not run on to the deadline.
TEST(ChainClock, ANotifiedWaitEndsBeforeItsDeadline)
{
    Watchdog watchdog("a timed wait that is notified", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    const clk::TimePoint started = clk::Clock::now();
    std::mutex lock;
    clk::ConditionVariable changed;
    bool done = false;
    clk::Thread notifier([&] {
        clk::SleepFor(1s);
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        changed.notify_one();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 5s, [&] { return done; }));
    }
    EXPECT_EQ(clk::Clock::now() - started, 1s);
    waits::JoinWithin(notifier, "the notifier");
}

// A thread waiting for a clock mutex whose holder sleeps is blocked in the
// clock's eyes, so the holder's sleep ends (with a plain mutex time would
// stand still for ever).
TEST(ChainClock, AThreadWaitingForAClockMutexLetsTheHoldersDeadlineCome)
{
    Watchdog watchdog("a sleep while holding a lock another thread wants", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    clk::Mutex mutex;
    std::atomic<bool> taken{false};
    std::unique_lock<clk::Mutex> held(mutex);
    clk::Thread waiter([&] {
        std::lock_guard<clk::Mutex> guard(mutex);
        taken = true;
    });
    clk::SleepFor(5s);
    EXPECT_FALSE(taken);
    held.unlock();
    waits::JoinWithin(waiter, "the thread waiting for the lock");
    EXPECT_TRUE(taken);
}

// The same for a shared lock: readers wait for a writer that sleeps, and a
// writer for a reader that sleeps.
TEST(ChainClock, ThreadsWaitingForAClockSharedMutexLetTheHoldersDeadlineCome)
{
    Watchdog watchdog("sleeps while holding a shared lock others want", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    clk::SharedMutex mutex;
    std::atomic<int> readers{0};
    {
        std::unique_lock<clk::SharedMutex> writing(mutex);
        std::vector<clk::Thread> waiting;
        for (int i = 0; i < 2; ++i)
            waiting.emplace_back([&] {
                std::shared_lock<clk::SharedMutex> reading(mutex);
                ++readers;
            });
        clk::SleepFor(5s);
        EXPECT_EQ(readers, 0);
        writing.unlock();
        for (clk::Thread& reader : waiting) waits::JoinWithin(reader, "a reader waiting for the writer");
        EXPECT_EQ(readers, 2);
    }
    std::shared_lock<clk::SharedMutex> reading(mutex);
    std::atomic<bool> wrote{false};
    clk::Thread writer([&] {
        std::unique_lock<clk::SharedMutex> writing(mutex);
        wrote = true;
    });
    clk::SleepFor(5s);
    EXPECT_FALSE(wrote);
    reading.unlock();
    waits::JoinWithin(writer, "a writer waiting for the reader");
    EXPECT_TRUE(wrote);
}

// A poll (a timed wait that looks again for something no one announces)
// moves time only after another thread has run since it began: beside a
// sleep of 1 s, a 5 ms poll with nothing else going on is not taken 200
// times, but the poll that follows a thread's work is taken.
TEST(ChainClock, APollMovesTimeOnlyAfterAnotherThreadRan)
{
    Watchdog watchdog("a poll beside a sleep", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    std::mutex lock;
    clk::ConditionVariable changed;
    bool stop = false;
    int polls = 0;
    std::atomic<bool> worked{false};
    clk::Thread poller([&] {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            changed.poll_for(guard, 5ms);
            ++polls;
            changed.notify_all();
        }
    });
    const clk::TimePoint started = clk::Clock::now();
    clk::SleepFor(1s);
    EXPECT_EQ(clk::Clock::now() - started, 1s);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_LE(polls, 3) << "a poll that could find nothing new moved time";
    }
    // A thread works and then waits: the next poll looks again, before the
    // sleeper's next second is up.
    clk::TimePoint seen;
    clk::Thread worker([&] {
        worked = true;
        std::unique_lock<std::mutex> guard(lock);
        const int before = polls;
        changed.wait_for(guard, 10s, [&] { return polls > before; });
        seen = clk::Clock::now();
    });
    waits::JoinWithin(worker, "a thread that waits for the next poll");
    EXPECT_LT(seen - started, 1s + 10ms);
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    changed.notify_all();
    waits::JoinWithin(poller, "the poller");
}

// A lingering wait (an idle pool thread's) lasts its time in real time even
// while time is simulated, and is no deadline for simulated time: a sleep
// of an hour beside it neither ends it nor waits for it; notified, it takes
// its work; with everyone else waiting for it, it still ends, in real time,
// where simulated time stands still.
TEST(ChainClock, ALingeringWaitLastsRealTimeAndNeverMovesSimulatedTime)
{
    Watchdog watchdog("a lingering wait in simulated time", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    std::mutex lock;
    clk::ConditionVariable changed;
    bool work = false;
    std::atomic<int> outcome{-1};
    clk::Thread lingerer([&] {
        std::unique_lock<std::mutex> guard(lock);
        outcome = changed.linger_for(guard, 10s, [&] { return work; }) ? 1 : 0;
    });
    const clk::TimePoint started = clk::Clock::now();
    EXPECT_LT(RealTimeOf([] { clk::SleepFor(1h); }), 5s);
    EXPECT_EQ(clk::Clock::now() - started, 1h) << "the lingering wait moved simulated time";
    EXPECT_EQ(outcome, -1) << "an hour of simulated time ended a lingering wait of 10 s";
    {
        std::lock_guard<std::mutex> guard(lock);
        work = true;
    }
    changed.notify_all();
    waits::JoinWithin(lingerer, "a lingering thread that was given work");
    EXPECT_EQ(outcome, 1);

    clk::Thread idle([&] {
        std::unique_lock<std::mutex> guard(lock);
        outcome = changed.linger_for(guard, 50ms, [] { return false; }) ? 1 : 0;
    });
    const clk::TimePoint before = clk::Clock::now();
    EXPECT_GE(RealTimeOf([&] { waits::JoinWithin(idle, "a lingering thread given no work"); }), 50ms);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(clk::Clock::now(), before) << "simulated time moved with no deadline to move to";
}

// The kernel's waits and delays are on the same clock.
TEST(ChainClock, TheKernelsTimeOutsAndDelaysRunInSimulatedTime)
{
    Watchdog watchdog("the kernel's time-outs in simulated time", WATCHDOG_LIMIT);
    clk::SimulatedTime simulated;
    const clk::TimePoint started = clk::Clock::now();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER fiveSeconds;
    fiveSeconds.QuadPart = -50'000'000;
    EXPECT_LT(RealTimeOf([&] {
                  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &fiveSeconds), STATUS_TIMEOUT);
                  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &fiveSeconds), STATUS_SUCCESS);
              }),
              1s);
    EXPECT_EQ(clk::Clock::now() - started, 10s);
}

// Real time goes on from where simulated time stood, so the clock never
// runs backwards.
TEST(ChainClock, RealTimeContinuesFromSimulatedTime)
{
    Watchdog watchdog("a switch back to real time", WATCHDOG_LIMIT);
    clk::TimePoint simulatedEnd;
    {
        clk::SimulatedTime simulated;
        clk::SleepFor(1h);
        simulatedEnd = clk::Clock::now();
    }
    EXPECT_FALSE(clk::Simulated());
    EXPECT_GE(clk::Clock::now(), simulatedEnd);
    EXPECT_LT(clk::Clock::now() - simulatedEnd, 10s);
}

}  // namespace
