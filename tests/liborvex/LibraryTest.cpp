// The seven operations over the driver, with the simulated camera behind it.
#include "LibraryFixture.h"

#include <cstring>
#include <thread>

namespace {

// The expected bytes come from the simulated camera itself, so the descriptor's length and
// contents are compared with their source and no size is fixed here.
TEST_F(LibraryFixture, OpensTheDeviceChecksItAndCopiesTheConfigurationDescriptorIntoAClearedBuffer)
{
    HANDLE device = UsbOpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(UsbCheckDevice(device), 0);

    std::vector<std::uint8_t> expected = camera->ConfigurationDescriptor(0);
    std::uint8_t buffer[256];
    // The 0xAA fill makes untouched bytes visible: zeros after the descriptor can only come from
    // the call clearing the whole buffer, not from its earlier contents.
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(UsbGetConfigurationDescriptor(device, buffer, sizeof buffer), static_cast<std::int32_t>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer));
    for (std::size_t i = expected.size(); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;

    // A buffer too small for the descriptor gets nothing and is left clear.
    std::memset(buffer, 0xAA, sizeof buffer);
    // One byte short is the tightest size that must fail. The return value 0 stands for failure
    // here, so the reason has to be taken from GetLastError.
    EXPECT_EQ(UsbGetConfigurationDescriptor(device, buffer, static_cast<std::uint32_t>(expected.size() - 1)), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << "as over libusb, not the driver's own refusal";
    EXPECT_EQ(buffer[0], 0);

    EXPECT_EQ(UsbFinishOpen(device), 0);
    EXPECT_EQ(UsbCloseDevice(device), 0);
}

TEST_F(LibraryFixture, TheDeviceHasOneHolderAtATime)
{
    HANDLE first = UsbOpenDevice();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(UsbOpenDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BUSY) << "as over libusb, not the driver's own refusal";
    // The first handle has to be closed before the next open, which shows that the refusal ended
    // with the holder and that the failed attempt in between did not keep the device busy.
    UsbCloseDevice(first);
    HANDLE second = UsbOpenDevice();
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    UsbCloseDevice(second);
}

TEST_F(LibraryFixture, PipesAreOpenedByInterfaceAndPositionOncePerPipe)
{
    HANDLE device = UsbOpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    struct Case {
        std::uint8_t interfaceIndex, pipeIndex;
        bool opens;
    };
    // Interface 0 has pipes 0 to 2, so index 3 is the first past the end, and interface 1 does not
    // exist. Both misses must report the same error.
    const Case cases[] = {{0, 0, true}, {0, 1, true}, {0, 2, true}, {0, 3, false}, {1, 0, false}};
    // The pipes stay open until the end of the test, because the repeated open of pipe 1 below has
    // to meet a handle that is still held.
    std::vector<HANDLE> open;
    for (const Case& c : cases) {
        HANDLE pipe = UsbOpenPipe(device, c.interfaceIndex, c.pipeIndex);
        EXPECT_EQ(pipe != INVALID_HANDLE_VALUE, c.opens) << int(c.interfaceIndex) << "/" << int(c.pipeIndex);
        if (!c.opens) {
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << int(c.interfaceIndex) << "/" << int(c.pipeIndex);
        }
        if (pipe != INVALID_HANDLE_VALUE) open.push_back(pipe);
    }
    EXPECT_EQ(UsbOpenPipe(device, 0, 1), INVALID_HANDLE_VALUE) << "a pipe has one handle at a time";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(UsbOpenPipe(reinterpret_cast<HANDLE>(0x4321), 0, 0), INVALID_HANDLE_VALUE);
    // Each pipe handle is closed by the caller; the fixture's handle count at teardown would show
    // one left over.
    for (HANDLE pipe : open) EXPECT_TRUE(CloseHandle(pipe));
    UsbCloseDevice(device);
}

// The exchange is spelled out here instead of going through SendAndStart and AnnounceReply, so
// that a failure points at the stage that broke.
TEST_F(LibraryFixture, ReadCommandRunsThroughTheDriverToTheCameraAndBack)
{
    simcamera::Values values = camera->GetValues();
    // The first and last of the 481 values are set, so a shift by one word shows at either end. A
    // negative number checks the sign, and 0x12345678 has four different bytes, which checks the
    // byte order.
    values[0] = -5;
    values[480] = 0x12345678;
    camera->SetValues(values);

    Connection c;
    ASSERT_TRUE(c.Open());
    // The first word counts the words after it: 2 here, 483 in a write of 484 words, 481 in the
    // reply of 482. Zero reads the same in either byte order and needs no Swap.
    std::uint32_t request[3] = {Swap(2), Swap(481), 0};
    DWORD moved = 0;
    EXPECT_EQ(c.Announce(simcamera::REQUEST_ANNOUNCE_OUT, sizeof request), 0);
    EXPECT_TRUE(WriteFile(c.out, request, sizeof request, &moved, nullptr));
    EXPECT_EQ(moved, sizeof request);
    EXPECT_EQ(UsbControlRequest(c.device, USB_DIRECTION_HOST_TO_DEVICE, 0, simcamera::REQUEST_START,
                                simcamera::COMMAND_READ, 0, 0, nullptr),
              0);
    std::uint8_t status[8] = {};
    EXPECT_EQ(UsbControlRequest(c.device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status),
              0);
    std::uint32_t replyWords = 0;
    // The length sits in the last four status bytes and is used without Swap, unlike the words on
    // the pipes. It leaves out the reply's leading count word, so 481 here means reading 482
    // words, or 1928 bytes.
    std::memcpy(&replyWords, status + 4, 4);
    ASSERT_EQ(replyWords, 481u);

    std::vector<std::uint32_t> reply(482);
    EXPECT_EQ(c.Announce(simcamera::REQUEST_ANNOUNCE_IN, 482 * 4), 0);
    EXPECT_TRUE(ReadFile(c.in, reply.data(), 482 * 4, &moved, nullptr));
    EXPECT_EQ(moved, 482u * 4);
    EXPECT_EQ(Swap(reply[0]), 481u);
    for (std::size_t i = 0; i < simcamera::VALUE_COUNT; ++i)
        ASSERT_EQ(static_cast<std::int32_t>(Swap(reply[i + 1])), values[i]) << "item " << i;
    c.Close();
}

TEST_F(LibraryFixture, AWriteOf1936BytesGoesToTheBusAsEightPiecesSentTogether)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    std::vector<std::uint32_t> request(484);
    request[0] = Swap(483);
    request[1] = Swap(481);
    // Word 2 stays zero and the values start at word 3, so 3 + 481 fills the 484 words exactly,
    // which is 1936 bytes.
    for (std::size_t i = 0; i < simcamera::VALUE_COUNT; ++i) request[3 + i] = Swap(static_cast<std::uint32_t>(i * 7));
    orvex::testing::StartRecordingTransfers();
    ASSERT_EQ(c.Announce(simcamera::REQUEST_ANNOUNCE_OUT, 1936), 0);
    DWORD moved = 0;
    EXPECT_TRUE(WriteFile(c.out, request.data(), 1936, &moved, nullptr));
    EXPECT_EQ(moved, 1936u);

    std::vector<orvex::testing::BusTransfer> transfers;
    // Control requests are left out, so that the count below covers the pieces of the write alone.
    for (const auto& transfer : orvex::testing::RecordedTransfers())
        if (!transfer.isControl) transfers.push_back(transfer);
    ASSERT_EQ(transfers.size(), 8u);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        EXPECT_EQ(transfers[i].endpointAddress, simcamera::ENDPOINT_BULK_OUT);
        // Seven pieces of 256 bytes make 1792, and the remaining 144 bring the sum to 1936.
        EXPECT_EQ(transfers[i].requestedLength, i < 7 ? 256u : 144u) << "piece " << i;
        EXPECT_TRUE(transfers[i].hasMdl) << "piece " << i << " was copied";
        // Every piece was sent down by the writer's own call, none by the
        // completion of the one before.
        EXPECT_EQ(transfers[i].submitter, std::this_thread::get_id()) << "piece " << i;
        EXPECT_TRUE(transfers[i].completed);
    }
    EXPECT_EQ(UsbControlRequest(c.device, USB_DIRECTION_HOST_TO_DEVICE, 0, simcamera::REQUEST_START,
                                simcamera::COMMAND_WRITE, 0, 0, nullptr),
              0);
    std::uint8_t status[8] = {};
    EXPECT_EQ(UsbControlRequest(c.device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status),
              0);
    c.Close();
    // Item 5 was sent as 5 * 7, so 35 shows that the pieces arrived in order and that the camera
    // carried out the write.
    EXPECT_EQ(camera->Value(5), 35);
}

