// The driver's stop and control paths with the bus and the allocator
// misbehaving on purpose: a piece the bus holds where it can neither finish
// nor cancel it while the stop runs out of memory, a pipe reset under way
// while the device stops, a configuration descriptor that keeps growing.
// The address and thread sanitizers watch these in their builds.
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <clock/Clock.h>
#include <ntkernel/harness.h>

#include <watchdog/Watchdog.h>

#include <gtest/gtest.h>
#include <watchdog/Join.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace transfertest;
using drivertest::File;
using drivertest::PendingIo;

namespace {

using namespace std::chrono_literals;

// Waits for a flag with a watchdog; false when it never came.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A started device on the simulated bus; each case opens the pipe it needs.
class StopFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(device, nullptr); }
    std::unique_ptr<File> Open(const char16_t* pipe) { return device->OpenOrFail(pipe); }

    // After a stop that ended in spite of the bus: the device starts again
    // and a split write goes through.
    void StartsAgainAndWrites()
    {
        Watchdog watchdog("the start after the stop", 30s);
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
        std::unique_ptr<File> again = device->OpenOrFail(BULK_OUT_PIPE);
        ASSERT_TRUE(again);
        std::vector<std::uint8_t> data(600, 0x5A);
        IoResult written = Write(*again, data.data(), static_cast<ULONG>(data.size()));
        EXPECT_EQ(written.status, STATUS_SUCCESS);
        EXPECT_EQ(written.information, data.size());
        again->Close();
    }

    BulkTestDevice model;
    drivertest::DriverStack stack;
    drivertest::Device* device = stack.Plug(model);
};

// The device is surprise-removed while the first piece of a split read is
// inside the device (its cancellation is refused) and neither pool nor IRPs
// can be had, so no abort request can be built. The stop must wait for that
// piece rather than free the pipe's records under it, however long it takes.
// The driver's time limit passes in simulated time.
TEST_F(StopFaults, StopWaitsForAPieceItCouldNotCancelOrAbort)
{
    clk::SimulatedTime simulated;
    std::unique_ptr<File> in = Open(BULK_IN_PIPE);
    ASSERT_TRUE(in);

    model.QueueIn(BULK_IN, std::vector<std::uint8_t>(256, 0x42));
    model.HoldNextTransfer(BULK_IN);
    std::vector<std::uint8_t> buffer(1024, 0);
    auto read = PendingIo::Read(*in, buffer.data(), 1024);
    ASSERT_TRUE(model.WaitUntilHeld(10s)) << "the first piece never reached the device";

    ntk::FailAllocationsFrom(ntk::AllocationKind::Pool, 1);
    ntk::FailAllocationsFrom(ntk::AllocationKind::Irp, 1);
    std::atomic<bool> stopped{false};
    clk::Thread remover([&] {
        EXPECT_EQ(device->Node().SurpriseRemove(), STATUS_SUCCESS);
        stopped = true;
    });
    // The stop ends by clearing DeviceStarted, after it has freed the pipes
    // (and it stays cleared). The piece is held past the time limit of the
    // driver's own requests: running out of time asks for its cancellation
    // again, but must not free the pipe under it either.
    PDEVICE_EXTENSION extension = device->Extension();
    clk::SleepFor(std::chrono::milliseconds(ORVEX_DEVICE_REQUEST_TIMEOUT_MS) + 1s);
    EXPECT_TRUE(__atomic_load_n(&extension->DeviceStarted, __ATOMIC_ACQUIRE))
        << "the stop freed the pipe while a piece of it was still at the bus";
    EXPECT_FALSE(stopped) << "the stop ended while a piece of it was still at the bus";
    model.ReleaseHeld();
    waits::JoinWithin(remover, "the surprise removal that waits for a piece at the bus");
    EXPECT_TRUE(stopped) << "the stop never finished after the piece completed";
    ntk::ResetFaultInjection();

    IoResult result = Finish(*read);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 256u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 256), std::vector<std::uint8_t>(256, 0x42));
    in->Close();
}

