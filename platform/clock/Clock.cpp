#include <clock/Clock.h>

#include <atomic>

namespace clk {
namespace {

using Steady = std::chrono::steady_clock;

// Everything the waits share, under one lock (the gate). Never destroyed:
// threads may still wait on it while the process exits.
struct State {
    std::mutex gate;
    std::atomic<bool> simulated{false};
    // Simulated: the time itself. Real: what is added to the monotonic clock.
    std::atomic<std::int64_t> simulatedNs{0};
    std::atomic<std::int64_t> offsetNs{0};
    int participants = 0;
    int blocked = 0;
    std::uint64_t jumps = 0;
    std::uint64_t arrivals = 0;  // waits begun by threads that take part
    detail::Waiter* timed = nullptr;  // every timed waiter, in no order
    const Steady::time_point steadyStart = Steady::now();
    const std::chrono::system_clock::time_point systemStart = std::chrono::system_clock::now();
};

State& TheState()
{
    static State* state = new State;
    return *state;
}

std::int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - TheState().steadyStart).count();
}

// How many Participations the thread holds, and whether a wait made it take
// part on its own (until it ends).
thread_local int t_depth = 0;

void Join()
{
    State& state = TheState();
    std::lock_guard<std::mutex> gate(state.gate);
    ++state.participants;
}

void Advance(State& state);

void Leave()
{
    State& state = TheState();
    std::lock_guard<std::mutex> gate(state.gate);
    --state.participants;
    ++state.arrivals;  // it ran: what a poll looks for may have changed
    Advance(state);
}

struct AutomaticParticipation {
    bool joined = false;
    ~AutomaticParticipation()
    {
        if (joined && --t_depth == 0) Leave();
    }
};
thread_local AutomaticParticipation t_automatic;

void LinkTimed(State& state, detail::Waiter& waiter)
{
    waiter.timedPrevious = nullptr;
    waiter.timedNext = state.timed;
    if (state.timed) state.timed->timedPrevious = &waiter;
    state.timed = &waiter;
}

void UnlinkTimed(State& state, detail::Waiter& waiter)
{
    if (waiter.timedPrevious)
        waiter.timedPrevious->timedNext = waiter.timedNext;
    else if (state.timed == &waiter)
        state.timed = waiter.timedNext;
    if (waiter.timedNext) waiter.timedNext->timedPrevious = waiter.timedPrevious;
    waiter.timedPrevious = waiter.timedNext = nullptr;
}

TimePoint NowLocked(const State& state)
{
    if (state.simulated.load(std::memory_order_relaxed)) return TimePoint(Duration(state.simulatedNs.load()));
    return TimePoint(Duration(SteadyNs() + state.offsetNs.load()));
}

// Wakes every waiter on a timed wait without releasing it, so that it waits
// again in the time now in force. Under the gate, so none of them can be
// released (and gone) meanwhile.
void RouseTimed(State& state)
{
    for (detail::Waiter* waiter = state.timed; waiter; waiter = waiter->timedNext) {
        std::lock_guard<std::mutex> own(waiter->wake->lock);
        waiter->wake->roused = true;
        waiter->wake->wakeUp.notify_one();
    }
}

}  // namespace

namespace {

void UnlinkWaiter(detail::Waiter& waiter)
{
    detail::WaitList* list = waiter.list;
    if (!list) return;
    if (waiter.previous)
        waiter.previous->next = waiter.next;
    else
        list->first = waiter.next;
    if (waiter.next)
        waiter.next->previous = waiter.previous;
    else
        list->last = waiter.previous;
    waiter.previous = waiter.next = nullptr;
    waiter.list = nullptr;
}

// Under the gate: ends a waiter's wait. A waiter that takes part is busy
// from here on, before its thread even runs.
void ReleaseWaiter(detail::Waiter& waiter, bool notified)
{
    State& state = TheState();
    UnlinkWaiter(waiter);
    if (waiter.timed) UnlinkTimed(state, waiter);
    waiter.released = true;
    waiter.notified = notified;
    if (waiter.counted) {
        waiter.counted = false;
        --state.blocked;
    }
    // Notified under its own lock: once the waiter sees the signal, this
    // thread is done with it and it may return (and be gone).
    std::lock_guard<std::mutex> own(waiter.wake->lock);
    waiter.wake->signalled = true;
    waiter.wake->wakeUp.notify_one();
}

// Under the gate: while time is simulated and every thread that takes part
// is blocked, time jumps to the earliest deadline and the waits that end
// there are released.
void Advance(State& state)
{
    while (state.simulated.load(std::memory_order_relaxed) && state.participants > 0 &&
           state.blocked >= state.participants && state.timed) {
        TimePoint earliest = TimePoint::max();
        for (detail::Waiter* waiter = state.timed; waiter; waiter = waiter->timedNext)
            if (waiter->deadline < earliest && (!waiter->polling || state.arrivals > waiter->arrivalsAtEntry))
                earliest = waiter->deadline;
        if (earliest == TimePoint::max()) break;  // only polls that would find nothing new
        if (earliest.time_since_epoch().count() > state.simulatedNs.load()) {
            state.simulatedNs.store(earliest.time_since_epoch().count());
            ++state.jumps;
        }
        for (detail::Waiter* waiter = state.timed; waiter;) {
            detail::Waiter* next = waiter->timedNext;
            if (waiter->deadline <= earliest) ReleaseWaiter(*waiter, false);
            waiter = next;
        }
    }
}

}  // namespace

