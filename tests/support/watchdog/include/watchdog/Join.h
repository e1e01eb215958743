// Joins a thread within a limit: a thread that never ends cannot be stopped
// from outside, so the program ends naming it.
#pragma once

#include "NeverEnded.h"
#include "Watchdog.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace waits {

// Any thread with join(): std::thread, or clk::Thread, whose join is a wait
// the chain's clock sees.
template <typename Thread>
void JoinWithin(Thread& thread, const std::string& what, std::chrono::milliseconds limit = GenerousLimit)
{
    Watchdog watchdog(what, limit);
    thread.join();
}

// Runs body on a thread of its own, as a completion or a call from another
// thread comes, and waits for it within the limit.
template <typename Body>
void RunOnOtherThread(const std::string& what, Body&& body, std::chrono::milliseconds limit = GenerousLimit)
{
    std::thread thread(std::forward<Body>(body));
    JoinWithin(thread, what, limit);
}

}  // namespace waits
