// Timer-queue timers, each on a thread of its own that sleeps until the
// timer is due or deleted.
#include <win32/timerqueue.h>

#include <clock/Clock.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace win32 {
namespace {

// The chain's clock: in simulated time a timer is due when that time says.
using Clock = clk::Clock;

struct Timer {
    WAITORTIMERCALLBACK callback;
    PVOID parameter;
    Clock::time_point due;
    DWORD period;
    std::mutex lock;
    clk::ConditionVariable changed;
    bool deleted = false;
    bool running = false;  // a callback is running
    bool finished = false;  // the timer's thread will run no callback again
};

struct Timers {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Timer>> live;
    // Apart from the handle table's values, which start at 0x1000.
    std::uintptr_t next = 0x7000'0000;
};

Timers& AllTimers()
{
    static Timers* timers = new Timers;  // timer threads may outlive main
    return *timers;
}

void Run(const std::shared_ptr<Timer>& timer)
{
    std::unique_lock<std::mutex> guard(timer->lock);
    Clock::time_point due = timer->due;
    for (;;) {
        if (timer->changed.wait_until(guard, due, [&] { return timer->deleted; })) break;
        timer->running = true;
        guard.unlock();
        timer->callback(timer->parameter, TRUE);
        guard.lock();
        timer->running = false;
        timer->changed.notify_all();
        if (timer->period == 0 || timer->deleted) break;
        due += std::chrono::milliseconds(timer->period);
    }
    timer->finished = true;
    timer->changed.notify_all();
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::atomic<DWORD> creationFailure{0};

}  // namespace

void SetTimerCreationFailure(DWORD error)
{
    creationFailure = error;
}

std::size_t LiveTimerCount()
{
    std::lock_guard<std::mutex> guard(AllTimers().lock);
    return AllTimers().live.size();
}

}  // namespace win32

BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG flags)
{
    if (timerQueue != nullptr) return win32::Fail(ERROR_INVALID_HANDLE);
    if (const DWORD error = win32::creationFailure) return win32::Fail(error);
    if (newTimer == nullptr || callback == nullptr || ((flags & WT_EXECUTEONLYONCE) && period != 0))
        return win32::Fail(ERROR_INVALID_PARAMETER);
    auto timer = std::make_shared<win32::Timer>();
    timer->callback = callback;
    timer->parameter = parameter;
    // Due from now, not from when its thread first runs.
    timer->due = win32::Clock::now() + std::chrono::milliseconds(dueTime);
    timer->period = period;
    win32::Timers& timers = win32::AllTimers();
    {
        std::lock_guard<std::mutex> guard(timers.lock);
        *newTimer = reinterpret_cast<HANDLE>(timers.next);
        timers.live.emplace(timers.next, timer);
        timers.next += 4;
    }
    // The thread holds the timer for as long as it runs, so a deletion that
    // does not wait leaves it nothing freed under it.
    std::thread(clk::Participating([timer] { win32::Run(timer); })).detach();
    return TRUE;
}

BOOL DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timerHandle, HANDLE completionEvent)
{
    if (timerQueue != nullptr) return win32::Fail(ERROR_INVALID_HANDLE);
    if (completionEvent != nullptr && completionEvent != INVALID_HANDLE_VALUE)
        return win32::Fail(ERROR_INVALID_HANDLE);  // no event objects here
    std::shared_ptr<win32::Timer> timer;
    {
        win32::Timers& timers = win32::AllTimers();
        std::lock_guard<std::mutex> guard(timers.lock);
        auto found = timers.live.find(reinterpret_cast<std::uintptr_t>(timerHandle));
        if (found == timers.live.end()) return win32::Fail(ERROR_INVALID_HANDLE);
        timer = std::move(found->second);
        timers.live.erase(found);
    }
    std::unique_lock<std::mutex> guard(timer->lock);
    timer->deleted = true;
    timer->changed.notify_all();
    if (completionEvent == INVALID_HANDLE_VALUE) {
        timer->changed.wait(guard, [&] { return timer->finished; });
        return TRUE;
    }
    if (timer->running) return win32::Fail(ERROR_IO_PENDING);
    return TRUE;
}
