// The clock of the embedded chain (kernel, bus, Win32 layer, liborvex, the
// editor's link): its time, its waits and who takes part in them.
//
// Real by default: now() is the monotonic clock and a wait of 5 s lasts 5 s.
// A test, a fuzzer or the stress program may switch it to simulated time
// (SimulatedTime below). Simulated time stands still while any thread that
// takes part is busy, and jumps to the earliest deadline of a clock wait the
// moment every thread that takes part is blocked in a clock wait: a 5 s limit
// then passes in microseconds and still fires after everything that came
// before it and before everything that comes after it.
//
// The contract that makes the jump safe:
// - A thread takes part while it holds a Participation (or was started with
//   Participating() or clk::Thread). Every thread that the chain starts
//   itself (the bus's threads, the power manager's, timer-queue timers,
//   liborvex's deadline thread) takes part; so must a test's thread that
//   calls into the chain while time is simulated, from before its first
//   call (SimulatedTime enlists the thread that creates it). A thread that
//   does not take part but waits on the clock while time is simulated is
//   made to take part until it ends, on the safe side.
// - Every blocking wait of a thread that takes part goes through this
//   clock: ConditionVariable for condition variables, Mutex and
//   RecursiveMutex (SharedMutex) for locks held across such a wait, SleepFor, and
//   Thread::join. A thread blocked anywhere else counts as busy: time then
//   stands still (a hang, which the tests' watchdogs name, never a limit
//   fired early). A lock held only for a moment may stay a std::mutex.
// - A notify counts the threads it wakes as busy before it returns, so no
//   jump can fall between a wake-up and the woken thread running.
// - Switch between real and simulated time only while the chain is quiet
//   (before it starts or after it stopped); waits already running go on in
//   the new time, which continues from the old.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace clk {

// A std::chrono clock: monotonic, nanoseconds.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The wall-clock time that goes with now(): the time of day at the clock's
// first use plus the clock's time since then.
std::chrono::system_clock::time_point SystemNow() noexcept;

bool Simulated() noexcept;
void UseSimulatedTime();
void UseRealTime();

// What the clock has seen: threads taking part, those blocked in its waits,
// and the jumps of simulated time.
struct Statistics {
    int participants = 0;
    int blocked = 0;
    std::uint64_t jumps = 0;
};
Statistics CurrentStatistics();

// A place held for a thread that takes part, from before it starts: a
// thread counts as busy from its creation, not from its first instruction.
class Enlistment {
public:
    Enlistment();
    Enlistment(Enlistment&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Enlistment& operator=(Enlistment&&) = delete;
    Enlistment(const Enlistment&) = delete;
    ~Enlistment();

private:
    friend class Participation;
    bool held_;
};

// The calling thread takes part for the life of this object (nested ones
// count once).
class Participation {
public:
    Participation();
    explicit Participation(Enlistment&& enlistment);
    ~Participation();
    Participation(const Participation&) = delete;
    Participation& operator=(const Participation&) = delete;
};

// Wraps a thread's body so that the thread takes part from its creation.
template <typename Body>
auto Participating(Body&& body)
{
    return [enlistment = Enlistment(), body = std::forward<Body>(body)]() mutable {
        Participation participation(std::move(enlistment));
        body();
    };
}

namespace detail {

struct Waiter;
// The waiters of one condition variable, in the order they came.
struct WaitList {
    Waiter* first = nullptr;
    Waiter* last = nullptr;
};

// How a thread is woken from the clock's waits: its own lock and wake-up,
// apart from the gate, so a thread woken while the gate is busy runs on
// without queueing for it. One per thread, for the thread's life: made
// afresh for each wait, a lock on the stack would be taken for the last
// one at its address.
struct Wake {
    std::mutex lock;
    std::condition_variable wakeUp;
    bool signalled = false;  // released; nothing touches the waiter any more
    bool roused = false;  // look at the time again
};
Wake& ThisThreadsWake();

struct Waiter {
    Wake* wake = nullptr;
    // A lingering wait's end, in real time; max for every other wait.
    std::chrono::steady_clock::time_point lingerEnd = std::chrono::steady_clock::time_point::max();
    TimePoint deadline{};
    bool timed = false;
    bool polling = false;
    std::uint64_t arrivalsAtEntry = 0;
    bool counted = false;  // a thread that takes part: one of the blocked
    bool released = false;
    bool notified = false;
    WaitList* list = nullptr;  // while it waits on a condition variable
    Waiter* previous = nullptr;
    Waiter* next = nullptr;
    Waiter* timedPrevious = nullptr;
    Waiter* timedNext = nullptr;
};

std::unique_lock<std::mutex> Gate();

}  // namespace detail

// A condition variable whose waits the clock sees. wait_until/wait_for take
// the clock's time (simulated or real); notify may come with or without the
// caller's lock.
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    ~ConditionVariable() = default;

    void notify_one();
    void notify_all();

