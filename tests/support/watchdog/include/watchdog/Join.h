// Joins a thread within a limit: a thread that never ends cannot be stopped
// from outside, so the program ends naming it.
#pragma once

#include "NeverEnded.h"
#include "Watchdog.h"

#include <chrono>
#include <string>
#include <thread>

namespace waits {

inline void JoinWithin(std::thread& thread, const std::string& what,
                       std::chrono::milliseconds limit = GenerousLimit)
{
    Watchdog watchdog(what, limit);
    thread.join();
}

} // namespace waits
