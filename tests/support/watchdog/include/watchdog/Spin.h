// Spins until a condition holds, within a limit. The condition may do a step
// of work each time it is asked (feed a pipe, send a request) and say whether
// the work is done.
#pragma once

#include "NeverEnded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace waits {

// True as soon as the condition holds; false when the limit ran out first.
template <typename Condition>
bool SpinFor(Condition&& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// For a test that can go on safely when the condition never comes:
// ASSERT_TRUE(SpinUntil("the removal", ...)) fails it naming what it waited for.
template <typename Condition>
::testing::AssertionResult SpinUntil(const std::string& what, Condition&& condition,
                                     std::chrono::milliseconds limit = GenerousLimit)
{
    if (SpinFor(condition, limit)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << what << " never happened (" << limit.count() << " ms)";
}

// For a test that cannot leave while the condition is still awaited (another
// thread holds its memory or waits for it): the program ends naming it.
template <typename Condition>
void SpinUntilOrExit(const std::string& what, Condition&& condition, std::chrono::milliseconds limit = GenerousLimit)
{
    if (!SpinFor(condition, limit)) {
        NeverEnded(what, limit);
    }
}

}  // namespace waits
