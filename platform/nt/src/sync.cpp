// Dispatcher objects: notification and synchronization events, kernel
// mutexes, waits with and without time-out, and delays. All dispatcher state
// changes under one lock, as in the real kernel, so an event on a waiter's
// stack is never touched after the waiter has been released.
#include "internal.h"

#include <clock/Clock.h>

#include <chrono>
#include <cstdio>

namespace ntk::detail {
namespace {

// Every wait and time-out of the kernel is on the chain's clock, so that a
// test can run the driver's time limits in simulated time.
using Clock = clk::Clock;

std::mutex g_dispatcher;
clk::ConditionVariable g_signalled;

constexpr UCHAR EventNotificationObject = 0;
constexpr UCHAR EventSynchronizationObject = 1;
constexpr UCHAR MutantObject = 2;
// Set in Header.Inserted by the initialising routines, so that a wait on an
// object nobody initialised is reported instead of hanging.
constexpr UCHAR InitializedMark = 0x6B;

// A wait longer than this is reported once on stderr: it is almost always a
// lost completion, and a hint beats a silent hang.
constexpr auto LongWait = std::chrono::seconds(60);

// The deadline of a kernel time-out: negative values are relative, in units
// of 100 ns; positive ones absolute system time (100 ns units since 1601).
Clock::time_point Deadline(const LARGE_INTEGER& timeout)
{
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
    if (timeout.QuadPart <= 0)
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(Ticks(-timeout.QuadPart));
    constexpr long long EpochDifference = 116444736000000000LL;  // 1601 to 1970
    auto unixTicks = Ticks(timeout.QuadPart - EpochDifference);
    auto systemDeadline = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(unixTicks));
    auto remaining = systemDeadline - clk::SystemNow();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(remaining);
}

bool Satisfied(const DISPATCHER_HEADER& header, const void* object)
{
    if (header.Type == MutantObject) {
        auto mutant = static_cast<const KMUTANT*>(object);
        return header.SignalState > 0 || mutant->OwnerThread == ThreadIdentity();
    }
    return header.SignalState > 0;
}

void Consume(DISPATCHER_HEADER& header, void* object)
{
    if (header.Type == EventSynchronizationObject) {
        header.SignalState = 0;
    } else if (header.Type == MutantObject) {
        auto mutant = static_cast<KMUTANT*>(object);
        header.SignalState -= 1;
        mutant->OwnerThread = ThreadIdentity();
    }
}

}  // namespace
}  // namespace ntk::detail

using namespace ntk;
using namespace ntk::detail;

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    std::lock_guard lock(g_dispatcher);
    Event->Header.Type = Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = InitializedMark;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    VerifyAtMostDispatch("KeSetEvent");
    LONG previous;
    {
        std::lock_guard lock(g_dispatcher);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    }
    g_signalled.notify_all();
    return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT Event)
{
    VerifyAtMostDispatch("KeResetEvent");
    std::lock_guard lock(g_dispatcher);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    VerifyAtMostDispatch("KeClearEvent");
    std::lock_guard lock(g_dispatcher);
    Event->Header.SignalState = 0;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard lock(g_dispatcher);
    return Event->Header.SignalState;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    std::lock_guard lock(g_dispatcher);
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Absolute = 0;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.Inserted = InitializedMark;
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    VerifyAtMostDispatch("KeReleaseMutex");
    LONG previous;
    bool owned;
    {
        std::lock_guard lock(g_dispatcher);
        previous = Mutex->Header.SignalState;
        owned = Mutex->Header.Inserted == InitializedMark && Mutex->OwnerThread == ThreadIdentity();
        if (owned) {
            Mutex->Header.SignalState += 1;
            if (Mutex->Header.SignalState == 1) Mutex->OwnerThread = nullptr;
        }
    }
    if (!owned) {
        ReportViolation(rule::MutexNotOwned,
                        "KeReleaseMutex of " + DescribeAddress(Mutex) + ", which the calling thread does not own");
        return previous;
    }
    g_signalled.notify_all();
    return previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard lock(g_dispatcher);
    return Mutex->Header.SignalState;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    bool poll = Timeout && Timeout->QuadPart == 0;
    KIRQL irql = CurrentIrql();
    if (irql > DISPATCH_LEVEL || (!poll && (irql >= DISPATCH_LEVEL || HoldsSpinLock()))) {
        std::string held;
        for (PKSPIN_LOCK lock : HeldSpinLocks())
            held += (held.empty() ? " while holding spin lock " : ", ") + DescribeAddress(lock);
        ReportViolation(rule::WaitAtRaisedIrql, "KeWaitForSingleObject on " + DescribeAddress(Object) + " at IRQL " +
                                                    std::to_string(irql) + held +
                                                    "; only a wait with a zero time-out is allowed there");
    }

    auto header = static_cast<DISPATCHER_HEADER*>(Object);
    bool hasDeadline = Timeout != nullptr;
    Clock::time_point deadline = hasDeadline ? Deadline(*Timeout) : Clock::time_point::max();
    Clock::time_point warnAt = Clock::now() + LongWait;
    bool warned = false;

    std::unique_lock lock(g_dispatcher);
    if (header->Inserted != InitializedMark || header->Type > MutantObject) {
        lock.unlock();
        ReportViolation(rule::UnknownObject, "KeWaitForSingleObject on " + DescribeAddress(Object) +
                                                 ", which is no initialised event or mutex");
        return STATUS_INVALID_PARAMETER;
    }
    for (;;) {
        if (Satisfied(*header, Object)) {
            Consume(*header, Object);
            return STATUS_SUCCESS;
        }
        if (poll) return STATUS_TIMEOUT;
        // The warning is for a person watching: it never moves simulated time.
        Clock::time_point until = std::min(deadline, warned || clk::Simulated() ? deadline : warnAt);
        if (g_signalled.wait_until(lock, until) == std::cv_status::timeout) {
            Clock::time_point now = Clock::now();
            if (hasDeadline && now >= deadline && !Satisfied(*header, Object)) return STATUS_TIMEOUT;
            if (!warned && !clk::Simulated() && now >= warnAt) {
                warned = true;
                std::fprintf(stderr, "ntkernel: a thread has waited %lld s on %p and still waits\n",
                             static_cast<long long>(LongWait.count()), Object);
            }
        }
    }
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    VerifyPassive("KeDelayExecutionThread");
    clk::SleepUntil(Deadline(*Interval));
    return STATUS_SUCCESS;
}

}  // extern "C"
