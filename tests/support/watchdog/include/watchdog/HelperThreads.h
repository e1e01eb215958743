// A test's helper threads, stopped and joined however the test leaves. A
// failed ASSERT returns from the test body while they may still run; a
// std::thread destroyed joinable ends the program with std::terminate, and
// one left waiting for the test hangs it. Declare the guard after everything
// its threads use, so that it goes first.
#pragma once

#include "Join.h"
#include "NeverEnded.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace waits {

class HelperThreads {
public:
    // stop: what lets the threads end when the test leaves early (set a stop
    // flag, open a gate, release a hold); it runs before the joins, and only
    // if some thread was still to be joined.
    explicit HelperThreads(std::function<void()> stop = {}, std::chrono::milliseconds limit = GenerousLimit)
        : stop_(std::move(stop)), limit_(limit)
    {
    }
    ~HelperThreads()
    {
        bool running = false;
        for (Helper& helper : helpers_) {
            running = running || helper.thread.joinable();
        }
        if (running && stop_) {
            stop_();
        }
        Join();
    }
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // what names the thread when it never ends.
    template <typename Body>
    void Start(std::string what, Body&& body)
    {
        helpers_.push_back(Helper{std::move(what), std::thread(std::forward<Body>(body))});
    }

    // Joins every thread started so far, each within the limit.
    void Join()
    {
        for (Helper& helper : helpers_) {
            if (helper.thread.joinable()) {
                JoinWithin(helper.thread, helper.what, limit_);
            }
        }
    }

private:
    struct Helper {
        std::string what;
        std::thread thread;
    };

    std::function<void()> stop_;
    std::chrono::milliseconds limit_;
    std::vector<Helper> helpers_;
};

}  // namespace waits
