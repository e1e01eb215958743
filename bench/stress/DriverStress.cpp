// driver_stress --seed N --steps N [--threads N] [--simulated-time 1]
//
// Drives the orvex driver on the simulated bus, with the simulated camera
// plugged, from several threads at once: Plug and Play (stop and start,
// query-remove then cancel, surprise removal and replug, removal), power
// (system sleep and wake, idle power-down through closes), opens and closes
// of the device and its pipes, the eight control codes with valid and
// invalid buffers, whole and split reads and writes (some cancelled), whole
// camera commands, and the camera's faults.
//
// Any verifier report, any failure the driver fixture reports, a request
// that reports more bytes than it had room for, and a step that has not
// ended after 60 seconds (the watchdog names its seed and step) stops the
// run with a message. At the end every handle is closed and the device
// removed; no pool, IRP or MDL of the driver may be left. Prints steps per
// second and the count of each kind of step.
//
// Real time by default: a time limit of the driver may then fire while a
// completion is on its way, a race simulated time never shows (there a
// limit passes only once every thread waits). --simulated-time 1 runs the
// chain's clock simulated, so steps that meet a limit cost no waiting.
#include <DriverStack.h>
#include <transfertest/Requests.h>

#include <clock/Clock.h>
#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>
#include <simcamera/SimCamera.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

using drivertest::Device;
using drivertest::DriverStack;
using drivertest::File;
using drivertest::PendingIo;

namespace {

std::uint64_t runSeed = 0;

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "driver_stress: seed %llu: %s\n", static_cast<unsigned long long>(runSeed), what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Failures the driver fixture reports through GoogleTest, outside any test.
class FailureListener : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed())
            Fail(std::string(result.file_name() ? result.file_name() : "?") + ":" +
                 std::to_string(result.line_number()) + ": " + result.message());
    }
};

enum Kind {
    OpenClose,
    Control,
    Write,
    Read,
    ReadCancelled,
    CameraCommand,
    StopStart,
    QueryRemoveCancel,
    SurpriseRemoval,
    Removal,
    SleepWake,
    CameraFault,
    KindCount
};

const char* const KIND_NAMES[KindCount] = {
    "open/close",     "control code",        "write",
    "read",           "cancelled read",      "camera command",
    "stop and start", "query-remove+cancel", "surprise removal+replug",
    "removal+replug", "sleep and wake",      "camera fault",
};

// How often each kind is drawn, out of the sum.
const int KIND_WEIGHTS[KindCount] = {20, 20, 12, 8, 6, 6, 4, 3, 2, 2, 3, 4};

const char16_t* const NAMES[] = {u"", u"\\0\\0", u"\\0\\1", u"\\0\\2", u"\\7\\0", u"\\0\\4294967296"};
constexpr int NAME_COUNT = sizeof NAMES / sizeof NAMES[0];
constexpr int OUT_PIPE = 1;
constexpr int IN_PIPE = 2;

const ULONG CODES[] = {
    IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR,
    IOCTL_ORVEX_RESET_PORT,
    IOCTL_ORVEX_RESET_PIPE,
    IOCTL_ORVEX_CONTROL_IN,
    IOCTL_ORVEX_CONTROL_OUT,
    IOCTL_ORVEX_GET_DESCRIPTOR,
    IOCTL_ORVEX_CAN_ACCEPT_IO,
    IOCTL_ORVEX_GET_STATUS,
    ORVEX_CONTROL_CODE(7),
};

