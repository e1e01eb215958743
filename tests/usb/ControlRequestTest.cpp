// Vendor, class and status requests reaching the device with the right
// setup packet and data stage.
#include "BusTestSupport.h"

namespace usbtest {
namespace {

using ControlRequestTest = BusTest;

TEST_F(ControlRequestTest, VendorAndClassRequestsComposeTheSetupPacket)
{
    struct Case {
        USHORT function;
        ULONG flags;
        UCHAR reservedBits;
        UCHAR bmRequestType;
    };
    const Case cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, 0xC0},
        {URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x40},
        {URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, 0xC1},
        {URB_FUNCTION_VENDOR_ENDPOINT, 0, 0, 0x42},
        {URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0xC3},
        {URB_FUNCTION_CLASS_DEVICE, 0, 0, 0x20},
        {URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0, 0xA1},
        {URB_FUNCTION_CLASS_ENDPOINT, 0, 0, 0x22},
        {URB_FUNCTION_CLASS_OTHER, USBD_TRANSFER_DIRECTION_IN, 0, 0xA3},
        // Reserved bits add to the recipient only: they never turn the
        // direction or the type around.
        {URB_FUNCTION_VENDOR_DEVICE, 0, 0x04, 0x44},
        {URB_FUNCTION_VENDOR_DEVICE, 0, 0xC0, 0x40},
        {URB_FUNCTION_CLASS_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0x1F, 0xBF},
    };
    model.SetControlInData({1, 2, 3, 4});
    for (const Case& c : cases) {
        UCHAR data[4] = {9, 8, 7, 6};
        URB urb = VendorRequest(c.function, c.flags, c.reservedBits, 0x4F, 0x1234, 0x5678, data, sizeof(data));
        EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS) << "function " << c.function;
        const ControlCall call = model.ControlCalls().back();
        EXPECT_EQ(call.setup.bmRequestType, c.bmRequestType) << "function " << c.function;
        EXPECT_EQ(call.setup.bRequest, 0x4F);
        EXPECT_EQ(call.setup.wValue, 0x1234);
        EXPECT_EQ(call.setup.wIndex, 0x5678);
        EXPECT_EQ(call.setup.wLength, 4);
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 4u);
        if (c.flags & USBD_TRANSFER_DIRECTION_IN) {
            EXPECT_EQ(data[0], 1);
            EXPECT_EQ(data[3], 4);
        } else {
            EXPECT_EQ(call.data, (std::vector<std::uint8_t>{9, 8, 7, 6}));
        }
    }
}

TEST_F(ControlRequestTest, AShortDataStageFailsUnlessShortTransfersAreAllowed)
{
    model.SetControlInData({0xAA, 0xBB});
    struct Case {
        ULONG flags;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN},
    };
    for (const Case& c : cases) {
        UCHAR data[8] = {};
        URB urb = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, c.flags, 0, 0x53, 0, 0, data, sizeof(data));
        EXPECT_EQ(SubmitAndWait(pdo, urb), c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbdStatus);
        // The bytes that did move are reported either way.
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u);
        EXPECT_EQ(data[1], 0xBB);
    }
}

TEST_F(ControlRequestTest, ARequestWithoutDataStageSendsWLengthZero)
{
    URB urb = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x24, 9, 0, nullptr, 0);
    EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);
    const ControlCall call = model.ControlCalls().back();
    EXPECT_EQ(call.setup.wLength, 0);
    EXPECT_EQ(call.setup.wValue, 9);
    EXPECT_TRUE(call.data.empty());
}

TEST_F(ControlRequestTest, GetStatusGoesToTheRecipientOfItsFunction)
{
    struct Case {
        USHORT function;
        UCHAR bmRequestType;
    };
    const Case cases[] = {
        {URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0x80},
        {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, 0x81},
        {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x82},
        {URB_FUNCTION_GET_STATUS_FROM_OTHER, 0x83},
    };
    for (const Case& c : cases) {
        USHORT status = 0xFFFF;
        URB urb{};
        UsbBuildGetStatusRequest(&urb, c.function, 0x82, &status, nullptr, nullptr);
        EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(urb.UrbControlGetStatusRequest.TransferBufferLength, 2u);
        const ControlCall call = model.ControlCalls().back();
        EXPECT_EQ(call.setup.bmRequestType, c.bmRequestType) << "function " << c.function;
        EXPECT_EQ(call.setup.bRequest, usb::REQUEST_GET_STATUS);
        EXPECT_EQ(call.setup.wIndex, 0x82);
        EXPECT_EQ(call.setup.wLength, 2);
    }
}

TEST_F(ControlRequestTest, UrbsTheBusCannotCarryAreRefusedAtOnce)
{
    UCHAR data[4] = {};
    struct Case {
        const char* name;
        URB urb;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    Case cases[] = {
        {"unknown function", PipeRequest(0x0003, nullptr), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
        {"data stage without a buffer", VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0, nullptr, 4),
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"header shorter than the request", VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0, data, 4),
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"transfer on no pipe", TransferRequest(reinterpret_cast<USBD_PIPE_HANDLE>(0x1230), data, 4, 0),
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"abort of no pipe", PipeRequest(URB_FUNCTION_ABORT_PIPE, nullptr), STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    cases[2].urb.UrbHeader.Length = sizeof(struct _URB_HEADER);
    const std::size_t callsBefore = model.ControlCalls().size();
    for (Case& c : cases) {
        PendingRequest request(pdo, &c.urb);
        EXPECT_EQ(request.Returned(), c.status) << c.name; // completed inside IoCallDriver
        EXPECT_EQ(request.Wait(), c.status) << c.name;
        EXPECT_EQ(c.urb.UrbHeader.Status, c.usbdStatus) << c.name;
    }
    EXPECT_EQ(model.ControlCalls().size(), callsBefore);
}

} // namespace
} // namespace usbtest
