// The time of one READ ($9) and one WRITE ($8) through the whole chain (the
// editor's USB link, liborvex, the orvex driver on the user-mode kernel,
// the simulated bus, the simulated camera answering on its first poll),
// against the 100 ms floor that the poll interval sets.
//
// Each command is run as the editor's buttons run it, without the window:
// open the camera, exchange the frame, check the reply, close. It is timed
// twice: with the real 100 ms wait after the poll, and with the wait left
// out, which is the chain's own cost above the floor.
#include <CameraCommands.h>
#include <CommandExchange.h>
#include <UsbConnection.h>
#include <orvex/embedded.h>
#include <simcamera/SimCamera.h>
#include <win32/win32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool RunRead()
{
    auto frame = std::make_unique<CommandFrame>();
    std::uint8_t descriptors[DESCRIPTOR_BUFFER_SIZE];
    std::uint8_t in = 0, out = 0;
    if (OpenCamera(0, descriptors, in, out) != OPEN_CAMERA_OK) return false;
    BuildReadRequest(*frame);
    SwapCommandFrameWords(frame->Words);
    std::int32_t replyWords = 0;
    std::uint8_t subCode = 0;
    ExchangeCommand(COMMAND_CODE_READ, READ_REQUEST_WORDS, *frame, replyWords, *frame, subCode);
    SwapCommandFrameWords(frame->Words);
    bool ok = ReadReplyComplete(*frame, replyWords, replyWords);
    std::int32_t values[CAMERA_VALUE_COUNT];
    if (ok) TakeReadValues(*frame, values);
    CloseCamera();
    return ok;
}

bool RunWrite()
{
    auto frame = std::make_unique<CommandFrame>();
    std::uint8_t descriptors[DESCRIPTOR_BUFFER_SIZE];
    std::uint8_t in = 0, out = 0;
    if (OpenCamera(0, descriptors, in, out) != OPEN_CAMERA_OK) return false;
    std::int32_t values[CAMERA_VALUE_COUNT];
    simcamera::Values held = orvex::embedded::Camera()->GetValues();
    std::copy(held.begin(), held.end(), values);
    BuildWriteRequest(*frame, values);
    SwapCommandFrameWords(frame->Words);
    std::int32_t replyWords = 0;
    std::uint8_t subCode = 0;
    ExchangeCommand(COMMAND_CODE_WRITE, WRITE_REQUEST_WORDS, *frame, replyWords, *frame, subCode);
    SwapCommandFrameWords(frame->Words);
    bool ok = WriteAccepted(*frame);
    CloseCamera();
    return ok;
}

struct Figures {
    double median = 0, min = 0, max = 0;
};

Figures Time(const std::function<bool()>& command, int runs, bool* allOk)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        Clock::time_point start = Clock::now();
        bool ok = command();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        *allOk = *allOk && ok;
    }
    // The median: the machine is shared, and a few runs wait for a core.
    std::sort(ms.begin(), ms.end());
    Figures f;
    f.min = ms.front();
    f.max = ms.back();
    f.median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    Clock::time_point start = Clock::now();
    if (!orvex::embedded::Start()) {
        std::fprintf(stderr, "the embedded camera system did not come up\n");
        return 1;
    }
    double startupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    orvex::embedded::Camera()->SetBusyPolls(0);

    bool ok = true;
    // Warm-up: first opens and the first power-up.
    RunRead();
    RunWrite();

    Figures readReal = Time(RunRead, runs, &ok);
    Figures writeReal = Time(RunWrite, runs, &ok);
    win32::SetSleepFunction([](DWORD) {});
    Figures readChain = Time(RunRead, runs * 10, &ok);
    Figures writeChain = Time(RunWrite, runs * 10, &ok);
    win32::SetSleepFunction({});

    orvex::embedded::ShutdownReport report = orvex::embedded::Shutdown();

    std::printf("embedded system start-up: %.2f ms\n", startupMs);
    std::printf("median (min..max) per command\n");
    std::printf("%-6s %30s %30s %14s\n", "", "with the 100 ms poll wait", "without the wait (chain)", "over the floor");
    std::printf("%-6s %9.2f ms (%.2f..%.2f) %9.3f ms (%.3f..%.3f) %11.3f ms\n", "READ", readReal.median, readReal.min,
                readReal.max, readChain.median, readChain.min, readChain.max, readReal.median - 100.0);
    std::printf("%-6s %9.2f ms (%.2f..%.2f) %9.3f ms (%.3f..%.3f) %11.3f ms\n", "WRITE", writeReal.median,
                writeReal.min, writeReal.max, writeChain.median, writeChain.min, writeChain.max,
                writeReal.median - 100.0);
    std::printf(
        "runs: %d with the wait, %d without; every command succeeded: %s; driver pool left at unload: %zu "
        "blocks; verifier reports: %zu\n",
        runs, runs * 10, ok ? "yes" : "NO", report.poolBlocksLeft, report.violations);
    return ok && report.poolBlocksLeft == 0 && report.violations == 0 ? 0 : 1;
}
