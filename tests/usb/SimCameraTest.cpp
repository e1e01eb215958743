// The simulated camera on the bus: one READ command carried by raw URBs,
// its reply read by a transfer queued before the camera has anything, which
// the camera's data-ready notice (raised inside a control request the bus
// thread is carrying out) sets moving.
#include "BusTestSupport.h"

#include <simcamera/SimCamera.h>

namespace usbtest {
namespace {

// Splits the value over the two 16-bit setup fields, high half first: 12 becomes 0 and 12, while a
// command shifted left by 16 lands in the first field and leaves the second 0.
URB VendorOut(UCHAR request, std::uint32_t value)
{
    return VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, request, static_cast<USHORT>(value >> 16),
                         static_cast<USHORT>(value & 0xFFFF), nullptr, 0);
}

// The caller must supply at least four bytes; 00 00 01 E1 gives 256 + 225 = 481.
std::uint32_t BigEndian(const UCHAR* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

TEST(SimCameraOnTheBus, AReadCommandRunsOverRawUrbs)
{
    simcamera::SimCamera camera;
    // Declared after the camera it will refer to, so it is destroyed first.
    usbbus::UsbBus bus;
    PDEVICE_OBJECT pdo = bus.Plug(camera);
    std::vector<std::uint8_t> configuration = camera.ConfigurationDescriptor(0);
    std::map<UCHAR, USBD_PIPE_HANDLE> pipes = ConfigureDevice(pdo, configuration, 4096);
    // Checked before pipes[] is used, since indexing a map with a missing key would insert a null
    // handle.
    ASSERT_TRUE(pipes.count(simcamera::ENDPOINT_BULK_OUT) && pipes.count(simcamera::ENDPOINT_BULK_IN));

    URB announce = VendorOut(simcamera::REQUEST_ANNOUNCE_OUT, 12);
    ASSERT_EQ(SubmitAndWait(pdo, announce), STATUS_SUCCESS);
    // Three big-endian words: 2, 481 (0x1E1) and 0. Their 12 bytes match the length announced just
    // before.
    UCHAR request[12] = {0, 0, 0, 2, 0, 0, 0x01, 0xE1, 0, 0, 0, 0};
    URB write = TransferRequest(pipes[simcamera::ENDPOINT_BULK_OUT], request, sizeof(request), USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(SubmitAndWait(pdo, write), STATUS_SUCCESS);
    URB start = VendorOut(simcamera::REQUEST_START, std::uint32_t{simcamera::COMMAND_READ} << 16);
    ASSERT_EQ(SubmitAndWait(pdo, start), STATUS_SUCCESS);

    UCHAR status[8] = {};
    URB poll = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, simcamera::REQUEST_STATUS, 0, 0,
                             status, sizeof(status));
    ASSERT_EQ(SubmitAndWait(pdo, poll), STATUS_SUCCESS);
    // This field is little-endian, unlike the reply: 0xE1 | (0x01 << 8) is 481.
    EXPECT_EQ(status[4] | (status[5] << 8), 481);

    // One leading count word and 481 values of four bytes each, 1928 bytes in all.
    constexpr ULONG REPLY_BYTES = 482 * 4;
    std::vector<UCHAR> reply(REPLY_BYTES);
    URB read = TransferRequest(pipes[simcamera::ENDPOINT_BULK_IN], reply.data(), REPLY_BYTES,
                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    PendingRequest reading(pdo, &read);
    // The read must be queued before the announcement, or it would not be the data-ready notice
    // that sets it moving.
    ASSERT_TRUE(bus.WaitForQueuedTransfers(pdo, simcamera::ENDPOINT_BULK_IN, 1));

    URB announceIn = VendorOut(simcamera::REQUEST_ANNOUNCE_IN, REPLY_BYTES);
    ASSERT_EQ(SubmitAndWait(pdo, announceIn), STATUS_SUCCESS);
    ASSERT_EQ(reading.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, REPLY_BYTES);
    EXPECT_EQ(BigEndian(reply.data()), 481u);
    // Item 0 sits at offset 4, behind the count word.
    const simcamera::Values values = camera.GetValues();
    for (std::size_t item = 0; item < values.size(); ++item)
        ASSERT_EQ(static_cast<std::int32_t>(BigEndian(reply.data() + 4 * (item + 1))), values[item]) << item;
    EXPECT_EQ(camera.LastCommand(), simcamera::COMMAND_READ);
}

}  // namespace
}  // namespace usbtest
