// orvex.dll's own layer (liborvex/windows) on the Win32 layer of this
// system, against the real driver and the simulated camera: its pipes, and
// the five-second limits it puts on a control request and on the caller's
// own transfers, which fire here as they would on Windows. The program links
// that layer in place of liborvex, so LibraryTest.cpp and
// ArgumentContractTest.cpp run against it too.
#include "LibraryFixture.h"

#include <clock/Clock.h>
#include <orvex/testing.h>
#include <watchdog/Watchdog.h>
#include <win32/heap.h>
#include <win32/module.h>
#include <win32/timerqueue.h>
#include <win32nt/devices.h>
#include <win32nt/setupapi.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

using namespace std::chrono_literals;
// The chain's clock: real time, or simulated time in the cases that make it
// so, where the library's 5 s limits pass at once.
using Clock = clk::Clock;

// The layer's limit, fixed in the library.
constexpr std::chrono::milliseconds LIMIT = 5s;
// How long a call may take in all before the test calls it a hang.
constexpr std::chrono::milliseconds WATCHDOG_LIMIT = 20s;

// The loader's part: the library is attached for the whole program, and
// at its end the process exits with it (reserved non-null).
class LoadedLibrary : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr)); }
    void TearDown() override { DllMain(nullptr, DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1)); }
};
::testing::Environment* const loaded = ::testing::AddGlobalTestEnvironment(new LoadedLibrary);

