// Events, kernel mutexes, spin locks and the IRQL of each thread, across
// real threads.
#include <ntkernel/harness.h>
#include <ntkernel/wdm.h>

#include <gtest/gtest.h>
#include <watchdog/Join.h>
#include <watchdog/Spin.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs waits and signals on events and mutexes, spin lock acquisition and IRQL changes, largely
// across real threads, then checks interlocked return values and counted strings on one thread.
// The blocking tests share a pattern: threads start, a short sleep lets them reach their wait, the
// main thread signals or releases, and an atomic records who got through. Timeouts come from
// Milliseconds and pass through Wait, while joins carry their own limit so that a lost wakeup is
// reported by name.
LARGE_INTEGER Milliseconds(long long ms)
{
    LARGE_INTEGER timeout;
    // Milliseconds(10) gives -100000. Without the minus sign the kernel would read the value as an
    // absolute system time.
    timeout.QuadPart = -ms * 10000;  // relative, in 100 ns units
    return timeout;
}

// A null timeout waits without limit, while a pointer to zero only tests the object and returns at
// once.
NTSTATUS Wait(PVOID object, PLARGE_INTEGER timeout = nullptr)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

TEST(EventTest, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(Wait(&event), STATUS_SUCCESS);
            released.fetch_add(1);
        });
    // Gives the waiters time to block. A thread that starts late still passes, because the event
    // stays signalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released, 0);
    // KeSetEvent returns the previous state: 0 here, and 1 when the event is set again below,
    // since no wait consumed the signal.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (std::thread& waiter : waiters) waits::JoinWithin(waiter, "a waiter on the signalled notification event");
    EXPECT_EQ(released, 3);
    LARGE_INTEGER zero{};
    EXPECT_EQ(Wait(&event, &zero), STATUS_SUCCESS);  // still signalled
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);

    KeClearEvent(&event);
    LARGE_INTEGER shortWait = Milliseconds(10);
    EXPECT_EQ(Wait(&event, &shortWait), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // KeResetEvent clears the event and returns the state it found, which KeClearEvent does not
    // report.
    EXPECT_EQ(KeResetEvent(&event), 1);
}

TEST(EventTest, SynchronizationEventReleasesOneWaiterPerSignal)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    auto waiter = [&] {
        EXPECT_EQ(Wait(&event), STATUS_SUCCESS);
        released.fetch_add(1);
    };
    // Either thread may be released first, so the test counts releases and never asks which thread
    // it was.
    std::thread first(waiter), second(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(waits::SpinUntil("the release of one waiter", [&] { return released > 0; }));
    // The spin above proves that at least one waiter got through; this pause gives a wrongly
    // released second one time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released, 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);  // consumed by the waiter it released
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waits::JoinWithin(first, "the first waiter on the synchronization event");
    waits::JoinWithin(second, "the second waiter on the synchronization event");
    EXPECT_EQ(released, 2);
}

TEST(MutexTest, OwnerMayAcquireAgainAndOthersWaitForTheLastRelease)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 1);
    ASSERT_EQ(Wait(&mutex), STATUS_SUCCESS);
    ASSERT_EQ(Wait(&mutex), STATUS_SUCCESS);  // recursive
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        EXPECT_EQ(Wait(&mutex), STATUS_SUCCESS);
        acquired = true;
        // A mutex must be released by the thread that owns it, so the release belongs inside the
        // lambda.
        KeReleaseMutex(&mutex, FALSE);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Undoes only the recursive acquisition. Each successful wait by the owner needs its own
    // release.
    KeReleaseMutex(&mutex, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired);  // still held once
    KeReleaseMutex(&mutex, FALSE);
    waits::JoinWithin(other, "the other thread waiting for the mutex");
    EXPECT_TRUE(acquired);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(MutexTest, TimedWaitOnAMutexHeldElsewhereTimesOut)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 1);
    ASSERT_EQ(Wait(&mutex), STATUS_SUCCESS);
    // Needs another thread: the owner would acquire the mutex again at once instead of timing out.
    waits::RunOnOtherThread("a timed wait for a mutex held elsewhere", [&] {
        LARGE_INTEGER timeout = Milliseconds(10);
        EXPECT_EQ(Wait(&mutex, &timeout), STATUS_TIMEOUT);
    });
    KeReleaseMutex(&mutex, FALSE);
}

TEST(SpinLockTest, ExcludesOtherThreadsAndRaisesOnlyTheHoldersIrql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                // Each thread saves its own previous IRQL. DISPATCH_LEVEL here would mean that
                // another holder's raise had leaked into this thread.
                EXPECT_EQ(irql, PASSIVE_LEVEL);
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) ADD_FAILURE() << "not at DISPATCH_LEVEL under the lock";
                ++counter;
                KeReleaseSpinLock(&lock, irql);
            }
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        });
    for (std::thread& thread : threads) waits::JoinWithin(thread, "a thread taking the spin lock");
    // Lost updates would leave less than 20000.
    EXPECT_EQ(counter, 4 * 5000);

    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    waits::RunOnOtherThread("a look at another thread's IRQL", [] { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); });
    KeReleaseSpinLock(&lock, irql);
}

TEST(SpinLockTest, AtDpcLevelFormsKeepTheIrql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // The AtDpcLevel forms neither raise nor lower, so the caller must already be at
    // DISPATCH_LEVEL and restore the old level itself.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(InterlockedTest, ReturnValuesFollowTheKernelsConventions)
{
    LONG value = 5;
    // Increment and decrement return the new value, the other calls the old one. The value runs 5,
    // 6, 5, 9, 11 and finally 1.
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 2), 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 11);  // no match: unchanged
    EXPECT_EQ(value, 11);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 11), 11);
    EXPECT_EQ(value, 1);
    static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(WCHAR) == 2);
    static_assert(sizeof(ULONG_PTR) == sizeof(void*));
}

TEST(UnicodeStringTest, CountedStringsKeepTheirLengthsInBytes)
{
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"\\Device\\Camera");
    // Length leaves out the terminator and MaximumLength includes it: 28 and 30 bytes for 14
    // characters.
    EXPECT_EQ(source.Length, 14 * 2);
    EXPECT_EQ(source.MaximumLength, 15 * 2);

    WCHAR buffer[8];
    UNICODE_STRING target{0, sizeof buffer, buffer};
    RtlCopyUnicodeString(&target, &source);
    EXPECT_EQ(target.Length, sizeof buffer);  // cut to what fits
    // The 16-byte buffer is filled with 8 characters and no terminator, so the view needs an
    // explicit length.
    EXPECT_EQ(std::u16string_view(buffer, 8), u"\\Device\\");

    UNICODE_STRING lower;
    RtlInitUnicodeString(&lower, u"\\device\\camera");
    EXPECT_TRUE(RtlEqualUnicodeString(&source, &lower, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&source, &lower, FALSE));

    UNICODE_STRING empty;
    RtlInitUnicodeString(&empty, nullptr);
    EXPECT_EQ(empty.Length, 0);
    EXPECT_EQ(empty.Buffer, nullptr);
}

}  // namespace
