// Descriptor reads and configuration through the PDO.
#include "BusTestSupport.h"

#include <cstring>

namespace usbtest {
namespace {

using ConfigurationTest = BusTest;

// Each case reads one descriptor and compares the URB's TransferBufferLength afterwards with what
// came back, not with the buffer size that was passed in. The expected count is the smaller of
// buffer and descriptor: a 9-byte buffer gets 9 bytes of the configuration, a 521-byte one gets
// the whole descriptor and no more. A stalled read must report 0.
TEST_F(ConfigurationTest, DescriptorReadsReturnTheLengthThatCameBack)
{
    struct Case {
        UCHAR type, index;
        USHORT language;
        ULONG bufferLength;
        NTSTATUS status;
        ULONG returned;
    };
    const ULONG total = static_cast<ULONG>(configuration.size());
    // The string case expects 6 bytes: a 2-byte header and two UTF-16 characters of 2 bytes each.
    const Case cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, STATUS_SUCCESS, 18},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 521, STATUS_SUCCESS, total},  // buffer larger than the descriptor
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, STATUS_SUCCESS, 9},  // only the header
        {USB_STRING_DESCRIPTOR_TYPE, 1, 0x0409, 64, STATUS_SUCCESS, 6},
        {USB_STRING_DESCRIPTOR_TYPE, 1, 0x0407, 64, STATUS_UNSUCCESSFUL, 0},  // no such language: stall
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, 64, STATUS_UNSUCCESSFUL, 0},  // no second configuration
    };
    for (const Case& c : cases) {
        // The fill value differs from zero, so bytes that were never written do not pass for
        // descriptor data in the comparison below.
        std::vector<UCHAR> buffer(c.bufferLength, 0xEE);
        URB urb = DescriptorRequest(c.type, c.index, c.language, buffer.data(), c.bufferLength);
        EXPECT_EQ(SubmitAndWait(pdo, urb), c.status) << "type " << int(c.type) << " index " << int(c.index);
        EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, c.returned);
        // The IRP status and the URB status are separate results: a stall shows as
        // STATUS_UNSUCCESSFUL on the IRP and as USBD_STATUS_STALL_PID in the URB header.
        EXPECT_EQ(urb.UrbHeader.Status, c.status == STATUS_SUCCESS ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID);
        if (c.type == USB_CONFIGURATION_DESCRIPTOR_TYPE && c.status == STATUS_SUCCESS) {
            EXPECT_EQ(0, std::memcmp(buffer.data(), configuration.data(), c.returned));
        }
    }
    // The setup packet the device saw for the string request.
    bool sawString = false;
    // In GET_DESCRIPTOR, wValue holds the type in its high byte and the index in its low byte, so
    // string 1 gives 0x0301, and wIndex carries the language. The language tells this request from
    // the 0x0407 one, which has the same wValue.
    for (const ControlCall& call : model.ControlCalls()) {
        if (call.setup.bRequest == usb::REQUEST_GET_DESCRIPTOR && call.setup.wValue == 0x0301 &&
            call.setup.wIndex == 0x0409) {
            sawString = true;
            EXPECT_EQ(call.setup.bmRequestType, 0x80);
            EXPECT_EQ(call.setup.wLength, 64);
        }
    }
    // Without this, the checks in the loop would pass unnoticed if no call matched.
    EXPECT_TRUE(sawString);
}

