#include "TransferDeadline.h"

#include <orvex/testing.h>

#include <clock/Clock.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orvex {
namespace {

// The chain's clock, so that a test can let the limit pass in simulated time.
using Clock = clk::Clock;

std::atomic<std::int64_t> limitUs{std::chrono::microseconds(testing::DEFAULT_TRANSFER_TIME_LIMIT).count()};

class Timer {
public:
    std::uint64_t Start(HANDLE handle, Clock::time_point due)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!thread_.joinable()) thread_ = std::thread(clk::Participating([this] { Run(); }));
        const std::uint64_t id = nextId_++;
        armed_.emplace(id, Armed{handle, due});
        // A thread already waiting for an earlier limit (the usual case: the
        // last transfer's) need not wake for this one; it finds it when that
        // one passes. Waking it for each transfer cost a thread switch each.
        if (due < waitingUntil_) changed_.notify_all();
        return id;
    }

    // True when it had run out. Once this returns, the timer is done with it.
    bool Stop(std::uint64_t id)
    {
        std::unique_lock<std::mutex> guard(lock_);
        armed_.erase(id);
        changed_.wait(guard, [&] { return firing_ != id; });
        return fired_.erase(id) != 0;
    }

private:
    struct Armed {
        HANDLE handle;
        Clock::time_point due;
    };

    void Run()
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (armed_.empty()) {
                waitingUntil_ = Clock::time_point::max();
                changed_.wait(guard);
                continue;
            }
            auto next = armed_.begin();
            for (auto it = armed_.begin(); it != armed_.end(); ++it)
                if (it->second.due < next->second.due) next = it;
            // A copy: the entry may be stopped and erased during the wait.
            const Clock::time_point due = next->second.due;
            if (Clock::now() < due) {
                waitingUntil_ = due;
                changed_.wait_until(guard, due);
                continue;
            }
            waitingUntil_ = Clock::time_point::min();
            const std::uint64_t id = next->first;
            const HANDLE handle = next->second.handle;
            armed_.erase(next);
            fired_.insert(id);
            firing_ = id;
            guard.unlock();
            CancelIoEx(handle, nullptr);
            guard.lock();
            firing_ = 0;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    clk::ConditionVariable changed_;
    std::map<std::uint64_t, Armed> armed_;
    std::set<std::uint64_t> fired_;
    std::uint64_t nextId_ = 1;
    std::uint64_t firing_ = 0;
    // What the thread waits for: max while nothing is armed, min while it
    // is busy firing (it looks again before it waits).
    Clock::time_point waitingUntil_ = Clock::time_point::max();
    std::thread thread_;
};

// Lives as long as the process: its thread may still wait when the program ends.
Timer& TheTimer()
{
    static Timer* timer = new Timer;
    return *timer;
}

}  // namespace

std::chrono::microseconds TransferTimeLimit()
{
    return std::chrono::microseconds(limitUs.load());
}

TransferDeadline::TransferDeadline(HANDLE handle) : id_(TheTimer().Start(handle, Clock::now() + TransferTimeLimit())) {}

TransferDeadline::~TransferDeadline()
{
    Expired();
}

bool TransferDeadline::Expired()
{
    if (!stopped_) {
        stopped_ = true;
        expired_ = TheTimer().Stop(id_);
    }
    return expired_;
}

namespace testing {

void SetTransferTimeLimit(std::chrono::microseconds limit)
{
    limitUs.store(limit.count());
}

}  // namespace testing
}  // namespace orvex