namespace detail {

std::unique_lock<std::mutex> Gate()
{
    return std::unique_lock<std::mutex>(TheState().gate);
}

Wake& ThisThreadsWake()
{
    thread_local Wake wake;
    return wake;
}

}  // namespace detail

Clock::time_point Clock::now() noexcept
{
    State& state = TheState();
    if (state.simulated.load(std::memory_order_acquire)) return TimePoint(Duration(state.simulatedNs.load()));
    return TimePoint(Duration(SteadyNs() + state.offsetNs.load(std::memory_order_acquire)));
}

std::chrono::system_clock::time_point SystemNow() noexcept
{
    const State& state = TheState();
    return state.systemStart +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now().time_since_epoch());
}

bool Simulated() noexcept
{
    return TheState().simulated.load(std::memory_order_acquire);
}

void UseSimulatedTime()
{
    State& state = TheState();
    std::lock_guard<std::mutex> gate(state.gate);
    if (state.simulated.load()) return;
    state.simulatedNs.store(SteadyNs() + state.offsetNs.load());
    state.simulated.store(true, std::memory_order_release);
    RouseTimed(state);
    Advance(state);
}

void UseRealTime()
{
    State& state = TheState();
    std::lock_guard<std::mutex> gate(state.gate);
    if (!state.simulated.load()) return;
    // Real time goes on from where simulated time stood.
    state.offsetNs.store(state.simulatedNs.load() - SteadyNs());
    state.simulated.store(false, std::memory_order_release);
    RouseTimed(state);
}

Statistics CurrentStatistics()
{
    State& state = TheState();
    std::lock_guard<std::mutex> gate(state.gate);
    return Statistics{state.participants, state.blocked, state.jumps};
}

Enlistment::Enlistment() : held_(true)
{
    Join();
}

Enlistment::~Enlistment()
{
    if (held_) Leave();
}

Participation::Participation()
{
    if (t_depth++ == 0) Join();
}

Participation::Participation(Enlistment&& enlistment)
{
    // The place was counted when the enlistment was made.
    const bool held = std::exchange(enlistment.held_, false);
    if (t_depth++ != 0 && held) Leave();
    if (t_depth == 1 && !held) Join();
}

Participation::~Participation()
{
    if (--t_depth == 0) Leave();
}

bool ConditionVariable::Arrive(detail::Waiter& waiter)
{
    State& state = TheState();
    {
        // Nothing else knows the thread's wake-up until the waiter is listed.
        std::lock_guard<std::mutex> own(waiter.wake->lock);
        waiter.wake->signalled = false;
        waiter.wake->roused = false;
    }
    if (waiter.deadline == TimePoint::max()) waiter.timed = false;  // no deadline at all
    if (waiter.timed && waiter.deadline <= NowLocked(state)) return false;
    if (state.simulated.load(std::memory_order_relaxed) && t_depth == 0) {
        // A thread that waits on simulated time is part of what it waits
        // for: it holds time still whenever it is busy, until it ends.
        t_automatic.joined = true;
        ++t_depth;
        ++state.participants;
    }
    waiter.list = &waiters_;
    waiter.previous = waiters_.last;
    waiter.next = nullptr;
    if (waiters_.last)
        waiters_.last->next = &waiter;
    else
        waiters_.first = &waiter;
    waiters_.last = &waiter;
    if (waiter.timed) LinkTimed(state, waiter);
    if (t_depth > 0) {
        waiter.counted = true;
        ++state.blocked;
        waiter.arrivalsAtEntry = ++state.arrivals;
        Advance(state);
    }
    return true;
}