// Passes a null buffer address and an MDL instead, so the data can only arrive through the MDL.
// The MDL describes 18 bytes, the length of a device descriptor, at the start of a 32-byte buffer.
TEST_F(ConfigurationTest, ADescriptorReadIntoAnMdlFillsTheDescribedBuffer)
{
    std::vector<UCHAR> buffer(32, 0);
    PMDL mdl = IoAllocateMdl(buffer.data(), 18, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // IoAllocateMdl only sets up the header for the address range; this call fills in the pages
    // behind it, and the MDL cannot be used for a transfer before that.
    MmBuildMdlForNonPagedPool(mdl);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 nullptr, mdl, 18, nullptr);
    EXPECT_EQ(SubmitAndWait(pdo, urb), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 18);
    EXPECT_EQ(buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
    IoFreeMdl(mdl);
}

// Checks what the bus writes back into the interface block: pipe addresses, types, packet sizes,
// intervals, handles and the transfer size granted. The limit is set before the request is sent,
// so that it applies when the pipes are opened.
TEST_F(ConfigurationTest, SelectConfigurationFillsPipesAndConfiguresTheDevice)
{
    bus.SetMaximumTransferSizeLimit(pdo, 4096);
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, -1, -1, -1, -1), nullptr}, {}};
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
    ASSERT_NE(urb, nullptr);
    // Points into the URB, so it is valid only after the create call and until ExFreePool at the
    // end.
    PUSBD_INTERFACE_INFORMATION information = list[0].Interface;
    information->Pipes[0].MaximumTransferSize = 256;
    information->Pipes[1].MaximumTransferSize = 64 * 1024;  // above the host's limit
    information->Pipes[2].MaximumTransferSize = 256;

    ASSERT_EQ(SubmitAndWait(pdo, *urb), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_NE(information->InterfaceHandle, nullptr);
    EXPECT_EQ(information->Class, 0xFF);
    ASSERT_EQ(information->NumberOfPipes, 3u);

    struct Expected {
        UCHAR address;
        USBD_PIPE_TYPE type;
        USHORT maxPacket;
        UCHAR interval;
        ULONG maximumTransferSize;
    };
    // Pipe 1 asked for 65536 bytes and gets the host's limit of 4096; the other two asked for 256,
    // which is under the limit and comes back unchanged.
    const Expected expected[] = {
        {0x01, UsbdPipeTypeBulk, 64, 0, 256},
        {0x82, UsbdPipeTypeBulk, 64, 0, 4096},
        {0x83, UsbdPipeTypeInterrupt, 8, 10, 256},
    };
    for (ULONG pipe = 0; pipe < 3; ++pipe) {
        const USBD_PIPE_INFORMATION& got = information->Pipes[pipe];
        EXPECT_EQ(got.EndpointAddress, expected[pipe].address);
        EXPECT_EQ(got.PipeType, expected[pipe].type);
        EXPECT_EQ(got.MaximumPacketSize, expected[pipe].maxPacket);
        EXPECT_EQ(got.Interval, expected[pipe].interval);
        EXPECT_EQ(got.MaximumTransferSize, expected[pipe].maximumTransferSize);
        EXPECT_NE(got.PipeHandle, nullptr);
        // Compares each handle with those of the earlier pipes, which covers every pair once: pipe
        // 2 is checked against 0 and 1, pipe 1 against 0.
        for (ULONG other = 0; other < pipe; ++other) EXPECT_NE(got.PipeHandle, information->Pipes[other].PipeHandle);
    }
    EXPECT_EQ(bus.ConfigurationValue(pdo), 1);

    // The history keeps what the request asked for.
    const std::vector<usbbus::UrbRecord> history = bus.UrbHistory(pdo);
    ASSERT_FALSE(history.empty());
    EXPECT_TRUE(history.back().Configure);
    // The record shows 65536 for pipe 1 although the block now holds 4096, so a test can tell the
    // driver's request from the bus's answer.
    EXPECT_EQ(history.back().MaximumTransferSizes, (std::vector<ULONG>{256, 64 * 1024, 256}));
    ExFreePool(urb);
}

