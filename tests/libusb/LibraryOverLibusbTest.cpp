// The seven library operations of liborvex's libusb path, each with the
// meaning the editor relies on, against the simulated camera behind a real
// libusb.
#include "ChildProcess.h"
#include "DriverReference.h"
#include "LibusbFixture.h"

#include <orvex/UsbLibrary.h>

#include <sys/stat.h>

#include <cstring>

namespace libusbtest {
namespace {

class LibraryOverLibusb : public LibusbFixture {
protected:
    void SetUp() override
    {
        LibusbFixture::SetUp();
        camera_ = std::make_shared<simcamera::SimCamera>();
        device_ = Plug(camera_);
    }

    std::shared_ptr<simcamera::SimCamera> camera_;
    std::shared_ptr<EmulatedDevice> device_;
};

// Closes a device handle when the test ends, however it ends.
struct OpenDevice {
    HANDLE handle = UsbOpenDevice();
    ~OpenDevice()
    {
        if (handle != INVALID_HANDLE_VALUE) UsbCloseDevice(handle);
    }
};

struct PipeHandle {
    HANDLE handle;
    ~PipeHandle()
    {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

TEST_F(LibraryOverLibusb, OneDeviceHandleAtATimeThatClaimsTheInterface)
{
    {
        OpenDevice first;
        ASSERT_NE(first.handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(UsbCheckDevice(first.handle), 0);
        EXPECT_EQ(device_->ClaimedInterfaces(), std::vector<unsigned>{0});
        EXPECT_EQ(UsbOpenDevice(), INVALID_HANDLE_VALUE);
    }
    EXPECT_TRUE(device_->ClaimedInterfaces().empty());
    OpenDevice again;
    EXPECT_NE(again.handle, INVALID_HANDLE_VALUE);
}

// While this program holds the camera, another program's open fails and
// says why.
TEST_F(LibraryOverLibusb, SecondProgramCannotOpenTheHeldCamera)
{
    OpenDevice held;
    ASSERT_NE(held.handle, INVALID_HANDLE_VALUE);

    const ChildResult other = RunThisProgram({{OPEN_ONCE_VARIABLE, "same-user"}});

    ASSERT_TRUE(other.exitedWithZero) << other.errors;
    EXPECT_EQ(other.output, "invalid\n");
    EXPECT_NE(other.errors.find("is in use by another program"), std::string::npos) << other.errors;
    EXPECT_EQ(UsbCheckDevice(held.handle), 0);
}

TEST_F(LibraryOverLibusb, ConfigurationDescriptorIsCopiedWholeOrNotAtAll)
{
    OpenDevice device;
    ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
    const std::vector<std::uint8_t> configuration = camera_->ConfigurationDescriptor(0);
    std::uint8_t buffer[256];
    std::memset(buffer, 0xAA, sizeof buffer);

    EXPECT_EQ(UsbGetConfigurationDescriptor(device.handle, buffer, sizeof buffer),
              static_cast<std::int32_t>(configuration.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + configuration.size()), configuration);
    EXPECT_EQ(std::count(buffer + configuration.size(), buffer + sizeof buffer, 0),
              static_cast<std::ptrdiff_t>(sizeof buffer - configuration.size()));

    // A buffer one byte short holds no cut chain.
    const auto shortSize = static_cast<std::uint32_t>(configuration.size() - 1);
    EXPECT_EQ(UsbGetConfigurationDescriptor(device.handle, buffer, shortSize), 0);
    EXPECT_EQ(std::count(buffer, buffer + shortSize, 0), static_cast<std::ptrdiff_t>(shortSize));
}

// Pipe n of interface 0 is the interface's endpoint descriptor n, whatever
// its kind; transfers go only the pipe's way.
TEST_F(LibraryOverLibusb, PipesFollowTheInterfaceEndpointOrder)
{
    OpenDevice device;
    ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
    PipeHandle out{UsbOpenPipe(device.handle, 0, 0)};
    PipeHandle in{UsbOpenPipe(device.handle, 0, 1)};
    PipeHandle interrupt{UsbOpenPipe(device.handle, 0, 2)};
    ASSERT_NE(out.handle, INVALID_HANDLE_VALUE);
    ASSERT_NE(in.handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(interrupt.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(UsbOpenPipe(device.handle, 0, 3), INVALID_HANDLE_VALUE);
    EXPECT_EQ(UsbOpenPipe(device.handle, 1, 0), INVALID_HANDLE_VALUE);

    // READ's request, then its reply, over the two bulk pipes.
    const std::vector<std::uint8_t> request = BigEndian({2, 481, 0});
    ASSERT_EQ(UsbControlRequest(device.handle, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x4F, 0, 12, 0, nullptr), 0);
    DWORD moved = 0;
    EXPECT_TRUE(WriteFile(out.handle, request.data(), 12, &moved, nullptr));
    EXPECT_EQ(moved, 12u);
    ASSERT_EQ(UsbControlRequest(device.handle, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x24, 9, 0, 0, nullptr), 0);
    std::uint8_t status[8] = {};
    ASSERT_EQ(UsbControlRequest(device.handle, USB_DIRECTION_DEVICE_TO_HOST, 0, 0x53, 0, 0, 8, status), 0);
    ASSERT_EQ(UsbControlRequest(device.handle, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x49, 0, 8, 0, nullptr), 0);
    std::uint8_t reply[8] = {};
    EXPECT_TRUE(ReadFile(in.handle, reply, sizeof reply, &moved, nullptr));
    EXPECT_EQ(moved, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + 8),
              BigEndian({481, static_cast<std::uint32_t>(camera_->Value(0))}));

    EXPECT_FALSE(ReadFile(out.handle, reply, sizeof reply, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WriteFile(in.handle, reply, sizeof reply, &moved, nullptr));
    EXPECT_EQ(moved, 0u);

    // The device handle's close ends what its pipes can do.
    UsbCloseDevice(device.handle);
    device.handle = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(WriteFile(out.handle, request.data(), 12, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

// The direction and the selector make the request type; the selector picks
// the recipient, as over the driver.
struct RequestTypeCase {
    std::int32_t direction;
    std::int32_t selector;
    std::uint8_t requestType;
};

void PrintTo(const RequestTypeCase& c, std::ostream* out)
{
    *out << "direction " << c.direction << " selector " << c.selector;
}

class ControlRequestType : public LibraryOverLibusb, public testing::WithParamInterface<RequestTypeCase> {};

TEST_P(ControlRequestType, ReachesTheCameraAsAVendorRequest)
{
    const RequestTypeCase& c = GetParam();
    OpenDevice device;
    ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
    device_->ClearWire();
    std::uint8_t status[8] = {};
    const bool in = c.direction == USB_DIRECTION_DEVICE_TO_HOST;

    EXPECT_EQ(UsbControlRequest(device.handle, c.direction, c.selector, in ? 0x53 : 0x24, 0x77, 0, in ? 8 : 0,
                                in ? status : nullptr),
              0);

    const std::vector<WireRecord> wire = device_->Wire();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].setup.bmRequestType, c.requestType);
    EXPECT_EQ(wire[0].setup.wLength, in ? 8 : 0);
}

INSTANTIATE_TEST_SUITE_P(DirectionAndSelector, ControlRequestType,
                         testing::Values(RequestTypeCase{0, 0, 0x40}, RequestTypeCase{1, 0, 0xC0},
                                         RequestTypeCase{0, 1, 0x41}, RequestTypeCase{1, 2, 0xC2},
                                         RequestTypeCase{0, 3, 0x43}),
                         [](const testing::TestParamInfo<RequestTypeCase>& info) {
                             return std::string(info.param.direction ? "In" : "Out") + "Selector" +
                                    std::to_string(info.param.selector);
                         });

TEST_F(LibraryOverLibusb, FailedControlRequestsReportFailure)
{
    OpenDevice device;
    ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
    device_->ClearWire();
    std::uint8_t status[8];
    std::memset(status, 0x5A, sizeof status);

    // Refused before the bus: an unknown selector or direction, or a data
    // stage without a buffer.
    EXPECT_NE(UsbControlRequest(device.handle, 0, 4, 0x24, 0, 0, 0, nullptr), 0);
    EXPECT_NE(UsbControlRequest(device.handle, 2, 0, 0x24, 0, 0, 0, nullptr), 0);
    EXPECT_NE(UsbControlRequest(device.handle, 1, 0, 0x53, 0, 0, 8, nullptr), 0);
    EXPECT_TRUE(device_->Wire().empty());

    // A camera that has gone: the status poll fails and leaves the buffer.
    camera_->SetPresent(false);
    EXPECT_NE(UsbControlRequest(device.handle, 1, 0, 0x53, 0, 0, 8, status), 0);
    EXPECT_EQ(std::count(status, status + 8, 0x5A), 8);
    EXPECT_NE(UsbCheckDevice(device.handle), 0);
}

TEST_F(LibraryOverLibusb, OperationsRefuseHandlesThatAreNotOpenDevices)
{
    OpenDevice device;
    ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
    PipeHandle pipe{UsbOpenPipe(device.handle, 0, 0)};
    std::uint8_t buffer[256];
    for (HANDLE handle : {INVALID_HANDLE_VALUE, pipe.handle}) {
        EXPECT_NE(UsbCheckDevice(handle), 0);
        EXPECT_EQ(UsbGetConfigurationDescriptor(handle, buffer, sizeof buffer), 0);
        EXPECT_NE(UsbControlRequest(handle, 0, 0, 0x24, 0, 0, 0, nullptr), 0);
        EXPECT_EQ(UsbOpenPipe(handle, 0, 0), INVALID_HANDLE_VALUE);
        EXPECT_NE(UsbCloseDevice(handle), 0);
    }
    EXPECT_EQ(UsbFinishOpen(device.handle), 0);
}

// The device node exists but this user may not open it: no handle, and a
// message that says why and what to do.
TEST_F(LibraryOverLibusb, DeviceWithoutPermissionIsReportedOnStandardError)
{
    const std::string node = bus_->NodeFile(CAMERA_DEVICE_NUMBER);
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    // What an unprivileged user needs of the testbed itself, unlike on a
    // real system: to enter it (umockdev's preload keeps its own sockets
    // there) and to reach the ioctl socket behind the node, which the
    // preload connects to whether or not the node's open succeeds.
    const std::string root = node.substr(0, node.find("/dev/bus/usb/"));
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    const std::string socket = root + "/ioctl" + node.substr(root.size());
    ASSERT_EQ(chmod(socket.c_str(), 0777), 0);

    const ChildResult child = RunThisProgram({{OPEN_ONCE_VARIABLE, "unprivileged"}});

    ASSERT_TRUE(child.exitedWithZero) << child.errors;
    EXPECT_EQ(child.output, "invalid\n");
    EXPECT_NE(child.errors.find("1209:0007"), std::string::npos) << child.errors;
    EXPECT_NE(child.errors.find("permission denied"), std::string::npos) << child.errors;
    EXPECT_NE(child.errors.find("install-udev-rule.sh 1209:0007"), std::string::npos) << child.errors;
}

}  // namespace
}  // namespace libusbtest
