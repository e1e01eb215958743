// Reads, writes and control requests on several pipes from several threads
// while the device is stopped and started again, surprise-removed or pulled
// off the bus, and finally removed. Every request must complete, and the
// driver must leave nothing behind and break no rule of the verifier (with
// the thread and address sanitizers watching in their builds).
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <gtest/gtest.h>
#include <watchdog/Join.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace transfertest;
using drivertest::File;
using drivertest::PendingIo;

namespace {

const ULONG SIZES[] = {0, 1, 64, 256, 257, 600, 1924};

void Pause(unsigned microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

bool ExpectedTransferStatus(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_DELETE_PENDING || status == STATUS_INVALID_HANDLE;
}

struct Run {
    BulkTestDevice& model;
    drivertest::Device& device;
    std::atomic<bool> finished{false};
    std::atomic<unsigned> completed{0};
    std::atomic<unsigned> moved{0};  // transfers that moved data
};

// One thread per pipe: its handle is its own, reopened when a restart has
// made it stale.
void PipeWorker(Run& run, const char16_t* pipeName, bool read, unsigned seed)
{
    std::mt19937 random(seed);
    std::unique_ptr<File> file;
    std::vector<std::uint8_t> buffer(2048);
    while (!run.finished.load()) {
        if (!file) {
            if (!NT_SUCCESS(run.device.Open(pipeName, &file))) {
                Pause(200);
                continue;
            }
        }
        const ULONG length = SIZES[random() % std::size(SIZES)];
        if (random() % 16 == 0) {
            IoResult reset = DeviceControl(*file, IOCTL_ORVEX_RESET_PIPE, nullptr, 0, nullptr, 0);
            EXPECT_TRUE(reset.status == STATUS_SUCCESS || reset.status == STATUS_DELETE_PENDING ||
                        reset.status == STATUS_INVALID_PARAMETER)
                << std::hex << reset.status;
        }
        auto io = read ? PendingIo::Read(*file, buffer.data(), length) : PendingIo::Write(*file, buffer.data(), length);
        IoResult result = Finish(*io);  // a lost completion aborts the run
        run.completed++;
        EXPECT_TRUE(ExpectedTransferStatus(result.status)) << std::hex << result.status;
        EXPECT_LE(result.information, length);
        if (result.status == STATUS_SUCCESS && result.information != 0) run.moved++;
        if (result.status == STATUS_INVALID_HANDLE) {
            file.reset();  // opened under an earlier configuration: open anew
        }
    }
}

void ControlWorker(Run& run, unsigned seed)
{
    std::mt19937 random(seed);
    std::unique_ptr<File> file;
    CONTROL_REQUEST_HEADER header{};
    header.UrbFunction = URB_FUNCTION_VENDOR_DEVICE;
    header.Request = 0x53;
    while (!run.finished.load()) {
        if (!file) {
            if (!NT_SUCCESS(run.device.Open(u"", &file))) {
                Pause(200);
                continue;
            }
        }
        std::uint8_t input[16 + 8] = {};
        std::memcpy(input, &header, sizeof(header));
        std::uint8_t output[256] = {};
        IoResult result;
        switch (random() % 6) {
        case 0:
            result = DeviceControl(*file, IOCTL_ORVEX_CAN_ACCEPT_IO, nullptr, 0, output, 4);
            break;
        case 1:
            result = DeviceControl(*file, IOCTL_ORVEX_CONTROL_IN, input, 16, output, 8);
            break;
        case 2:
            result = DeviceControl(*file, IOCTL_ORVEX_CONTROL_OUT, input, sizeof(input), nullptr, 0);
            break;
        case 3:
            result = DeviceControl(*file, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, nullptr, 0, output, 256);
            break;
        case 4: {
            GET_STATUS_INPUT status{0, 0};
            result = DeviceControl(*file, IOCTL_ORVEX_GET_STATUS, &status, sizeof(status), output, 2);
            break;
        }
        default: {
            DESCRIPTOR_REQUEST descriptor{USB_DEVICE_DESCRIPTOR_TYPE, 0, 0};
            result = DeviceControl(*file, IOCTL_ORVEX_GET_DESCRIPTOR, &descriptor, sizeof(descriptor), output, 18);
            break;
        }
        }
        run.completed++;
        EXPECT_NE(result.status, STATUS_PENDING);
        if (result.status == STATUS_DELETE_PENDING) {
            EXPECT_EQ(result.information, 0u);
        }
    }
}

// Keeps a few answers waiting on every IN endpoint.
void Feeder(Run& run, unsigned seed)
{
    std::mt19937 random(seed);
    while (!run.finished.load()) {
        for (std::uint8_t endpoint : {BULK_IN, INTERRUPT_IN, SECOND_BULK_IN}) {
            if (run.model.QueuedIn(endpoint) < 4)
                run.model.QueueIn(endpoint, std::vector<std::uint8_t>(1 + random() % 256, 0x5A));
        }
        Pause(100);
    }
}

enum class Ending { SurpriseRemoval, Unplug };

void RunRound(unsigned seed, Ending ending)
{
    std::mt19937 random(seed);
    BulkTestDevice model;
    model.SetKeepOutData(false);
    drivertest::DriverStack stack;
    drivertest::Device* plugged = stack.Plug(model);
    ASSERT_NE(plugged, nullptr);
    drivertest::Device& device = *plugged;
    Run run{model, device};

    std::vector<std::thread> threads;
    threads.emplace_back(PipeWorker, std::ref(run), BULK_OUT_PIPE, false, seed + 1);
    threads.emplace_back(PipeWorker, std::ref(run), BULK_IN_PIPE, true, seed + 2);
    threads.emplace_back(PipeWorker, std::ref(run), INTERRUPT_IN_PIPE, true, seed + 3);
    threads.emplace_back(PipeWorker, std::ref(run), SECOND_BULK_OUT_PIPE, false, seed + 4);
    threads.emplace_back(PipeWorker, std::ref(run), SECOND_BULK_IN_PIPE, true, seed + 5);
    threads.emplace_back(ControlWorker, std::ref(run), seed + 6);
    threads.emplace_back(Feeder, std::ref(run), seed + 7);

    // Stops and restarts; a query-stop refused because pieces are out is
    // part of the game.
    for (int i = 0; i < 3; ++i) {
        Pause(10000 + random() % 30000);
        NTSTATUS status = device.Node().Rebalance();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL) << std::hex << status;
    }
    Pause(10000 + random() % 30000);
    if (ending == Ending::SurpriseRemoval) {
        EXPECT_EQ(device.Node().SurpriseRemove(), STATUS_SUCCESS);
    } else {
        device.Bus().Unplug(device.Pdo(), true);
    }
    // Requests go on failing for a while after the device has gone.
    Pause(5000 + random() % 10000);
    run.finished = true;
    for (auto& thread : threads) waits::JoinWithin(thread, "a worker of the concurrent run", std::chrono::minutes(2));
    EXPECT_GT(run.moved.load(), 0u) << "no transfer moved data";
    std::printf("round %u: %u requests completed, %u transfers moved data\n", seed, run.completed.load(),
                run.moved.load());
    // The last handle's close lets the removal through (the bus reports an
    // unplugged device from a thread of its own).
    EXPECT_EQ(device.Node().OpenHandles(), 0);
    for (int i = 0; i < 1000 && device.Node().State() != ntpnp::NodeState::Removed; ++i) Pause(10000);
    EXPECT_EQ(device.Node().State(), ntpnp::NodeState::Removed);
}

TEST(TransferConcurrency, RequestsWhileTheDeviceStopsAndGoes)
{
    for (unsigned round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        RunRound(20261216 + round * 17, round % 2 == 0 ? Ending::SurpriseRemoval : Ending::Unplug);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