// A null descriptor in the select request means unconfigure. The device sees SET_CONFIGURATION
// with value 0, and handles from before it stop working.
TEST_F(ConfigurationTest, UnconfigureClosesThePipesAndANewConfigurationGivesNewHandles)
{
    std::map<UCHAR, USBD_PIPE_HANDLE> first = Configure();

    URB unconfigure{};
    UsbBuildSelectConfigurationRequest(&unconfigure, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    ASSERT_EQ(SubmitAndWait(pdo, unconfigure), STATUS_SUCCESS);
    EXPECT_EQ(bus.ConfigurationValue(pdo), 0);
    const std::vector<ControlCall> calls = model.ControlCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().setup.bRequest, usb::REQUEST_SET_CONFIGURATION);
    EXPECT_EQ(calls.back().setup.wValue, 0);

    UCHAR byte = 0;
    // The handle was valid until the unconfigure request, so the refusal shows that the bus no
    // longer knows it.
    URB stale = TransferRequest(first[0x01], &byte, 1, 0);
    EXPECT_EQ(SubmitAndWait(pdo, stale), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    std::map<UCHAR, USBD_PIPE_HANDLE> second = Configure();
    // If the bus gave the same value again, a driver that kept an old handle would reach the new
    // pipe and its mistake would go unseen.
    EXPECT_NE(second[0x01], first[0x01]);
    URB fresh = TransferRequest(second[0x01], &byte, 1, 0);
    EXPECT_EQ(SubmitAndWait(pdo, fresh), STATUS_SUCCESS);
}

// Interface 0 has an empty setting 0 and a setting 1 with two endpoints; interface 1 has no
// endpoints at all.
class AlternateSettingTest : public BusTest {
protected:
    AlternateSettingTest() : BusTest({{0, 0, {}}, {0, 1, {{0x81, 2}, {0x02, 2}}}, {1, 0, {}}}) {}
};

TEST_F(AlternateSettingTest, TheSettingAskedForIsSelectedAndAnInterfaceWithoutEndpointsHasNoPipes)
{
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    // The fourth argument picks alternate setting 1. The next entry passes -1 there, which matches
    // any setting, so the first one found for interface 1 is used.
    USBD_INTERFACE_LIST_ENTRY list[3] = {
        {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 1, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 1, -1, -1, -1, -1), nullptr},
        {}};
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(SubmitAndWait(pdo, *urb), STATUS_SUCCESS);
    EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);

    // SET_INTERFACE for the alternate setting follows SET_CONFIGURATION.
    const std::vector<ControlCall> calls = model.ControlCalls();
    ASSERT_GE(calls.size(), 2u);
    // The order matters: a device accepts SET_INTERFACE only once it is configured. Interface 1
    // uses setting 0, and the last call being the one for interface 0 shows that no SET_INTERFACE
    // followed for it.
    EXPECT_EQ(calls[calls.size() - 2].setup.bRequest, usb::REQUEST_SET_CONFIGURATION);
    EXPECT_EQ(calls.back().setup.bRequest, usb::REQUEST_SET_INTERFACE);
    // Direction OUT and type standard are both zero bits, so only the recipient remains in
    // bmRequestType.
    EXPECT_EQ(calls.back().setup.bmRequestType, usb::REQUEST_RECIPIENT_INTERFACE);
    EXPECT_EQ(calls.back().setup.wValue, 1);
    EXPECT_EQ(calls.back().setup.wIndex, 0);
    ExFreePool(urb);
}

TEST_F(ConfigurationTest, MalformedSelectRequestsAreRefused)
{
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    struct Case {
        const char* name;
        // Damages a well-formed request in one way. The lambdas capture nothing, which lets them
        // convert to this plain function pointer.
        void (*spoil)(PURB urb, PUSBD_INTERFACE_INFORMATION information);
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {"interface not in the descriptor",
         [](PURB, PUSBD_INTERFACE_INFORMATION information) { information->InterfaceNumber = 5; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"block too small for the endpoints",
         [](PURB urb, PUSBD_INTERFACE_INFORMATION information) {
             // Leaves room for one pipe where the interface has three endpoints. The header length
             // is reduced to match, so that the two lengths still agree and the bus finds the
             // block too small, not running past the end as in the next case.
             information->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1));
             urb->UrbHeader.Length =
                 static_cast<USHORT>(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + information->Length);
         },
         USBD_STATUS_BUFFER_TOO_SMALL},
        {"block running past Hdr.Length", [](PURB urb, PUSBD_INTERFACE_INFORMATION) { urb->UrbHeader.Length -= 4; },
         USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        USBD_INTERFACE_LIST_ENTRY list[2] = {
            {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, -1, -1, -1, -1), nullptr}, {}};
        // Built anew for each case, since spoil changes the URB and the bus writes its status into
        // it.
        PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
        ASSERT_NE(urb, nullptr);
        c.spoil(urb, list[0].Interface);
        EXPECT_EQ(SubmitAndWait(pdo, *urb), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbdStatus) << c.name;
        // A refused request must leave the device unconfigured, so the value is still 0 after each
        // case.
        EXPECT_EQ(bus.ConfigurationValue(pdo), 0) << c.name;
        ExFreePool(urb);
    }
}

}  // namespace
}  // namespace usbtest