struct Watch {
    std::atomic<std::uint64_t> step{0};
    std::atomic<int> kind{-1};
    std::atomic<std::int64_t> since{0};  // steady milliseconds, 0 when idle
};

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Stress {
public:
    Stress(std::uint64_t seed, std::uint64_t steps, int threads) : seed_(seed), steps_(steps), watches_(threads)
    {
        capabilities_ = usbbus::DefaultCapabilities();
        capabilities_.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
        capabilities_.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
        device_ = stack_.Plug(camera_, capabilities_);
        if (device_ == nullptr) Fail("the camera did not start");
    }

    void Run(int threads)
    {
        std::atomic<bool> done{false};
        std::thread watchdog([this, &done] { Watchdog(done); });
        // The workers take part in the chain's clock; joining them is a wait
        // it sees.
        std::vector<clk::Thread> workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back([this, t] { Worker(t); });
        for (clk::Thread& worker : workers) worker.join();
        done = true;
        watchdog.join();
    }

    void Finish()
    {
        camera_.SetPresent(true);
        camera_.SetBusyPolls(0);
        camera_.SetDeliveredWordLimit(std::nullopt);
        camera_.VanishAfterPolls(std::nullopt);
        ntpnp::WaitForPowerIdle();
        stack_.Shutdown();
        const ntk::PoolStats stats = ntk::GetPoolStats();
        if (stats.outstandingIrps != 0 || stats.outstandingMdls != 0)
            Fail(std::to_string(stats.outstandingIrps) + " IRPs and " + std::to_string(stats.outstandingMdls) +
                 " MDLs left after the driver was unloaded");
    }

    std::array<std::atomic<std::uint64_t>, KindCount> counts{};
    std::array<std::atomic<std::uint64_t>, KindCount> succeeded{};

private:
    struct Handles {
        std::array<std::unique_ptr<File>, NAME_COUNT> files;
        // The device each file was opened on: a replug makes a new one.
        std::array<Device*, NAME_COUNT> on{};
    };

    void Watchdog(std::atomic<bool>& done)
    {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            for (std::size_t t = 0; t < watches_.size(); ++t) {
                const std::int64_t since = watches_[t].since.load();
                if (since != 0 && NowMs() - since > 60000) {
                    const int kind = watches_[t].kind.load();
                    Fail("step " + std::to_string(watches_[t].step.load()) + " (" +
                         (kind >= 0 ? KIND_NAMES[kind] : "?") + ", thread " + std::to_string(t) +
                         ") has not ended after 60 s: a request that never ends");
                }
            }
        }
    }

    void Worker(int index)
    {
        Handles handles;
        Watch& watch = watches_[index];
        int weightSum = 0;
        for (int w : KIND_WEIGHTS) weightSum += w;
        for (;;) {
            const std::uint64_t step = next_.fetch_add(1);
            if (step >= steps_) break;
            std::mt19937_64 random(seed_ * 0x9E3779B97F4A7C15ull + step);
            int pick = static_cast<int>(random() % weightSum);
            int kind = 0;
            while (pick >= KIND_WEIGHTS[kind]) pick -= KIND_WEIGHTS[kind++];
            watch.step = step;
            watch.kind = kind;
            watch.since = NowMs();
            if (RunStep(static_cast<Kind>(kind), random, handles, step))
                succeeded[kind].fetch_add(1, std::memory_order_relaxed);
            counts[kind].fetch_add(1, std::memory_order_relaxed);
            watch.since = 0;
        }
        for (std::unique_ptr<File>& file : handles.files)
            if (file) file->Close();
    }

    // The device plugged now; a removed or vanished camera is plugged in
    // again first.
    Device* Current()
    {
        std::lock_guard<clk::Mutex> guard(plugLock_);
        ntpnp::NodeState state = device_->Node().State();
        if (state == ntpnp::NodeState::Removed || state == ntpnp::NodeState::SurpriseRemoved ||
            !stack_.Bus().IsPresent(device_->Pdo())) {
            camera_.SetPresent(true);
            camera_.VanishAfterPolls(std::nullopt);
            if (stack_.Bus().IsPresent(device_->Pdo())) stack_.Bus().Unplug(device_->Pdo(), true);
            Device* plugged = nullptr;
            NTSTATUS status = stack_.AddStatus(camera_, &plugged, capabilities_);
            if (!NT_SUCCESS(status) || plugged == nullptr) Fail("the camera could not be added again");
            plugged->Start();
            device_ = plugged;
        } else if (state == ntpnp::NodeState::Stopped || state == ntpnp::NodeState::Added) {
            device_->Start();
        }
        return device_;
    }

    File* Handle(Handles& handles, int name, Device* device)
    {
        if (handles.files[name] && handles.on[name] != device) {
            handles.files[name]->Close();
            handles.files[name].reset();
        }
        if (!handles.files[name]) {
            if (!NT_SUCCESS(device->Open(NAMES[name], &handles.files[name]))) return nullptr;
            handles.on[name] = device;
        }
        return handles.files[name].get();
    }

    void CloseHandle(Handles& handles, int name)
    {
        if (handles.files[name]) {
            NTSTATUS status = handles.files[name]->Close();
            handles.files[name].reset();
            if (!NT_SUCCESS(status)) Fail("a close failed with 0x" + Hex(status));
        }
    }

    static std::string Hex(std::uint32_t value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", value);
        return text;
    }

    // A read or write sent and waited for; cancelled after `cancelAfterMs`
    // (if any) when it has not completed by then.
    transfertest::IoResult Transfer(File& file, bool read, std::vector<std::uint8_t>& buffer, int cancelAfterMs,
                                    std::uint64_t step)
    {
        std::unique_ptr<PendingIo> io = read ? PendingIo::Read(file, buffer.data(), static_cast<ULONG>(buffer.size()))
                                             : PendingIo::Write(file, buffer.data(), static_cast<ULONG>(buffer.size()));
        if (!io) Fail("step " + std::to_string(step) + ": no request could be built");
        if (cancelAfterMs >= 0 && !io->WaitFor(static_cast<unsigned>(cancelAfterMs)))
            ntk::CancelFileIo(file.FileObject());
        // A Nak'ed transfer waits for the camera; give it a moment, then cancel.
        if (!io->WaitFor(5)) ntk::CancelFileIo(file.FileObject());
        transfertest::IoResult result = transfertest::Finish(*io);
        if (result.information > buffer.size())
            Fail("step " + std::to_string(step) + ": a transfer of " + std::to_string(buffer.size()) +
                 " bytes reported " + std::to_string(result.information));
        return result;
    }

    bool RunStep(Kind kind, std::mt19937_64& random, Handles& handles, std::uint64_t step)
    {
        std::shared_lock<clk::SharedMutex> shared(replugLock_, std::defer_lock);
        std::unique_lock<clk::SharedMutex> exclusive(replugLock_, std::defer_lock);
        const bool pnp = kind == StopStart || kind == QueryRemoveCancel || kind == SurpriseRemoval || kind == Removal ||
                         kind == SleepWake;
        if (kind == SurpriseRemoval || kind == Removal)
            exclusive.lock();
        else
            shared.lock();
        std::unique_lock<clk::Mutex> pnpGuard(pnpLock_, std::defer_lock);
        if (pnp) pnpGuard.lock();
        Device* device = Current();

        switch (kind) {
        case OpenClose: {
            const int name = static_cast<int>(random() % NAME_COUNT);
            if (handles.files[name] && random() % 2) {
                CloseHandle(handles, name);
                return true;
            }
            File* file = Handle(handles, name, device);
            // Closing every handle now and then lets the device idle down.
            if (random() % 4 == 0)
                for (int n = 0; n < NAME_COUNT; ++n) CloseHandle(handles, n);
            return file != nullptr;
        }
        case Control: {
            const int name = static_cast<int>(random() % 3);
            File* file = Handle(handles, name, device);
            if (file == nullptr) return false;
            const ULONG code = CODES[random() % (sizeof CODES / sizeof CODES[0])];
            std::vector<std::uint8_t> input;
            ULONG outputLength = 0;
            const bool valid = random() % 3 != 0;
            if (valid) {
                switch (code) {
                case IOCTL_ORVEX_CONTROL_IN:
                case IOCTL_ORVEX_CONTROL_OUT: {
                    CONTROL_REQUEST_HEADER header{};
                    header.UrbFunction = ORVEX_URB_FUNCTION_VENDOR_DEVICE;
                    header.Request =
                        code == IOCTL_ORVEX_CONTROL_IN ? simcamera::REQUEST_STATUS : simcamera::REQUEST_ANNOUNCE_OUT;
                    header.Index = static_cast<USHORT>(random() % 64);
                    input.resize(sizeof header);
                    std::memcpy(input.data(), &header, sizeof header);
                    if (code == IOCTL_ORVEX_CONTROL_IN) outputLength = 8;
                    break;
                }
                case IOCTL_ORVEX_GET_DESCRIPTOR: {
                    DESCRIPTOR_REQUEST request{static_cast<UCHAR>(1 + random() % 3), 0, 0x0409};
                    input.resize(sizeof request);
                    std::memcpy(input.data(), &request, sizeof request);
                    outputLength = 255;
                    break;
                }
                case IOCTL_ORVEX_GET_STATUS: {
                    GET_STATUS_INPUT request{static_cast<USHORT>(random() % 3), 0};
                    input.resize(sizeof request);
                    std::memcpy(input.data(), &request, sizeof request);
                    outputLength = 2;
                    break;
                }
                case IOCTL_ORVEX_CAN_ACCEPT_IO:
                    outputLength = 4;
                    break;
                case IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR:
                    outputLength = 256;
                    break;
                default:
                    break;
                }
            } else {
                input.resize(random() % 40);
                for (std::uint8_t& byte : input) byte = static_cast<std::uint8_t>(random());
                outputLength = static_cast<ULONG>(random() % 300);
            }
            std::vector<std::uint8_t> output(outputLength);
            transfertest::IoResult result = transfertest::DeviceControl(
                *file, code, input.data(), static_cast<ULONG>(input.size()), output.data(), outputLength);
            return NT_SUCCESS(result.status);
        }
        case Write:
        case Read:
        case ReadCancelled: {
            const bool read = kind != Write;
            File* file = Handle(handles, read ? IN_PIPE : OUT_PIPE, device);
            if (file == nullptr) return false;
            const std::size_t length = random() % 2 ? 1 + random() % 256 : 257 + random() % 2048;
            std::vector<std::uint8_t> buffer(length, static_cast<std::uint8_t>(step));
            if (read) {
                // Ask the camera to put some of its reply on bulk-in.
                File* control = Handle(handles, 0, device);
                if (control != nullptr) {
                    CONTROL_REQUEST_HEADER header{};
                    header.UrbFunction = ORVEX_URB_FUNCTION_VENDOR_DEVICE;
                    header.Request = simcamera::REQUEST_ANNOUNCE_IN;
                    header.Index = static_cast<USHORT>(random() % 2048);
                    transfertest::DeviceControl(*control, IOCTL_ORVEX_CONTROL_OUT, &header, sizeof header, nullptr, 0);
                }
            }
            const int cancelAfter = kind == ReadCancelled ? static_cast<int>(random() % 5) : -1;
            return NT_SUCCESS(Transfer(*file, read, buffer, cancelAfter, step).status);
        }
        case CameraCommand:
            return RunCameraRead(handles, device, step);
        case StopStart: {
            NTSTATUS status = random() % 2 ? device->Node().Rebalance() : device->Node().Stop();
            if (device->Node().State() == ntpnp::NodeState::Stopped) device->Start();
            return NT_SUCCESS(status);
        }
        case QueryRemoveCancel: {
            NTSTATUS status = device->SendPnp(IRP_MN_QUERY_REMOVE_DEVICE);
            if (device->Node().State() == ntpnp::NodeState::Started) device->SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE);
            return NT_SUCCESS(status);
        }
        case SurpriseRemoval: {
            // Other threads may still hold handles: the remove follows their
            // last close.
            stack_.Bus().Unplug(device->Pdo(), false);
            NTSTATUS status = device->Node().SurpriseRemove();
            Current();
            return NT_SUCCESS(status);
        }
        case Removal: {
            // Vetoed while any thread holds a handle; this thread lets go of
            // its own first.
            for (int n = 0; n < NAME_COUNT; ++n) CloseHandle(handles, n);
            NTSTATUS status = device->Node().Remove();
            if (NT_SUCCESS(status)) {
                stack_.Bus().Unplug(device->Pdo(), false);
                Current();
            }
            return NT_SUCCESS(status);
        }
        case SleepWake: {
            NTSTATUS status = device->Node().SetSystemPower(random() % 2 ? PowerSystemSleeping3 : PowerSystemSleeping1);
            NTSTATUS wake = device->Node().SetSystemPower(PowerSystemWorking);
            return NT_SUCCESS(status) && NT_SUCCESS(wake);
        }
        case CameraFault:
            switch (random() % 8) {
            case 0:
                camera_.SetBusyPolls(static_cast<std::uint32_t>(random() % 3));
                break;
            case 1:
                camera_.SetDeliveredWordLimit(random() % 2 ? std::optional<std::uint32_t>(random() % 600)
                                                           : std::nullopt);
                break;
            case 2:
                camera_.SetReplyLengthOverride(random() % 2 ? std::optional<std::uint32_t>(random() % 1000)
                                                            : std::nullopt);
                break;
            case 3:
                camera_.VanishAfterPolls(static_cast<std::uint32_t>(random() % 4));
                break;
            case 4:
                if (random() % 2) camera_.SetPresent(false);
                break;
            default:
                camera_.SetBusyPolls(0);
                camera_.SetDeliveredWordLimit(std::nullopt);
                camera_.SetReplyLengthOverride(std::nullopt);
                camera_.VanishAfterPolls(std::nullopt);
                break;
            }
            return true;
        case KindCount:
            break;
        }
        return false;
    }

    // READ ($9) spoken to the camera through the driver: the request words
    // out, start, a status poll, the reply in.
    bool RunCameraRead(Handles& handles, Device* device, std::uint64_t step)
    {
        File* control = Handle(handles, 0, device);
        File* out = Handle(handles, OUT_PIPE, device);
        File* in = Handle(handles, IN_PIPE, device);
        if (control == nullptr || out == nullptr || in == nullptr) return false;
        auto vendor = [&](ULONG code, UCHAR request, USHORT value, USHORT index, void* output, ULONG outputLength) {
            CONTROL_REQUEST_HEADER header{};
            header.UrbFunction = ORVEX_URB_FUNCTION_VENDOR_DEVICE;
            header.Request = request;
            header.Value = value;
            header.Index = index;
            return transfertest::DeviceControl(*control, code, &header, sizeof header, output, outputLength).status;
        };
        std::vector<std::uint8_t> request = {0, 0, 0, 2, 0, 0, 1, 0xE1, 0, 0, 0, 0};
        if (!NT_SUCCESS(vendor(IOCTL_ORVEX_CONTROL_OUT, simcamera::REQUEST_ANNOUNCE_OUT, 0, 12, nullptr, 0)))
            return false;
        if (!NT_SUCCESS(Transfer(*out, false, request, -1, step).status)) return false;
        if (!NT_SUCCESS(
                vendor(IOCTL_ORVEX_CONTROL_OUT, simcamera::REQUEST_START, simcamera::COMMAND_READ, 0, nullptr, 0)))
            return false;
        std::uint8_t status[8] = {};
        if (!NT_SUCCESS(vendor(IOCTL_ORVEX_CONTROL_IN, simcamera::REQUEST_STATUS, 0, 0, status, 8))) return false;
        if (!NT_SUCCESS(vendor(IOCTL_ORVEX_CONTROL_OUT, simcamera::REQUEST_ANNOUNCE_IN, 0, 1928, nullptr, 0)))
            return false;
        std::vector<std::uint8_t> reply(1928);
        return NT_SUCCESS(Transfer(*in, true, reply, -1, step).status);
    }

    std::uint64_t seed_;
    std::uint64_t steps_;
    std::atomic<std::uint64_t> next_{0};
    std::vector<Watch> watches_;
    // The model outlives the stack that drives it.
    simcamera::SimCamera camera_;
    DriverStack stack_;
    DEVICE_CAPABILITIES capabilities_{};
    Device* device_ = nullptr;
    // The three locks are held across the chain's waits, so they are the
    // clock's: a worker waiting for one is blocked in its eyes.
    clk::Mutex plugLock_;
    // Removal and replug run alone; every other step shares.
    clk::SharedMutex replugLock_;
    // One Plug and Play or system power sequence at a time, as the managers
    // run them.
    clk::Mutex pnpLock_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t seed = 1;
    std::uint64_t steps = 1000;
    int threads = 3;
    bool simulatedTime = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (option == "--seed")
            seed = value;
        else if (option == "--steps")
            steps = value;
        else if (option == "--threads")
            threads = static_cast<int>(value);
        else if (option == "--simulated-time")
            simulatedTime = value != 0;
        else {
            std::fprintf(stderr, "usage: driver_stress --seed N --steps N [--threads N] [--simulated-time 1]\n");
            return 2;
        }
    }
    if (threads < 3) threads = 3;
    runSeed = seed;
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureListener);
    ntk::SetViolationHandler(
        [](const ntk::Violation& violation) { Fail("verifier: " + violation.rule + ": " + violation.message); });

    // The main thread plugs the camera and takes it down, and takes part
    // for the whole run.
    std::optional<clk::SimulatedTime> simulated;
    if (simulatedTime) simulated.emplace();
    const auto started = std::chrono::steady_clock::now();
    {
        Stress stress(seed, steps, threads);
        stress.Run(threads);
        stress.Finish();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(
            "seed %llu: %llu steps on %d threads in %.1f s, %.0f steps/s; no verifier report, no pool, IRP, "
            "MDL or handle left\n",
            static_cast<unsigned long long>(seed), static_cast<unsigned long long>(steps), threads, seconds,
            steps / seconds);
        for (int k = 0; k < KindCount; ++k)
            std::printf("  %-26s %8llu  (%llu succeeded)\n", KIND_NAMES[k],
                        static_cast<unsigned long long>(stress.counts[k].load()),
                        static_cast<unsigned long long>(stress.succeeded[k].load()));
    }
    if (ntk::ViolationsReported() != 0) Fail(std::to_string(ntk::ViolationsReported()) + " verifier reports");
    return 0;
}