    template <typename Lock>
    void wait(Lock& lock)
    {
        Wait(lock, TimePoint::max(), false);
    }
    template <typename Lock, typename Predicate>
    void wait(Lock& lock, Predicate done)
    {
        while (!done()) wait(lock);
    }
    template <typename Lock>
    std::cv_status wait_until(Lock& lock, TimePoint deadline)
    {
        return Wait(lock, deadline, true) ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    template <typename Lock, typename Predicate>
    bool wait_until(Lock& lock, TimePoint deadline, Predicate done)
    {
        while (!done())
            if (wait_until(lock, deadline) == std::cv_status::timeout) return done();
        return true;
    }
    template <typename Lock, typename Rep, typename Period>
    std::cv_status wait_for(Lock& lock, std::chrono::duration<Rep, Period> timeout)
    {
        return wait_until(lock, Clock::now() + std::chrono::duration_cast<Duration>(timeout));
    }
    template <typename Lock, typename Rep, typename Period, typename Predicate>
    bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> timeout, Predicate done)
    {
        return wait_until(lock, Clock::now() + std::chrono::duration_cast<Duration>(timeout), std::move(done));
    }
    // A timed wait that only looks again, later, for something no one
    // announces. In simulated time its deadline moves time only when some
    // other thread that takes part has come to a wait since this one began
    // (only a thread that ran can have changed what it looks for); otherwise
    // time jumps past it to the next deadline, which ends it too.
    template <typename Lock, typename Rep, typename Period>
    std::cv_status poll_for(Lock& lock, std::chrono::duration<Rep, Period> interval)
    {
        return Wait(lock, Clock::now() + std::chrono::duration_cast<Duration>(interval), true, true)
                   ? std::cv_status::no_timeout
                   : std::cv_status::timeout;
    }

    // A wait of a thread that only lingers in case more work comes (an idle
    // thread of a pool), for `idle` of real time even while time is
    // simulated: it never moves simulated time, which may pass it by many
    // times over meanwhile. False when the time passed without a notify.
    template <typename Lock, typename Rep, typename Period, typename Predicate>
    bool linger_for(Lock& lock, std::chrono::duration<Rep, Period> idle, Predicate done)
    {
        const auto end = std::chrono::steady_clock::now() + idle;
        while (!done())
            if (!Wait(lock, TimePoint::max(), false, false, end)) return done();
        return true;
    }

private:
    // True when woken by a notify (or spuriously), false when the deadline
    // passed. The caller's lock is held again on return either way.
    template <typename Lock>
    bool Wait(Lock& lock, TimePoint deadline, bool timed, bool polling = false,
              std::chrono::steady_clock::time_point lingerEnd = std::chrono::steady_clock::time_point::max())
    {
        detail::Waiter waiter;
        waiter.deadline = deadline;
        waiter.timed = timed;
        waiter.polling = polling;
        waiter.lingerEnd = lingerEnd;
        if (lingerEnd <= std::chrono::steady_clock::now()) return false;
        waiter.wake = &detail::ThisThreadsWake();
        std::unique_lock<std::mutex> gate = detail::Gate();
        if (!Arrive(waiter)) return false;
        lock.unlock();
        gate.unlock();
        Block(waiter);
        lock.lock();
        return waiter.notified;
    }
    // Under the gate. False when the deadline has passed already.
    bool Arrive(detail::Waiter& waiter);
    // Without the gate: returns once the waiter has been released.
    static void Block(detail::Waiter& waiter);

    detail::WaitList waiters_;
};

// A lock that may be held across a clock wait: a thread waiting for it is
// blocked in the clock's eyes, so the holder's deadline can still come.
class Mutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex state_;
    ConditionVariable free_;
    bool held_ = false;
};

class RecursiveMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex state_;
    ConditionVariable free_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

// Shared and exclusive, for std::shared_lock and std::unique_lock.
class SharedMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    std::mutex state_;
    ConditionVariable changed_;
    bool exclusive_ = false;
    unsigned shared_ = 0;
};

void SleepUntil(TimePoint deadline);
void SleepFor(Duration duration);

// A thread that takes part from its creation, joined through the clock: the
// joining thread is blocked in the clock's eyes until the thread's body has
// returned, and busy again before the thread stops taking part.
class Thread {
public:
    Thread() = default;
    template <typename Body>
    explicit Thread(Body&& body) : end_(std::make_shared<End>())
    {
        thread_ = std::thread(Participating([end = end_, body = std::forward<Body>(body)]() mutable {
            body();
            {
                std::lock_guard<std::mutex> guard(end->lock);
                end->done = true;
            }
            end->changed.notify_all();
        }));
    }
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&&) noexcept = default;

    bool joinable() const { return thread_.joinable(); }
    void join();

private:
    struct End {
        std::mutex lock;
        ConditionVariable changed;
        bool done = false;
    };
    std::shared_ptr<End> end_;
    std::thread thread_;
};

// Switches to simulated time and enlists the calling thread for its life;
// back to real time at its end.
class SimulatedTime {
public:
    SimulatedTime() { UseSimulatedTime(); }
    ~SimulatedTime() { UseRealTime(); }
    SimulatedTime(const SimulatedTime&) = delete;
    SimulatedTime& operator=(const SimulatedTime&) = delete;

private:
    Participation participation_;
};

}  // namespace clk
