// Runs this test program again in a process of its own, with some
// environment variables set or removed, and collects what it printed.
#pragma once

#include <watchdog/Child.h>
#include <watchdog/ChildOutput.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libusbtest {

struct ChildResult {
    bool exitedWithZero = false;
    std::string output;
    std::string errors;
};

// `environment`: name and value to set; an empty value removes the variable.
inline ChildResult RunThisProgram(const std::vector<std::pair<std::string, std::string>>& environment)
{
    // Starts as a failure, so each early return below reports exitedWithZero as false.
    ChildResult result;
    int output[2], errors[2];
    if (pipe(output) != 0 || pipe(errors) != 0) return result;
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        for (int fd : {output[0], output[1], errors[0], errors[1]}) close(fd);
        for (const auto& [name, value] : environment) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // No arguments are passed on, so the environment alone tells the new process what to do.
        // The _exit is reached only if execl fails, and it skips the exit handlers and buffered
        // output copied from the parent.
        execl("/proc/self/exe", "libusb-test-child", static_cast<char*>(nullptr));
        _exit(127);
    }
    // A read end reports end of file only when all write ends are closed; the parent's own copies
    // would hold it open until the limit.
    close(output[1]);
    close(errors[1]);
    if (child < 0) {
        close(output[0]);
        close(errors[0]);
        return result;
    }
    const std::string what = "this test program run again in a child process";
    // Both pipes are drained before the wait, because a child blocked on a full pipe would never
    // exit.
    if (!waits::ReadChildOutput(output[0], errors[0], &result.output, &result.errors, waits::GenerousLimit)) {
        kill(child, SIGKILL);
        // The killed child is still waited for, so that no zombie stays behind.
        waits::WaitForChild(child, what);
        ADD_FAILURE() << what << " never closed its output (" << waits::GenerousLimit.count() << " ms); killed";
        return result;
    }
    const std::optional<int> status = waits::WaitForChild(child, what);
    // Death by a signal, or no status at all, counts as failure.
    result.exitedWithZero = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return result;
}

}  // namespace libusbtest
