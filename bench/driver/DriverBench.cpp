// How fast orvex moves data to a device on the simulated bus, what it costs
// in instructions and thread switches, and what it allocates for it: writes
// of 1924 bytes (an adjustment file), 64 KiB and 1 MiB sent as single
// requests, which the driver cuts into 256-byte pieces and queues all at
// once, against the same bytes sent as whole transfers of 256 bytes, one
// request at a time.
//
// Usage: driver_bench [seconds per run, default 1] [--runs N, default 5]
//        driver_bench --callgrind
//
// Bytes per second are wall-clock figures of this machine and this build
// (the bus driver, the kernel and the device all run in-process), the median
// of N runs, with their ratio to the 53.2 MB/s that a high-speed bulk pipe
// carries. Context switches per 256-byte piece come from getrusage around
// each run (every thread of the process, voluntary and involuntary), also a
// median, and of them the voluntary ones: a thread of ours waited, where the
// others are the machine preempting us. The allocation counts are exact: pool blocks, IRPs and MDLs that
// orvex itself allocated, counted by the kernel.
//
// --callgrind runs the bench again under valgrind's callgrind with a few
// repetitions per row and adds the instructions per piece that every thread
// executed (driver, kernel, bus and device), a figure that does not depend
// on how busy the machine is.
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <ntkernel/harness.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without valgrind's header the bench still measures time and switches.
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#endif

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace transfertest;

namespace {

constexpr ULONG PIECE_SIZE = 256;  // the driver's piece size on this pipe
constexpr double WIRE_BYTES_PER_SECOND = 53.2e6;  // a high-speed bulk pipe

struct Allocations {
    double pool = 0;
    double irps = 0;
    double mdls = 0;
    double Total() const { return pool + irps + mdls; }
};

struct Run {
    double bytesPerSecond = 0;
    double switchesPerPiece = 0;
    double waitsPerPiece = 0;  // the voluntary part: a thread of ours waited
    unsigned repetitions = 0;
    Allocations perPayload;  // driver allocations per payload of `size` bytes
    bool ok = true;
};

struct Row {
    const char* label;
    ULONG size;
    ULONG chunk;
};

struct Switches {
    long voluntary = 0;
    long involuntary = 0;
};

Switches ContextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Switches{usage.ru_nvcsw, usage.ru_nivcsw};
}

// Called between repetitions: what the bench itself does besides writing.
void BetweenRepetitions(drivertest::Device& device)
{
    // The bus keeps a record of every URB; a long run must not pay for its
    // growth.
    device.Bus().ClearUrbHistory(device.Pdo());
}

