#include "Persistent.h"
#include "FuzzSupport.h"

#include <clock/Clock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// LeakSanitizer's check on demand, in the sanitizer builds.
extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

namespace fuzzsupport {

namespace {

std::size_t checkEvery = 0;  // 0: not read yet
std::string artifactPrefix;

struct Run {
    PersistentTarget* target = nullptr;  // up while non-null
    std::size_t inputs = 0;  // inputs run in the process
    std::size_t windowFirst = 1;  // number of the window's first input
    std::vector<std::vector<std::uint8_t>> window;
    std::size_t windowUsed = 0;
    bool inCheck = false;
    bool inInput = false;
    bool reported = false;
};

Run run;

void ClearWindow()
{
    run.windowUsed = 0;
    run.windowFirst = run.inputs + 1;
}

void Remember(const std::uint8_t* data, std::size_t size)
{
    if (run.windowUsed == run.window.size()) run.window.emplace_back();
    run.window[run.windowUsed++].assign(data, data + size);
}

void CheckNow()
{
    run.inCheck = true;
    run.target->Down();
    // libFuzzer's leak check after each input cannot tell a leak from the
    // stack kept between inputs (it is told to stay off in persistent
    // runs); with the stack down, the heap it held must all be free.
    if (CheckEvery() > 1 && __lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
        Finding("heap left unreachable (LeakSanitizer's report above)");
    run.inCheck = false;
    run.target = nullptr;
    ClearWindow();
}

void CheckAtExit()
{
    if (run.target != nullptr) CheckNow();
}

}  // namespace

std::size_t CheckEvery()
{
    if (checkEvery == 0) {
        const char* text = std::getenv("FUZZ_CHECK_EVERY");
        long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        checkEvery = value > 0 ? static_cast<std::size_t>(value) : 1000;
    }
    return checkEvery;
}

void SetCheckEvery(std::size_t inputs)
{
    checkEvery = inputs > 0 ? inputs : 1;
}

void ReadFuzzerArguments(int argc, char** argv)
{
    if (argv == nullptr) return;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strncmp(argument, "-artifact_prefix=", 17) == 0) {
            artifactPrefix = argument + 17;
            continue;
        }
        if (argument[0] == '-') continue;
        // libFuzzer runs input files named on its command line once each:
        // a replay, so every input is checked on its own, unless
        // FUZZ_CHECK_EVERY asks for a window's inputs on one stack as they
        // ran.
        struct stat info;
        if (std::getenv("FUZZ_CHECK_EVERY") == nullptr && stat(argument, &info) == 0 && S_ISREG(info.st_mode))
            SetCheckEvery(1);
    }
}

void RunPersistent(PersistentTarget& target, const std::uint8_t* data, std::size_t size)
{
    static bool atExitSet = false;
    ++run.inputs;
    if (CheckEvery() > 1) Remember(data, size);
    if (run.target == nullptr) {
        run.target = &target;
        target.Up();
        // Registered after the kernel's own statics exist, so the last
        // check runs before they are destroyed.
        if (!atExitSet) {
            atExitSet = true;
            std::atexit(CheckAtExit);
        }
    }
    run.inInput = true;
    target.Run(data, size);
    run.inInput = false;
    if (run.inputs - run.windowFirst + 1 >= CheckEvery()) CheckNow();
}

void ReportWindow()
{
    if (run.reported || run.target == nullptr || CheckEvery() <= 1) return;
    run.reported = true;
    const std::size_t last = run.windowFirst + run.windowUsed - 1;
    if (run.inCheck) {
        std::fprintf(stderr,
                     "finding: at the full check after inputs %zu to %zu (persistent run, a check every %zu inputs); "
                     "the input libFuzzer keeps is only the last of them\n",
                     run.windowFirst, last, CheckEvery());
    } else if (run.inInput) {
        std::fprintf(stderr,
                     "finding: during input %zu, on the stack that inputs %zu to %zu ran on since the last full "
                     "check\n",
                     run.inputs, run.windowFirst, run.inputs - 1);
    } else {
        std::fprintf(stderr, "finding: while bringing the stack up or back after input %zu\n", run.inputs);
    }
    const char* dirText = std::getenv("FUZZ_WINDOW_DIR");
    std::string base = dirText != nullptr ? std::string(dirText) + "/" : artifactPrefix;
    std::filesystem::path dir = base + "window-" + std::to_string(run.windowFirst) + "-" + std::to_string(last);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    for (std::size_t i = 0; i < run.windowUsed && !error; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06zu", run.windowFirst + i);
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(run.window[i].data()),
                  static_cast<std::streamsize>(run.window[i].size()));
    }
    if (error)
        std::fprintf(stderr, "finding: the window's inputs could not be written to %s\n", dir.c_str());
    else
        std::fprintf(stderr,
                     "finding: the window's %zu inputs are in %s; replay them (the replay program, or the fuzzer "
                     "given the folder's files) to find the one at fault\n",
                     run.windowUsed, dir.c_str());
}

clk::SimulatedTime* processSimulatedTime = nullptr;

void UseSimulatedTime()
{
    // FUZZ_REAL_TIME=1 keeps real time, where a limit can also fire while a
    // completion is on its way (in simulated time it passes only once every
    // thread waits).
    const char* real = std::getenv("FUZZ_REAL_TIME");
    if (real && *real && std::strcmp(real, "0") != 0) return;
    // Never ended: the process runs in simulated time to its end. Kept in a
    // variable other units could read, so that the compiler keeps the
    // pointer and the leak checker sees the object reachable.
    if (processSimulatedTime == nullptr) processSimulatedTime = new clk::SimulatedTime;
}

}  // namespace fuzzsupport