// While a pipe reset is on its way to the bus, the device is stopped from
// another thread. The stop waits until the reset is done, so the bus never
// gets the handle of a pipe that the stop has unconfigured.
TEST_F(StopFaults, PipeResetKeepsTheConfigurationUntilTheBusHasIt)
{
    std::unique_ptr<File> out = Open(BULK_OUT_PIPE);
    ASSERT_TRUE(out);

    std::atomic<bool> stopStarted{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> stoppedBeforeTheReset{false};
    std::thread stopper;
    device->Bus().SetUrbObserver(device->Pdo(), [&](const URB& urb) {
        if (urb.UrbHeader.Function != URB_FUNCTION_RESET_PIPE || stopStarted.exchange(true)) return;
        stopper = std::thread([&] {
            EXPECT_EQ(device->SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
            stopped = true;
        });
        // Give the stop every chance to overtake the reset.
        stoppedBeforeTheReset = WaitFor(stopped, 300ms);
    });
    device->Bus().ClearUrbHistory(device->Pdo());

    IoResult reset = DeviceControl(*out, IOCTL_ORVEX_RESET_PIPE, nullptr, 0, nullptr, 0);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    ASSERT_TRUE(stopStarted.load());
    EXPECT_TRUE(WaitFor(stopped, 10s)) << "the stop never finished";
    waits::JoinWithin(stopper, "the stop that waits for a pipe reset");
    device->Bus().SetUrbObserver(device->Pdo(), {});
    EXPECT_FALSE(stoppedBeforeTheReset.load()) << "the stop finished while the pipe reset was on its way";

    bool sawReset = false;
    for (const usbbus::UrbRecord& urb : device->Bus().UrbHistory(device->Pdo())) {
        if (urb.Function != URB_FUNCTION_RESET_PIPE) continue;
        sawReset = true;
        EXPECT_EQ(urb.UsbdStatus, USBD_STATUS_SUCCESS) << "the bus got a pipe handle that was gone";
    }
    EXPECT_TRUE(sawReset);
    out->Close();
}

// The bus never answers a pipe abort, a pipe reset or a port reset (the
// device's firmware has hung while the host controller waits for it). The
// driver gives each up at its time limit: the reset control codes return,
// and a stop, which aborts every open pipe, still ends; the device then
// starts again and works. The limits pass in simulated time.
TEST_F(StopFaults, RequestsTheBusNeverAnswersEndAtTheirTimeLimit)
{
    clk::SimulatedTime simulated;
    std::unique_ptr<File> out = Open(BULK_OUT_PIPE);
    ASSERT_TRUE(out);
    usbbus::Fault never;
    never.Count = 0;
    never.Hold = true;
    device->Bus().FailUrb(device->Pdo(), URB_FUNCTION_RESET_PIPE, never);
    device->Bus().FailUrb(device->Pdo(), URB_FUNCTION_ABORT_PIPE, never);
    device->Bus().FailResetPort(device->Pdo(), never);
    {
        Watchdog watchdog("a pipe reset the bus never answers", 30s);
        // The reset's own outcome is not reported.
        EXPECT_EQ(DeviceControl(*out, IOCTL_ORVEX_RESET_PIPE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }
    {
        Watchdog watchdog("a port reset the bus never answers", 30s);
        EXPECT_EQ(DeviceControl(*out, IOCTL_ORVEX_RESET_PORT, nullptr, 0, nullptr, 0).status, STATUS_IO_TIMEOUT);
    }
    {
        Watchdog watchdog("a stop whose abort the bus never answers", 30s);
        EXPECT_EQ(device->SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(device->SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    }
    device->Bus().ClearFaults(device->Pdo());
    out->Close();
    StartsAgainAndWrites();
}

// A stop or a surprise removal comes while the driver brings a halted pipe
// back, and the bus never answers that pipe's abort or its reset, nor the
// stop's own aborts; a split read waits on another pipe for data that never
// comes. The stop waits for the recovery, which holds the pipe record, but
// only as long as the driver's time limits let it: it ends, the read ends,
// and a stopped device starts again and works. The limits pass in simulated
// time; the recovering write runs on a thread that takes part in it.
class StopDuringRecovery : public StopFaults {
protected:
    // First, so that it outlives every request of the case.
    clk::SimulatedTime simulated;

    ~StopDuringRecovery() override
    {
        if (writer.joinable()) waits::JoinWithin(writer, "a write recovering a pipe, after a failed case", 60s);
    }

    // Leaves a write recovering the halted OUT pipe (its abort seen by the
    // bus) beside a split read whose pieces wait at the bus.
    void StartRecoveryTheBusNeverAnswers()
    {
        in = Open(BULK_IN_PIPE);
        out = Open(BULK_OUT_PIPE);
        ASSERT_TRUE(in && out);
        read = PendingIo::Read(*in, readBuffer.data(), static_cast<ULONG>(readBuffer.size()));
        ASSERT_EQ(read->Returned(), STATUS_PENDING);

        usbbus::Fault stall;
        stall.UsbdStatus = USBD_STATUS_STALL_PID;
        device->Bus().FailUrb(device->Pdo(), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, stall);
        std::vector<std::uint8_t> data(64, 0x11);
        IoResult stalled = Write(*out, data.data(), static_cast<ULONG>(data.size()));
        ASSERT_EQ(stalled.information, 0u) << "the write the bus stalls moved data";

        usbbus::Fault never;
        never.Count = 0;
        never.Hold = true;
        device->Bus().FailUrb(device->Pdo(), URB_FUNCTION_RESET_PIPE, never);
        device->Bus().FailUrb(device->Pdo(), URB_FUNCTION_ABORT_PIPE, never);
        device->Bus().SetUrbObserver(device->Pdo(), [this](const URB& urb) {
            if (urb.UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) abortSeen = true;
        });
        writer = clk::Thread([this] {
            std::vector<std::uint8_t> more(64, 0x22);
            (void)Write(*out, more.data(), static_cast<ULONG>(more.size()));
        });
        ASSERT_TRUE(WaitFor(abortSeen, 10s)) << "the write never began to recover the halted pipe";
    }

    // What every way of ending shows: the recovering write and the read end.
    void ExpectTransfersEnded()
    {
        waits::JoinWithin(writer, "a write recovering a pipe whose abort and reset the bus never answers", 60s);
        device->Bus().SetUrbObserver(device->Pdo(), {});
        EXPECT_TRUE(read->Done()) << "the stop finished before the read it cancelled";
        // As at any stop: the read ends with the bytes that came, none here.
        IoResult result = Finish(*read);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 0u);
    }

    std::unique_ptr<File> in;
    std::unique_ptr<File> out;
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(1024, 0);
    std::unique_ptr<PendingIo> read;
    std::atomic<bool> abortSeen{false};
    clk::Thread writer;
};

TEST_F(StopDuringRecovery, StopEndsAndTheDeviceStartsAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartRecoveryTheBusNeverAnswers());
    {
        Watchdog watchdog("a stop while a pipe's abort and reset go unanswered", 60s);
        EXPECT_EQ(device->SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    }
    ExpectTransfersEnded();
    device->Bus().ClearFaults(device->Pdo());
    in->Close();
    out->Close();
    StartsAgainAndWrites();
}

TEST_F(StopDuringRecovery, SurpriseRemovalEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartRecoveryTheBusNeverAnswers());
    {
        Watchdog watchdog("a surprise removal while a pipe's abort and reset go unanswered", 60s);
        EXPECT_EQ(device->Node().SurpriseRemove(), STATUS_SUCCESS);
    }
    ExpectTransfersEnded();
    {
        // The removal follows the close of the last handle.
        Watchdog watchdog("the removal after the last handle closed", 30s);
        in->Close();
        out->Close();
    }
    EXPECT_EQ(device->Node().State(), ntpnp::NodeState::Removed);
}

// A device whose configuration descriptor claims a longer wTotalLength at
// every read is read twice, not chased byte by byte, and starts with the
// descriptor of the second read.
TEST(StartFaults, GrowingConfigurationDescriptorIsReadAgainOnce)
{
    BulkTestDevice model;
    model.GrowConfiguration(40, 600);
    drivertest::DriverStack stack;
    drivertest::Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    std::vector<std::uint16_t> reads;  // the lengths the driver asked for
    for (const ControlRecord& record : model.ControlRequests())
        if (record.setup.bRequest == usb::REQUEST_GET_DESCRIPTOR &&
            (record.setup.wValue >> 8) == usb::DESCRIPTOR_CONFIGURATION)
            reads.push_back(record.setup.wLength);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], 521u);
    PDEVICE_EXTENSION extension = device->Extension();
    ASSERT_NE(extension->ConfigurationDescriptor, nullptr);
    EXPECT_EQ(extension->ConfigurationDescriptor->wTotalLength, reads[1])
        << "the descriptor claims no more than the buffer it was read into";
    EXPECT_EQ(extension->InterfaceCount, 2u);
    std::unique_ptr<File> in = device->OpenOrFail(BULK_IN_PIPE);
    EXPECT_TRUE(in);
}

// The device object asks the I/O manager to check opens of the pipes inside
// it against the device's own security.
TEST(DeviceSecurity, DeviceObjectIsOpenedSecurely)
{
    BulkTestDevice model;
    drivertest::DriverStack stack;
    drivertest::Device* device = stack.Plug(model);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device->Fdo()->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
}

}  // namespace