TEST_F(LibraryFixture, ControlRequestsTellFailureApart)
{
    HANDLE device = UsbOpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::uint8_t status[8];
    // Each refused call differs from the valid status request further down in one argument, so its
    // failure can be laid to that argument alone.
    EXPECT_NE(UsbControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 7, simcamera::REQUEST_STATUS, 0, 0, 8, status), 0)
        << "no such recipient";
    EXPECT_NE(UsbControlRequest(device, 2, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status), 0) << "no such direction";
    EXPECT_NE(UsbControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, nullptr),
              0);
    // The error code is the return value itself, and for an unknown handle the exact code matters,
    // not just that it is nonzero.
    EXPECT_EQ(UsbControlRequest(reinterpret_cast<HANDLE>(0x4321), USB_DIRECTION_DEVICE_TO_HOST, 0,
                                simcamera::REQUEST_STATUS, 0, 0, 8, status),
              static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
    // The same request with every argument valid succeeds, which also shows that the refusals
    // before it left the device usable.
    EXPECT_EQ(UsbControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status),
              0);
    // Asked for more than the camera's 8 status bytes: the short data stage
    // fails the request and the buffer keeps what it held.
    std::uint8_t longer[16];
    std::memset(longer, 0xC3, sizeof longer);
    EXPECT_NE(UsbControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, sizeof longer,
                                longer),
              0);
    for (std::uint8_t byte : longer) ASSERT_EQ(byte, 0xC3);
    UsbCloseDevice(device);
}