void ConditionVariable::Block(detail::Waiter& waiter)
{
    State& state = TheState();
    detail::Wake& wake = *waiter.wake;
    std::unique_lock<std::mutex> own(wake.lock);
    const auto wokenUp = [&] { return wake.signalled || wake.roused; };
    while (!wake.signalled) {
        // Reset before the time is looked at: a switch of time that comes
        // after rouses it again.
        wake.roused = false;
        const bool lingering = waiter.lingerEnd != Steady::time_point::max();
        if (!lingering && (!waiter.timed || state.simulated.load(std::memory_order_acquire))) {
            wake.wakeUp.wait(own, wokenUp);
            continue;
        }
        const auto steadyDeadline =
            lingering ? waiter.lingerEnd
                      : state.steadyStart + std::chrono::nanoseconds(waiter.deadline.time_since_epoch().count() -
                                                                     state.offsetNs.load());
        if (wake.wakeUp.wait_until(own, steadyDeadline, wokenUp)) continue;
        // The real deadline passed: the waiter releases itself, unless a
        // notify or a switch of time came first.
        own.unlock();
        {
            std::lock_guard<std::mutex> gate(state.gate);
            const bool due =
                lingering || (!state.simulated.load(std::memory_order_relaxed) && NowLocked(state) >= waiter.deadline);
            if (!waiter.released && due) ReleaseWaiter(waiter, false);
        }
        own.lock();
    }
}

void ConditionVariable::notify_one()
{
    std::lock_guard<std::mutex> gate(TheState().gate);
    if (waiters_.first) ReleaseWaiter(*waiters_.first, true);
}

void ConditionVariable::notify_all()
{
    std::lock_guard<std::mutex> gate(TheState().gate);
    while (waiters_.first) ReleaseWaiter(*waiters_.first, true);
}

void Mutex::lock()
{
    std::unique_lock<std::mutex> guard(state_);
    while (held_) free_.wait(guard);
    held_ = true;
}

bool Mutex::try_lock()
{
    std::lock_guard<std::mutex> guard(state_);
    if (held_) return false;
    held_ = true;
    return true;
}

void Mutex::unlock()
{
    {
        std::lock_guard<std::mutex> guard(state_);
        held_ = false;
    }
    free_.notify_one();
}

void RecursiveMutex::lock()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(state_);
    while (depth_ != 0 && owner_ != self) free_.wait(guard);
    owner_ = self;
    ++depth_;
}

bool RecursiveMutex::try_lock()
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(state_);
    if (depth_ != 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    return true;
}

void RecursiveMutex::unlock()
{
    {
        std::lock_guard<std::mutex> guard(state_);
        if (--depth_ != 0) return;
        owner_ = std::thread::id();
    }
    free_.notify_one();
}

void SharedMutex::lock()
{
    std::unique_lock<std::mutex> guard(state_);
    changed_.wait(guard, [&] { return !exclusive_ && shared_ == 0; });
    exclusive_ = true;
}

bool SharedMutex::try_lock()
{
    std::lock_guard<std::mutex> guard(state_);
    if (exclusive_ || shared_ != 0) return false;
    exclusive_ = true;
    return true;
}

void SharedMutex::unlock()
{
    {
        std::lock_guard<std::mutex> guard(state_);
        exclusive_ = false;
    }
    changed_.notify_all();
}

void SharedMutex::lock_shared()
{
    std::unique_lock<std::mutex> guard(state_);
    changed_.wait(guard, [&] { return !exclusive_; });
    ++shared_;
}

bool SharedMutex::try_lock_shared()
{
    std::lock_guard<std::mutex> guard(state_);
    if (exclusive_) return false;
    ++shared_;
    return true;
}

void SharedMutex::unlock_shared()
{
    bool last;
    {
        std::lock_guard<std::mutex> guard(state_);
        last = --shared_ == 0;
    }
    if (last) changed_.notify_all();
}

void SleepUntil(TimePoint deadline)
{
    std::mutex lock;
    std::unique_lock<std::mutex> guard(lock);
    ConditionVariable never;
    while (never.wait_until(guard, deadline) != std::cv_status::timeout) {
    }
}

void SleepFor(Duration duration)
{
    SleepUntil(Clock::now() + duration);
}

void Thread::join()
{
    {
        std::unique_lock<std::mutex> guard(end_->lock);
        end_->changed.wait(guard, [&] { return end_->done; });
    }
    thread_.join();
}

}  // namespace clk
