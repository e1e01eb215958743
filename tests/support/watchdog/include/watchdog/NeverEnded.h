// What every wait in a test shares: the limit it gives something that should
// end at once or nearly, and the report when it does not.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace waits {

// Far beyond any honest run, even on one core beside a busy process, so that
// only a hang ever reaches it.
inline constexpr std::chrono::milliseconds GenerousLimit = std::chrono::seconds(30);

// Names what never ended on standard error and ends the test program: for a
// wait that the test cannot leave safely, because what it waited for still
// uses the test's memory or blocks a thread that nothing can stop.
[[noreturn]] inline void NeverEnded(const std::string& what, std::chrono::milliseconds limit)
{
    std::fprintf(stderr, "watchdog: %s never ended (%lld ms)\n", what.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
}

}  // namespace waits