TEST_F(LibraryFixture, AnUnpluggedCameraFailsEveryCallUntilPluggedInAgain)
{
    Connection c;
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(orvex::embedded::UnplugCamera());

    // The camera's going is told as over libusb, not as the driver refuses.
    EXPECT_EQ(UsbCheckDevice(c.device), static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
    std::uint8_t status[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(UsbControlRequest(c.device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status),
              static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
    std::uint8_t descriptor[256];
    // This call returns a length, so 0 marks the failure and the reason is in GetLastError,
    // whereas the two calls above return the error code directly.
    EXPECT_EQ(UsbGetConfigurationDescriptor(c.device, descriptor, sizeof descriptor), 0);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // Pipe 2 is the one Connection leaves unopened, so the refusal cannot come from the rule of
    // one handle per pipe.
    EXPECT_EQ(UsbOpenPipe(c.device, 0, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(status[0], 1) << "a failed request leaves the caller's buffer as it was";
    std::uint32_t words[4] = {};
    // Starting from 99 shows that the failed read itself sets the count to zero.
    DWORD moved = 99;
    EXPECT_FALSE(ReadFile(c.in, words, sizeof words, &moved, nullptr));
    EXPECT_EQ(moved, 0u);
    // The device goes once its last handle has closed.
    c.Close();
    EXPECT_EQ(UsbOpenDevice(), INVALID_HANDLE_VALUE);

    ASSERT_TRUE(orvex::embedded::PlugCamera());
    // The connection can be used again because Close reset its handles. Open overwrites them
    // without closing, so calling it on an open connection would leak them.
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(UsbCheckDevice(c.device), 0);
    c.Close();
}

}  // namespace