// A split request's piece table is freed just after the request completes,
// on the bus thread. Waits until the pool holds no more blocks than
// `blocksBefore`, so that a measured stretch holds its requests' whole cost
// and none of it spills into the next; false if that never happens.
bool AwaitPoolSettled(std::size_t blocksBefore)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ntk::GetPoolStats().outstandingBlocks > blocksBefore) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the driver's pool never went back to %zu blocks\n", blocksBefore);
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The warm-up of a split row under callgrind: the whole payload as one
// request, with the device refusing data until the driver has sent every
// piece, so that the pool, the kernel's tables and the bus's queue grow to
// the most one request can ever need. How far the sender runs ahead of the
// bus otherwise depends on how the two threads happen to be scheduled, and a
// measured request that went deeper than its warm-up would pay for growth.
bool WarmUpAtFullDepth(drivertest::Device& device, drivertest::File& out, BulkTestDevice& model,
                       const std::vector<std::uint8_t>& payload)
{
    const std::size_t poolBefore = ntk::GetPoolStats().outstandingBlocks;
    PPIPE_CONTEXT pipe = PipeOf(device, 0, 0);
    model.SetGate(BULK_OUT, false);
    auto io = drivertest::PendingIo::Write(out, payload.data(), static_cast<ULONG>(payload.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool sending = true; sending;) {
        KIRQL irql;
        KeAcquireSpinLock(&pipe->TransferLock, &irql);
        sending = pipe->TransferIrp != nullptr && pipe->Sending;
        KeReleaseSpinLock(&pipe->TransferLock, irql);
        if (sending && std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the driver never finished sending the warm-up's pieces\n");
            model.SetGate(BULK_OUT, true);
            Finish(*io);
            return false;
        }
        std::this_thread::yield();
    }
    model.SetGate(BULK_OUT, true);
    const IoResult result = Finish(*io);
    if (result.status != STATUS_SUCCESS || result.information != payload.size()) {
        std::fprintf(stderr, "warm-up write: status 0x%08X\n", static_cast<unsigned>(result.status));
        return false;
    }
    BetweenRepetitions(device);
    return AwaitPoolSettled(poolBefore);
}

// Sends `size` bytes over the bulk OUT pipe, in requests of at most `chunk`
// bytes one after the other: `repetitions` times if that is not zero,
// otherwise as often as fits in `seconds` (at least 3 times).
Run Measure(drivertest::Device& device, drivertest::File& out, BulkTestDevice& model, const Row& row,
            const std::vector<std::uint8_t>& payload, double seconds, unsigned repetitions)
{
    Run m;
    const std::size_t poolBefore = ntk::GetPoolStats().outstandingBlocks;
    const std::uint64_t bytesBefore = model.OutBytes(BULK_OUT);
    ntk::ResetFaultInjection();  // restarts the allocation counts
    const Switches switchesBefore = ContextSwitches();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    for (;;) {
        for (ULONG offset = 0; offset < row.size; offset += row.chunk) {
            const ULONG length = std::min(row.size - offset, row.chunk);
            IoResult result = Write(out, payload.data() + offset, length);
            if (result.status != STATUS_SUCCESS || result.information != length) {
                std::fprintf(stderr, "write of %u bytes: status 0x%08X, %zu bytes\n", length,
                             static_cast<unsigned>(result.status), static_cast<std::size_t>(result.information));
                m.ok = false;
                return m;
            }
        }
        ++m.repetitions;
        if (!AwaitPoolSettled(poolBefore)) {
            m.ok = false;
            return m;
        }
        BetweenRepetitions(device);
        elapsed = std::chrono::steady_clock::now() - start;
        if (repetitions ? m.repetitions >= repetitions : m.repetitions >= 3 && elapsed.count() >= seconds) break;
    }
    const Switches switchesAfter = ContextSwitches();
    const long waits = switchesAfter.voluntary - switchesBefore.voluntary;
    const long switches = waits + switchesAfter.involuntary - switchesBefore.involuntary;

    const std::uint64_t moved = model.OutBytes(BULK_OUT) - bytesBefore;
    const std::uint64_t expected = static_cast<std::uint64_t>(row.size) * m.repetitions;
    if (moved != expected) {
        std::fprintf(stderr, "the device received %llu bytes, not %llu\n", static_cast<unsigned long long>(moved),
                     static_cast<unsigned long long>(expected));
        m.ok = false;
    }
    const double pieces = static_cast<double>((row.size + PIECE_SIZE - 1) / PIECE_SIZE) * m.repetitions;
    m.bytesPerSecond = static_cast<double>(moved) / elapsed.count();
    m.switchesPerPiece = static_cast<double>(switches) / pieces;
    m.waitsPerPiece = static_cast<double>(waits) / pieces;
    m.perPayload.pool = static_cast<double>(ntk::AllocationCount(ntk::AllocationKind::Pool)) / m.repetitions;
    m.perPayload.irps = static_cast<double>(ntk::AllocationCount(ntk::AllocationKind::Irp)) / m.repetitions;
    m.perPayload.mdls = static_cast<double>(ntk::AllocationCount(ntk::AllocationKind::Mdl)) / m.repetitions;
    return m;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The instruction total of callgrind's dump number `n` written to `base`.
double DumpedInstructions(const std::string& base, int n)
{
    std::ifstream in(base + "." + std::to_string(n));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
            return std::atof(line.c_str() + line.find(' ') + 1);
    return -1;
}

const Row BENCH_ROWS[] = {
    {"one request, 256-byte pieces", 1924, 1924},
    {"256-byte whole transfers", 1924, PIECE_SIZE},
    {"one request, 256-byte pieces", 64 * 1024, 64 * 1024},
    {"256-byte whole transfers", 64 * 1024, PIECE_SIZE},
    {"one request, 256-byte pieces", 1024 * 1024, 1024 * 1024},
    {"256-byte whole transfers", 1024 * 1024, PIECE_SIZE},
};

// Runs the rows in this process. `dumpBase` is set when this process runs
// under callgrind: each row is then measured once, over enough repetitions
// for about 4096 pieces, after a warm-up dumped on its own, and dumped to
// `dumpBase`.N.
int RunRows(double seconds, unsigned runs, const std::string& dumpBase)
{
    BulkTestDevice model;
    model.SetKeepOutData(false);
    bool ok = true;
    drivertest::DriverStack stack;
    drivertest::Device* device = stack.Plug(model);
    if (device == nullptr) return 1;
    std::unique_ptr<drivertest::File> out = device->OpenOrFail(BULK_OUT_PIPE);
    if (!out) return 1;

    const bool callgrind = !dumpBase.empty();
    if (callgrind)
        std::printf(
            "Writes to a bulk OUT pipe through orvex on the simulated bus, under callgrind "
            "(instructions of every thread; times are valgrind's, not the machine's).\n\n");
    else
        std::printf(
            "Writes to a bulk OUT pipe through orvex on the simulated bus (median of %u runs of %.1f s "
            "per row).\n\n",
            runs, seconds);
    std::printf(
        "| bytes | sent as | requests | MB/s | × wire (53.2 MB/s) | context switches per piece | of them "
        "waits | instructions per piece | driver allocations per request | pool blocks per payload | IRPs "
        "per payload | MDLs per payload |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int dumps = 0;
    for (const Row& row : BENCH_ROWS) {
        const unsigned requests = (row.size + row.chunk - 1) / row.chunk;
        const unsigned piecesPerPayload = (row.size + PIECE_SIZE - 1) / PIECE_SIZE;
        std::vector<std::uint8_t> payload(row.size);
        for (ULONG i = 0; i < row.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 7);
        std::vector<double> rates;
        std::vector<double> switches;
        std::vector<double> waits;
        Run last;
        double instructions = -1;
        if (callgrind) {
            const unsigned repetitions = std::max(1u, 4096u / piecesPerPayload);
            // Warm up: first-use costs stay out.
            if (row.chunk == row.size && row.size > PIECE_SIZE)
                ok = ok && WarmUpAtFullDepth(*device, *out, model, payload);
            else
                Measure(*device, *out, model, row, payload, 0, 1);
            // The warm-up goes into a dump of its own, which is not read:
            // zeroing the counts instead leaves the calling thread's part of
            // it in the next dump's summary, which then overstates the row.
            CALLGRIND_DUMP_STATS_AT("warm-up");
            ++dumps;
            last = Measure(*device, *out, model, row, payload, 0, repetitions);
            CALLGRIND_DUMP_STATS_AT(row.label);
            const double total = DumpedInstructions(dumpBase, ++dumps);
            if (total >= 0) instructions = total / (static_cast<double>(piecesPerPayload) * repetitions);
            rates.push_back(last.bytesPerSecond);
            switches.push_back(last.switchesPerPiece);
            waits.push_back(last.waitsPerPiece);
        } else {
            for (unsigned i = 0; i < runs && ok; ++i) {
                last = Measure(*device, *out, model, row, payload, seconds, 0);
                ok = ok && last.ok;
                rates.push_back(last.bytesPerSecond);
                switches.push_back(last.switchesPerPiece);
                waits.push_back(last.waitsPerPiece);
            }
        }
        ok = ok && last.ok;
        const double rate = Median(rates);
        char instructionText[32] = "–";
        if (instructions >= 0) std::snprintf(instructionText, sizeof instructionText, "%.0f", instructions);
        std::printf("| %u | %s | %u | %.1f | %.2f | %.4f | %.4f | %s | %.1f | %.1f | %.1f | %.1f |\n", row.size,
                    row.label, requests, rate / 1e6, rate / WIRE_BYTES_PER_SECOND, Median(switches), Median(waits),
                    instructionText, last.perPayload.Total() / requests, last.perPayload.pool, last.perPayload.irps,
                    last.perPayload.mdls);
        std::fflush(stdout);
    }
    out->Close();
    return ok ? 0 : 1;
}

// Runs this program again under callgrind, its dumps in a fresh folder.
int RunUnderCallgrind(const char* self)
{
    char folder[] = "/tmp/driver_bench.XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string base = std::string(folder) + "/callgrind.out";
    const std::string outFile = "--callgrind-out-file=" + base;
    const pid_t child = fork();
    if (child == 0) {
        execlp("valgrind", "valgrind", "--tool=callgrind", "--quiet", outFile.c_str(), self, "--callgrind-child",
               base.c_str(), static_cast<char*>(nullptr));
        std::perror("valgrind");
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string cleanup = "rm -rf '" + std::string(folder) + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 1.0;
    unsigned runs = 5;
    std::string dumpBase;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--callgrind") == 0) return RunUnderCallgrind(argv[0]);
        if (std::strcmp(argv[i], "--callgrind-child") == 0 && i + 1 < argc && RUNNING_ON_VALGRIND)
            dumpBase = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else
            seconds = std::atof(argv[i]);
    }
    ntk::SetViolationHandler([](const ntk::Violation& v) {
        std::fprintf(stderr, "verifier: %s: %s\n", v.rule.c_str(), v.message.c_str());
        std::abort();
    });
    return RunRows(seconds, runs, dumpBase);
}
