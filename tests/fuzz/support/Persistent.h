// Persistent runs of the kernel targets: the drivers are loaded and the
// device plugged once, and each input runs its requests on the live stack,
// which the target brings back to a known state after it (handles closed,
// requests drained, the device restarted or plugged anew). Every
// CheckEvery() inputs, and when the process ends, the whole stack is
// removed and unloaded with the pool and verifier checks, so that a leak
// still shows, and is named by the window of inputs it happened in.
//
// Those inputs are kept. A finding, at the window's check or during an
// input, writes them to <dir>/window-<first>-<last>/ (dir: FUZZ_WINDOW_DIR,
// else libFuzzer's -artifact_prefix, else the working folder), numbered in
// the order they ran, so that each can be replayed alone: the replay
// program and libFuzzer given input files run with a check after every
// input, each input on a fresh stack (with FUZZ_CHECK_EVERY set, libFuzzer
// given a window's files runs them on one stack again, as they first ran).
#pragma once

#include <cstddef>
#include <cstdint>

namespace clk {
class SimulatedTime;
}

namespace fuzzsupport {

// What a kernel target does in a persistent run.
class PersistentTarget {
public:
    virtual ~PersistentTarget() = default;
    // Loads the drivers and plugs the device.
    virtual void Up() = 0;
    // One input's requests on the live stack, which it leaves as Up did
    // (or as Restore can mend).
    virtual void Run(const std::uint8_t* data, std::size_t size) = 0;
    // Removes every device and unloads, with the pool and verifier checks
    // (each failure a finding).
    virtual void Down() = 0;
};

// Inputs between full checks: FUZZ_CHECK_EVERY, else 1000. The replay
// program sets 1.
std::size_t CheckEvery();
void SetCheckEvery(std::size_t inputs);

// Reads the options that matter here from libFuzzer's command line: input
// files named (then every input is checked alone) and -artifact_prefix.
void ReadFuzzerArguments(int argc, char** argv);

// Runs one input: brings the target up if it is down, runs the input, and
// takes the target down with its checks when the window is full. The target
// must live as long as the process (the last check runs at exit).
void RunPersistent(PersistentTarget& target, const std::uint8_t* data, std::size_t size);

// The target of a persistent fuzz program, defined by its own file; the
// entry points (PersistentEntryPoints.cpp) run it. It lives as long as the
// process.
PersistentTarget& Target();

// Puts the chain's clock in simulated time for the rest of the process, with
// the calling thread (the one that runs the inputs) taking part: the
// drivers' and the library's time limits then pass as soon as everything
// waits, and fire in the same order as in real time. Call it once, from the
// thread that runs the inputs, before the target first comes up.
// FUZZ_REAL_TIME=1 keeps real time (a limit may then race a completion).
void UseSimulatedTime();
// The simulated time UseSimulatedTime began, or null.
extern clk::SimulatedTime* processSimulatedTime;

// Where a finding stands in a persistent run: writes the window's inputs
// out and says which check or input it came from (called by Finding).
void ReportWindow();

}  // namespace fuzzsupport
