// A watchdog for a call that might never return: if it has not been
// stopped in time, it names what never ended on standard error and ends the
// test program, so that a hang is reported as a failure of this test
// instead of stalling the run until something outside kills it.
#pragma once

#include "NeverEnded.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    Watchdog(std::string what, std::chrono::milliseconds limit)
        : what_(std::move(what)), thread_([this, limit] { Watch(limit); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (changed_.wait_for(guard, limit, [this] { return stopped_; })) return;
        waits::NeverEnded(what_, limit);
    }

    const std::string what_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopped_ = false;
    std::thread thread_;
};
