// Vendor, class and status requests reaching the device with the right
// setup packet and data stage.
#include "BusTestSupport.h"

namespace usbtest {
namespace {

using ControlRequestTest = BusTest;

// The bus builds bmRequestType from three parts: direction in bit 7 from the transfer flags, type
// in bits 5 and 6 and recipient in bits 0 to 4 from the URB function. The other setup fields must
// pass through unchanged, and wLength must equal the buffer length.
TEST_F(ControlRequestTest, VendorAndClassRequestsComposeTheSetupPacket)
{
    struct Case {
        USHORT function;
        ULONG flags;
        UCHAR reservedBits;
        UCHAR bmRequestType;
    };
    // A vendor IN request to an interface gives 0x80 + 0x40 + 0x01 = 0xC1. Reserved bits count
    // only within the low five: 0x04 makes 0x40 into 0x44, 0xC0 has none of them and leaves 0x40,
    // and 0x1F on a class IN request gives 0x80 + 0x20 + 0x1F = 0xBF.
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
    // Four bytes, as many as each case asks for, so no IN data stage is short.
    model.SetControlInData({1, 2, 3, 4});
    for (const Case& c : cases) {
        // Differs from the device's answer in each position, so an IN case shows that the buffer
        // was overwritten, and an OUT case that these very bytes went out.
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

// A short IN data stage: an EHCI controller completes it successfully
// whether or not USBD_SHORT_TRANSFER_OK was set; OHCI and UHCI report the
// underrun unless it was (Microsoft, "_URB_CONTROL_TRANSFER structure",
// Remarks on USBD_SHORT_TRANSFER_OK). TransferBufferLength holds the bytes
// that came either way.
TEST_F(ControlRequestTest, AShortDataStageFailsOnlyOnOlderControllersWithoutShortTransferOk)
{
    // Two bytes against the eight requested below, so the data stage is short in each case.
    model.SetControlInData({0xAA, 0xBB});
    struct Case {
        usbbus::HostController controller;
        ULONG flags;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    constexpr ULONG IN = USBD_TRANSFER_DIRECTION_IN;
    constexpr ULONG SHORT_OK = USBD_SHORT_TRANSFER_OK;
    const Case cases[] = {
        {usbbus::HostController::Ehci, IN | SHORT_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {usbbus::HostController::Ehci, IN, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {usbbus::HostController::Ohci, IN | SHORT_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {usbbus::HostController::Ohci, IN, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN},
        {usbbus::HostController::Uhci, IN, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN},
    };
    for (const Case& c : cases) {
        // Set before each request, because the same bus and device serve all the cases and the
        // controller type decides how the underrun is reported.
        bus.SetHostController(c.controller);
        UCHAR data[8] = {};
        URB urb = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, c.flags, 0, 0x53, 0, 0, data, sizeof(data));
        const std::string what =
            "controller " + std::to_string(int(c.controller)) + ", flags " + std::to_string(c.flags);
        EXPECT_EQ(SubmitAndWait(pdo, urb), c.status) << what;
        EXPECT_EQ(urb.UrbHeader.Status, c.usbdStatus) << what;
        // Checked in the failing cases as well: an underrun still delivers its 2 bytes and reports
        // them, so a caller can use the count even when the status is an error.
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u) << what;
        EXPECT_EQ(data[1], 0xBB) << what;
    }
}

// A low- or full-speed device's control transfer carries at most 4 KB
// (Microsoft, "USB control transfer": the maximum transfer size of the
// default endpoint); the bus refuses a longer one before it reaches the wire.
TEST_F(ControlRequestTest, AControlTransferOverFourKilobytesToAFullSpeedDeviceIsRefused)
{
    // More than either length asked for, so the 4096-byte read is filled completely and no short
    // data stage mixes into the result.
    model.SetControlInData(std::vector<std::uint8_t>(5000, 0x11));
    // The two sides of the limit: 4096 still goes through, 4097 is one byte too many.
    for (ULONG length : {4096u, 4097u}) {
        std::vector<UCHAR> data(length);
        URB urb =
            VendorRequest(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, 0x53, 0, 0, data.data(), length);
        // The model keeps its calls from earlier requests, so the test compares counts: one more
        // for the accepted length, none for the refused one.
        const std::size_t callsBefore = model.ControlCalls().size();
        const NTSTATUS status = SubmitAndWait(pdo, urb);
        if (length <= 4096) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(model.ControlCalls().size(), callsBefore + 1);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
            EXPECT_EQ(model.ControlCalls().size(), callsBefore) << "the device saw the refused request";
        }
    }
}

// A null buffer is valid when the length is 0. With a length of 4 the same null buffer is refused,
// as the test of refused URBs below shows.
TEST_F(ControlRequestTest, ARequestWithoutDataStageSendsWLengthZero)
{
    URB urb = VendorRequest(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x24, 9, 0, nullptr, 0);
    EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);
    const ControlCall call = model.ControlCalls().back();
    EXPECT_EQ(call.setup.wLength, 0);
    EXPECT_EQ(call.setup.wValue, 9);
    EXPECT_TRUE(call.data.empty());
}

// The function alone decides the recipient in the low bits of bmRequestType, with the IN direction
// as 0x80. The index 0x82 is the same for all four, which shows that it is passed on as it is and
// does not affect the recipient.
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
        // Starts as all ones, so the zero expected below can only come from the two bytes that the
        // device returned.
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

// These requests fail in the bus driver's own checks, so they must complete before IoCallDriver
// returns and leave no control call at the device.
TEST_F(ControlRequestTest, UrbsTheBusCannotCarryAreRefusedAtOnce)
{
    UCHAR data[4] = {};
    struct Case {
        const char* name;
        URB urb;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    // Not const, because the bus writes its status into each URB and the third one is changed
    // below.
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
    // The builder has set the full length for this request, so it is cut down here to the bare
    // header. The index goes by the case's position in the table: moving "header shorter than the
    // request" means changing it too.
    cases[2].urb.UrbHeader.Length = sizeof(struct _URB_HEADER);
    const std::size_t callsBefore = model.ControlCalls().size();
    for (Case& c : cases) {
        // Uses PendingRequest directly, not SubmitAndWait, since only the object gives access to
        // what IoCallDriver returned. STATUS_PENDING there would mean that the bus had queued the
        // request.
        PendingRequest request(pdo, &c.urb);
        EXPECT_EQ(request.Returned(), c.status) << c.name;  // completed inside IoCallDriver
        EXPECT_EQ(request.Wait(), c.status) << c.name;
        EXPECT_EQ(c.urb.UrbHeader.Status, c.usbdStatus) << c.name;
    }
    // Taken once after the loop: a single refused URB that reached the device would raise the
    // count.
    EXPECT_EQ(model.ControlCalls().size(), callsBefore);
}

}  // namespace
}  // namespace usbtest
