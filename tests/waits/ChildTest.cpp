#include <watchdog/Child.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(WaitForChildTest, GivesTheStatusOfAChildThatEnds)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(7);
    }
    std::optional<int> status = waits::WaitForChild(child, "the child that exits 7", 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
}

// Run from a function, so that the expected failure can be caught apart.
pid_t lastChild = 0;
std::optional<int> lastStatus;

void WaitForAChildThatNeverEnds()
{
    lastChild = ::fork();
    if (lastChild == 0) {
        ::pause();
        ::_exit(0);
    }
    lastStatus = waits::WaitForChild(lastChild, "the paused child", 100ms);
}

TEST(WaitForChildTest, KillsAndReapsAChildThatNeverEndsAndFailsNamingIt)
{
    EXPECT_NONFATAL_FAILURE(WaitForAChildThatNeverEnds(), "the paused child never ended (100 ms); killed");
    ASSERT_GT(lastChild, 0);
    EXPECT_FALSE(lastStatus.has_value());
    // Reaped: no such process is left, not even a zombie.
    EXPECT_EQ(::kill(lastChild, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
