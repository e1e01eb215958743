// The editor's USB link (OpenCamera, ExchangeCommand, the READ and WRITE
// frames) through liborvex's libusb path, a real libusb, and the usbdevfs
// interface umockdev emulates, to the simulated camera.
#include "CameraCommandRun.h"
#include "ChildProcess.h"
#include "DriverReference.h"
#include "LibusbFixture.h"
#include "TestModels.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace libusbtest {
namespace {

class LinkOverLibusb : public LibusbFixture {};

std::vector<std::uint32_t> ValueWords(const std::vector<std::uint32_t>& head, const CameraValues& values)
{
    std::vector<std::uint32_t> words = head;
    for (std::int32_t value : values) words.push_back(static_cast<std::uint32_t>(value));
    return words;
}

CameraValues ToArray(const simcamera::Values& values)
{
    CameraValues array{};
    std::copy(values.begin(), values.end(), array.begin());
    return array;
}

TEST_F(LinkOverLibusb, ReadBringsTheCameraValuesOverTheCameraProtocol)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    auto device = Plug(camera);

    const CommandRun read = RunRead();

    EXPECT_EQ(read.message, "");
    EXPECT_EQ(read.values, ToArray(camera->GetValues()));
    // After the open's standard requests, exactly the exchange: announce 12
    // bytes, send them, start $9, one poll, announce and read 1928 bytes.
    std::vector<WireRecord> wire = device->Wire();
    const auto exchange = std::find_if(wire.begin(), wire.end(), [](const WireRecord& record) {
        return record.kind == WireRecord::Kind::Control && (record.setup.bmRequestType & 0x60) == 0x40;
    });
    const std::vector<WireRecord> expected = {
        VendorOut(0x4F, 0, 12),   Bulk(0x01, BigEndian({2, 481, 0})),
        VendorOut(0x24, 9, 0),    VendorIn(0x53, Status(0, 0, 481)),
        VendorOut(0x49, 0, 1928), Bulk(0x82, BigEndian(ValueWords({481}, ToArray(camera->GetValues())))),
    };
    EXPECT_EQ(std::vector<WireRecord>(exchange, wire.end()), expected);
}

TEST_F(LinkOverLibusb, WriteStoresTheValuesInTheCamera)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    auto device = Plug(camera);
    CameraValues values = ToArray(camera->GetValues());
    values[0] = -1;
    values[300] = 0x7FFFFFFF;
    device->ClearWire();

    const CommandRun write = RunWrite(values);

    EXPECT_EQ(write.message, "");
    EXPECT_EQ(ToArray(camera->GetValues()), values);
    std::vector<WireRecord> wire = device->Wire();
    ASSERT_GE(wire.size(), 6u);
    const std::vector<WireRecord> expected = {
        VendorOut(0x4F, 0, 1936), Bulk(0x01, BigEndian(ValueWords({483, 481, 0}, values))),
        VendorOut(0x24, 8, 0),    VendorIn(0x53, Status(0, 0, 1)),
        VendorOut(0x49, 0, 8),    Bulk(0x82, BigEndian({1, 0})),
    };
    EXPECT_EQ(std::vector<WireRecord>(wire.end() - 6, wire.end()), expected);
}

// The same commands through the driver with the embedded camera, in a
// process of its own (the library picks its path once per process): the
// camera must see the same requests and answer the same way.
TEST_F(LinkOverLibusb, CameraSeesTheSameCommandsAsThroughTheDriver)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    Plug(camera);
    const std::string overLibusb = ReadThenWrite(*camera);

    const ChildResult overDriver = RunThisProgram(
        {{DRIVER_REFERENCE_VARIABLE, "1"}, {"ORVEX_CAMERA", ""}, {"UMOCKDEV_DIR", ""}, {"LD_PRELOAD", ""}});
    ASSERT_TRUE(overDriver.exitedWithZero) << overDriver.errors;

    EXPECT_EQ(overLibusb, overDriver.output);
    EXPECT_NE(overLibusb.find("read: open 0, result 0, reply words 482, received 482, message ''"), std::string::npos)
        << overLibusb;
}

TEST_F(LinkOverLibusb, CameraNamedButAbsentCannotBeOpened)
{
    Plug(std::make_shared<OtherProductCamera>());

    testing::internal::CaptureStderr();
    const CommandRun read = RunRead();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read.openResult, OPEN_CAMERA_NO_DEVICE);
    EXPECT_EQ(read.message, "Error: Can't open USB !");
    EXPECT_NE(errors.find("1209:0007 is not connected"), std::string::npos) << errors;
}

TEST_F(LinkOverLibusb, CameraWithoutBulkPairIsRefused)
{
    auto device = Plug(std::make_shared<CameraWithoutBulkOut>());

    const CommandRun read = RunRead();

    EXPECT_EQ(read.openResult, OPEN_CAMERA_NO_BULK_PAIR);
    EXPECT_EQ(read.message, "Error: Can't open USB !");
    // It was opened and claimed, then let go again.
    const std::vector<std::string> ioctls = device->IoctlLog();
    EXPECT_NE(std::count(ioctls.begin(), ioctls.end(), "RELEASEINTERFACE"), 0);
}

// The camera goes while the editor polls its status: the failed status
// request ends the exchange at once, the editor reports the read, and the
// next command finds no camera.
TEST_F(LinkOverLibusb, CameraVanishingWhileBusyEndsTheCommand)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    camera->SetBusyPolls(10);
    camera->VanishAfterPolls(2);
    auto device = Plug(camera);

    const CommandRun read = RunRead();

    EXPECT_EQ(read.exchangeResult, POLL_NO_STATUS);
    EXPECT_EQ(read.message, "Error: ADJ read");
    EXPECT_EQ(camera->StatusPollCount(), 2u);
    ExpectNothingOpen();

    bus_->Unplug(device);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunRead().message, "Error: Can't open USB !");
    testing::internal::GetCapturedStderr();
}

// Unplugged while the host waits for the reply on bulk-in: the waiting
// transfer fails at once rather than at its time-out.
TEST_F(LinkOverLibusb, CameraUnpluggedDuringTheReplyEndsTheCommand)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    camera->SetDeliveredWordLimit(0);
    auto device = Plug(camera);

    const auto started = std::chrono::steady_clock::now();
    auto command = std::async(std::launch::async, [] { return RunRead(); });
    ASSERT_TRUE(waits::SpinUntil("the read waiting for the reply on bulk-in",
                                 [&] { return device->UrbsWaitingForData() > 0; }));
    bus_->Unplug(device);
    const CommandRun read = command.get();

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(read.replyWords, 482);
    EXPECT_EQ(read.receivedWords, 0);
    EXPECT_EQ(read.message, "Error: ADJ read");
}

// A camera that stays connected but never sends its reply: the read gives
// up after the transfer time-out and the command ends with its error.
TEST_F(LinkOverLibusb, ReplyThatNeverComesEndsAfterTheTimeOut)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    camera->SetDeliveredWordLimit(0);
    Plug(camera);

    const auto started = std::chrono::steady_clock::now();
    const CommandRun read = RunRead();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(read.message, "Error: ADJ read");
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace libusbtest
