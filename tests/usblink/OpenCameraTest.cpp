// Opening and closing the camera, and every way an open can fail.
#include "LinkFixture.h"

#include <functional>
#include <ostream>
#include <string>

#include <win32/win32.h>

namespace {

using OpenCamera_ = LinkFixture;

TEST_F(OpenCamera_, OpensDeviceAndBothBulkPipesAndCloseReleasesThem)
{
    std::uint8_t in = 0, out = 0;
    ASSERT_EQ(OpenCamera(0, descriptors.data(), in, out), OPEN_CAMERA_OK);
    EXPECT_EQ(substitute::Calls(),
              (std::vector<std::string>{"UsbOpenDevice", "UsbCheckDevice", "UsbGetConfigurationDescriptor",
                                        "UsbOpenPipe(0,0)", "UsbOpenPipe(0,1)", "UsbFinishOpen"}));
    // One handle for the device and one for each of the two pipes.
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles + 3);
    EXPECT_NE(CameraConnection.OutPipeHandle, INVALID_HANDLE_VALUE);
    EXPECT_NE(CameraConnection.InPipeHandle, INVALID_HANDLE_VALUE);

    EXPECT_EQ(CloseCamera(), 0);
    EXPECT_EQ(substitute::Calls().back(), "UsbCloseDevice");
    EXPECT_FALSE(substitute::DeviceOpen());
    // TearDown checks that nothing is left in the handle table.
}

// One cause of a failed open together with its cure, so the same camera can be opened again in the
// same test.
struct OpenFailure {
    std::string name;
    std::function<void(simcamera::SimCamera&)> cause;
    // Must undo exactly what the cause did, since the open that follows it has to succeed.
    std::function<void(simcamera::SimCamera&)> mend;
    std::int32_t result;
};

void PrintTo(const OpenFailure& c, std::ostream* os)
{
    *os << c.name;
}

class OpenFails : public LinkFixture, public ::testing::WithParamInterface<OpenFailure> {};

// Handles are compared right after the failure, before the second open, so a leak cannot be hidden
// by the later close.
TEST_P(OpenFails, ReturnsItsResultLeavesNothingOpenAndTheNextOpenWorks)
{
    const OpenFailure& c = GetParam();
    c.cause(*camera);
    std::uint8_t in = 0, out = 0;
    EXPECT_EQ(OpenCamera(0, descriptors.data(), in, out), c.result);
    EXPECT_FALSE(substitute::DeviceOpen());
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles);
    const auto calls = substitute::Calls();
    // Without a device there is nothing to close, so the attempt to open is the only call. Every
    // later failure already holds the device and must end by closing it.
    if (c.result != OPEN_CAMERA_NO_DEVICE)
        EXPECT_EQ(calls.back(), "UsbCloseDevice");
    else
        EXPECT_EQ(calls, std::vector<std::string>{"UsbOpenDevice"});

    c.mend(*camera);
    ASSERT_EQ(OpenCamera(0, descriptors.data(), in, out), OPEN_CAMERA_OK);
    CloseCamera();
}

std::vector<OpenFailure> OpenFailures()
{
    // An unreadable descriptor and one without a pair give the same result, as neither yields two
    // pipes. Three different causes likewise end in OPEN_CAMERA_NO_DEVICE.
    return {
        {"NoCameraAttached", [](simcamera::SimCamera&) { substitute::AttachModel(nullptr); },
         [](simcamera::SimCamera& camera) {
             // The fixture's own shared pointer keeps the camera alive while it is detached. This
             // second pointer is made from a plain reference, so its deleter does nothing; an
             // ordinary one would free the camera twice.
             substitute::AttachModel(std::shared_ptr<usb::DeviceModel>(&camera, [](usb::DeviceModel*) {}));
         },
         OPEN_CAMERA_NO_DEVICE},
        {"LibraryRefusesTheOpen", [](simcamera::SimCamera&) { substitute::SetOpenDeviceFails(true); },
         [](simcamera::SimCamera&) { substitute::SetOpenDeviceFails(false); }, OPEN_CAMERA_NO_DEVICE},
        {"CameraUnplugged", [](simcamera::SimCamera& camera) { camera.SetPresent(false); },
         [](simcamera::SimCamera& camera) { camera.SetPresent(true); }, OPEN_CAMERA_NO_DEVICE},
        {"NotReady", [](simcamera::SimCamera&) { substitute::SetCheckDeviceResult(5); },
         [](simcamera::SimCamera&) { substitute::SetCheckDeviceResult(std::nullopt); }, OPEN_CAMERA_NOT_READY},
        {"DescriptorUnreadable", [](simcamera::SimCamera&) { substitute::SetConfigurationFails(true); },
         [](simcamera::SimCamera&) { substitute::SetConfigurationFails(false); }, OPEN_CAMERA_NO_BULK_PAIR},
        {"NoBulkPair",
         [](simcamera::SimCamera&) {
             // A well-formed chain of 25 bytes (9 + 9 + 7) whose single endpoint is bulk-in 0x82,
             // so the bulk-out half of the pair is lacking.
             substitute::SetConfigurationBytes(
                 Bytes({9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x82, 2, 64, 0, 0}));
         },
         [](simcamera::SimCamera&) { substitute::SetConfigurationBytes(std::nullopt); }, OPEN_CAMERA_NO_BULK_PAIR},
    };
}

INSTANTIATE_TEST_SUITE_P(Causes, OpenFails, ::testing::ValuesIn(OpenFailures()),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

TEST_F(OpenCamera_, FailsWhileAnotherHolderHasTheDevice)
{
    // Opened through the library directly, past OpenCamera, so that the link's own state knows
    // nothing of this holder.
    HANDLE other = UsbOpenDevice();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::uint8_t in = 0, out = 0;
    EXPECT_EQ(OpenCamera(0, descriptors.data(), in, out), OPEN_CAMERA_NO_DEVICE);
    // Closed before the second attempt, which also gives the handle back before TearDown counts.
    UsbCloseDevice(other);
    // Once the other holder lets go, the camera opens: the failed open kept nothing.
    EXPECT_EQ(OpenCamera(0, descriptors.data(), in, out), OPEN_CAMERA_OK);
    CloseCamera();
}

}  // namespace
