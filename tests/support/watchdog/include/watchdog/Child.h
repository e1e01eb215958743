// Waits for a child process within a limit. A child that never ends is killed
// and reaped, and the test fails naming it: the test itself can go on.
#pragma once

#include "NeverEnded.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace waits {

// The child's wait status; nothing (and a test failure) when it never ended
// or could not be waited for.
inline std::optional<int> WaitForChild(pid_t child, const std::string& what,
                                       std::chrono::milliseconds limit = GenerousLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            ADD_FAILURE() << "waiting for " << what << ": " << std::strerror(errno);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << what << " never ended (" << limit.count() << " ms); killed";
    return std::nullopt;
}

}  // namespace waits