template <typename Call>
std::chrono::milliseconds Timed(const std::string& what, Call call)
{
    Watchdog watchdog(what, WATCHDOG_LIMIT);
    const auto started = Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

class WindowsLayer : public LibraryFixture {
protected:
    void TearDown() override
    {
        win32::SetHeapFailure({});
        win32::SetTimerCreationFailure(0);
        EXPECT_EQ(win32::LiveTimerCount(), 0u) << "a timer of the library outlived its device handle";
        LibraryFixture::TearDown();
    }
};

TEST_F(WindowsLayer, AControlRequestTheCameraNeverAnswersIsCancelledAtTheLimit)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.SendAndStart(simcamera::COMMAND_READ, {2, 481, 0}));
    camera->SetStatusUnanswered(true);
    orvex::testing::StartRecordingTransfers();
    std::uint8_t status[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::int32_t result = 0;
    DWORD error = 0;
    const auto took = Timed("a status request the camera never answers", [&] {
        result =
            UsbControlRequest(c.device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status);
        error = GetLastError();
    });
    EXPECT_EQ(result, static_cast<std::int32_t>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
    EXPECT_GE(took, LIMIT - 20ms);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[7], 8);
    ExpectNothingPendingAtTheBus();
    c.Close();

    camera->SetStatusUnanswered(false);
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

struct PipeFault {
    const char* name;
    std::function<void(simcamera::SimCamera&)> arrange;
    std::function<void(simcamera::SimCamera&)> clear;
    bool write;  // the request's bulk-out transfer, else the reply's bulk-in one
};

void PrintTo(const PipeFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class PipeLimit : public WindowsLayer, public ::testing::WithParamInterface<PipeFault> {};

// The transfer is the caller's own ReadFile or WriteFile on the pipe
// handle; the library's pipe timer, started when the announcing control
// request returned, cancels it through the library's duplicate of that
// handle. The call ends as the driver ends a cancelled request. In simulated
// time: the limit counts from the announcing request, and no time passes
// between it and the transfer, so the transfer takes the whole limit.
TEST_P(PipeLimit, ATransferTheCameraNeverAnswersIsCancelledAtTheLimit)
{
    clk::SimulatedTime simulated;
    const PipeFault& fault = GetParam();
    fault.arrange(*camera);
    Connection c;
    ASSERT_TRUE(c.Open());
    orvex::testing::StartRecordingTransfers();
    BOOL ok = TRUE;
    DWORD error = 0;
    DWORD moved = 0;
    std::chrono::milliseconds took{};
    if (fault.write) {
        std::vector<std::uint32_t> words(484, Swap(7));
        words[0] = Swap(483);
        words[1] = Swap(481);
        words[2] = 0;
        ASSERT_EQ(c.Announce(simcamera::REQUEST_ANNOUNCE_OUT, static_cast<std::uint32_t>(words.size() * 4)), 0);
        took = Timed(std::string("a write with ") + fault.name, [&] {
            ok = WriteFile(c.out, words.data(), static_cast<DWORD>(words.size() * 4), &moved, nullptr);
            error = GetLastError();
        });
    } else {
        ASSERT_TRUE(c.SendAndStart(simcamera::COMMAND_READ, {2, 481, 0}));
        const std::uint32_t words = c.AnnounceReply();
        ASSERT_NE(words, 0u);
        std::vector<std::uint32_t> reply(words, 0xA5A5A5A5u);
        took = Timed(std::string("a read with ") + fault.name, [&] {
            ok = ReadFile(c.in, reply.data(), words * 4, &moved, nullptr);
            error = GetLastError();
        });
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    EXPECT_GE(took, LIMIT);
    ExpectNothingPendingAtTheBus();
    c.Close();

    fault.clear(*camera);
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDriver, PipeLimit,
    ::testing::Values(PipeFault{"ReplyNeverDelivered", [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(0); },
                                [](simcamera::SimCamera& c) { c.SetDeliveredWordLimit(std::nullopt); }, false},
                      PipeFault{"RequestNeverTaken", [](simcamera::SimCamera& c) { c.SetRequestDataRefused(true); },
                                [](simcamera::SimCamera& c) { c.SetRequestDataRefused(false); }, true}),
    [](const ::testing::TestParamInfo<PipeFault>& info) { return std::string(info.param.name); });

// Handles that are not open device handles of the library are refused,
// also real handles of another kind (a pipe of the library's own).
TEST_F(WindowsLayer, CallsOnAHandleThatIsNoDeviceOfTheLibraryFailWithInvalidHandle)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    const HANDLE notDevices[] = {c.out, reinterpret_cast<HANDLE>(0x4321)};
    for (HANDLE handle : notDevices) {
        SCOPED_TRACE(handle == c.out ? "a pipe handle" : "a made-up value");
        EXPECT_EQ(UsbOpenPipe(handle, 0, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(UsbFinishOpen(handle), static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(UsbCloseDevice(reinterpret_cast<HANDLE>(0x4321)), static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(UsbFinishOpen(c.device), 0);
}

// An explicit unload with a device open and its pipe timer running: the
// library stops the timer without waiting and closes its duplicates; the
// caller's own handles stay as they are, and the library, attached again,
// knows the device no more.
TEST_F(WindowsLayer, AnUnloadWithADeviceOpenLeavesNoTimerAndNoDuplicate)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.SendAndStart(simcamera::COMMAND_READ, {2, 481, 0}));
    ASSERT_EQ(win32::LiveTimerCount(), 1u) << "the pipe timer runs after a control request";
    ASSERT_EQ(win32::OpenHandleCount(), baselineHandles + 5) << "the device, two pipes and their duplicates";

    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(win32::LiveTimerCount(), 0u);
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles + 3);
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(UsbFinishOpen(c.device), static_cast<std::int32_t>(ERROR_INVALID_HANDLE));

    EXPECT_TRUE(CloseHandle(c.out));
    EXPECT_TRUE(CloseHandle(c.in));
    EXPECT_TRUE(CloseHandle(c.device));
    c.device = c.out = c.in = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

// A request whose time limit cannot be set up is not sent: it fails with the
// timer's error and nothing reaches the bus.
TEST_F(WindowsLayer, NoControlRequestGoesOutWithoutItsTimeLimit)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    orvex::testing::StartRecordingTransfers();
    win32::SetTimerCreationFailure(ERROR_NO_SYSTEM_RESOURCES);
    std::uint8_t status[8] = {};
    EXPECT_EQ(UsbControlRequest(c.device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status),
              static_cast<std::int32_t>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(UsbCheckDevice(c.device), static_cast<std::int32_t>(ERROR_NO_SYSTEM_RESOURCES));
    std::uint8_t descriptor[256];
    EXPECT_EQ(UsbGetConfigurationDescriptor(c.device, descriptor, sizeof descriptor), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_TRUE(orvex::testing::RecordedTransfers().empty()) << "a request went out without its limit";
    win32::SetTimerCreationFailure(0);
    c.Close();
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

// Without memory at one step or another, a call fails and leaves nothing
// open or allocated behind it: no handle, no device information set.
TEST_F(WindowsLayer, CallsWithoutMemoryFailAndLeaveNothingBehind)
{
    const std::size_t sets = win32nt::LiveDeviceInfoSetCount();
    int allocations = 0;
    // The interface detail, then the copy of its path.
    for (int failing : {1, 2}) {
        SCOPED_TRACE("UsbOpenDevice without allocation " + std::to_string(failing));
        allocations = 0;
        win32::SetHeapFailure([&] { return ++allocations == failing; });
        EXPECT_EQ(UsbOpenDevice(), INVALID_HANDLE_VALUE);
        win32::SetHeapFailure({});
        EXPECT_EQ(win32::OpenHandleCount(), baselineHandles);
        EXPECT_EQ(win32nt::LiveDeviceInfoSetCount(), sets);
    }

    HANDLE device = UsbOpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // The copy of the device's path, then the pipe's path: either missing is
    // a lack of memory, not a handle that is no device of the library.
    for (int failing : {1, 2}) {
        SCOPED_TRACE("UsbOpenPipe without allocation " + std::to_string(failing));
        allocations = 0;
        win32::SetHeapFailure([&] { return ++allocations == failing; });
        EXPECT_EQ(UsbOpenPipe(device, 0, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
    win32::SetHeapFailure([] { return true; });
    EXPECT_EQ(UsbFinishOpen(device), static_cast<std::int32_t>(ERROR_NOT_ENOUGH_MEMORY));
    // A request with a data stage to the camera goes as one buffer with its header.
    win32::SetHeapFailure([] { return true; });
    std::uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(UsbControlRequest(device, USB_DIRECTION_HOST_TO_DEVICE, 0, simcamera::REQUEST_ANNOUNCE_OUT, 0, 4,
                                sizeof data, data),
              static_cast<std::int32_t>(ERROR_NOT_ENOUGH_MEMORY));
    win32::SetHeapFailure({});
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles + 1);
    EXPECT_EQ(UsbCloseDevice(device), 0);
    EXPECT_EQ(ReadCameraValues().size(), simcamera::VALUE_COUNT);
}

}  // namespace
