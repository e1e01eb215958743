// The driver's eight control codes, sent through the kernel as buffered
// device control requests on a device handle or a pipe handle, with the
// simulated bus recording what reached the device.
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <ntkernel/harness.h>

#include <watchdog/HelperThreads.h>
#include <watchdog/NeverEnded.h>
#include <watchdog/Spin.h>
#include <watchdog/Watchdog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace transfertest;

namespace {

constexpr ULONG OTHER_CODES[] = {0x22001C, 0x220024, 0x220003, 0x22000D, 0x00120000};

std::vector<std::uint8_t> ControlHeader(USHORT urbFunction, ULONG transferFlags, UCHAR requestType, UCHAR request,
                                        USHORT value, USHORT index, const std::vector<std::uint8_t>& data = {})
{
    return ControlRequestInput(urbFunction, transferFlags, requestType, request, value, index, data);
}

std::vector<std::uint8_t> DescriptorInput(UCHAR type, UCHAR index, USHORT language)
{
    DESCRIPTOR_REQUEST request{type, index, language};
    std::vector<std::uint8_t> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    return bytes;
}

std::vector<std::uint8_t> StatusInput(USHORT recipient, USHORT index)
{
    GET_STATUS_INPUT input{recipient, index};
    std::vector<std::uint8_t> bytes(sizeof(input));
    std::memcpy(bytes.data(), &input, sizeof(input));
    return bytes;
}

// What the bus should have received for a case: the URB and, for requests
// that went to the device's default pipe, its setup packet.
struct ExpectedUrb {
    USHORT function;
    ULONG transferFlags;
    ULONG requestedLength;
    std::optional<UCHAR> bmRequestType;
    std::optional<USHORT> wValue;
    std::optional<USHORT> wIndex;
};

enum class On { Device, Pipe };

struct ControlCase {
    const char* name;
    On handle;
    ULONG code;
    std::vector<std::uint8_t> input;
    ULONG outputLength;
    NTSTATUS status;
    ULONG_PTR count;
    std::optional<ExpectedUrb> urb;  // none: nothing may reach the bus
};

void PrintTo(const ControlCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::uint8_t VENDOR_IN_TO_DEVICE = 0xC0;
const std::uint8_t VENDOR_OUT_TO_DEVICE = 0x40;

const ControlCase CONTROL_CASES[] = {
    {"Function7IsNotACode", On::Device, 0x22001C, {}, 0, STATUS_INVALID_PARAMETER, 0, std::nullopt},
    {"CodeOutsideTheTable", On::Device, 0x220024, {}, 16, STATUS_INVALID_PARAMETER, 0, std::nullopt},
    {"ControlInWithoutDataStage", On::Device, IOCTL_ORVEX_CONTROL_IN,
     ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0x1234, 0x5678), 0, STATUS_SUCCESS, 0,
     ExpectedUrb{URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0, VENDOR_IN_TO_DEVICE, 0x1234, 0x5678}},
    {"ControlInWithData", On::Pipe, IOCTL_ORVEX_CONTROL_IN, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0, 0),
     8, STATUS_SUCCESS, 8,
     ExpectedUrb{URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 8, VENDOR_IN_TO_DEVICE, 0, 0}},
    {"ControlInHeaderOneByteShort", On::Device, IOCTL_ORVEX_CONTROL_IN, std::vector<std::uint8_t>(15, 0), 8,
     STATUS_INVALID_PARAMETER, 0, std::nullopt},
    {"ControlInNotAVendorOrClassFunction", On::Device, IOCTL_ORVEX_CONTROL_IN,
     ControlHeader(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 0, 6, 0x0100, 0), 8, STATUS_INVALID_PARAMETER, 0,
     std::nullopt},
    {"ControlInIgnoresAllFlagsButShortOk", On::Device, IOCTL_ORVEX_CONTROL_IN,
     ControlHeader(URB_FUNCTION_CLASS_INTERFACE, 0xFFFFFFFDu, 0, 1, 0, 1), 4, STATUS_SUCCESS, 4,
     ExpectedUrb{URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 4, 0xA1, 0, 1}},
    {"ControlInKeepsShortOk", On::Device, IOCTL_ORVEX_CONTROL_IN,
     ControlHeader(URB_FUNCTION_VENDOR_OTHER, 0xFFFFFFFFu, 0, 1, 0, 0), 4, STATUS_SUCCESS, 4,
     ExpectedUrb{URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 4, 0xC3, 0, 0}},
    {"ControlOutWithoutDataStage", On::Device, IOCTL_ORVEX_CONTROL_OUT,
     ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x24, 9, 0), 0, STATUS_SUCCESS, 0,
     ExpectedUrb{URB_FUNCTION_VENDOR_DEVICE, 0, 0, VENDOR_OUT_TO_DEVICE, 9, 0}},
    {"ControlOutWithEightBytes", On::Device, IOCTL_ORVEX_CONTROL_OUT,
     ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x4F, 0, 12, {1, 2, 3, 4, 5, 6, 7, 8}), 0, STATUS_SUCCESS, 8,
     ExpectedUrb{URB_FUNCTION_VENDOR_DEVICE, 0, 8, VENDOR_OUT_TO_DEVICE, 0, 12}},
    {"ControlOutGoesOutWhateverTheFlags", On::Device, IOCTL_ORVEX_CONTROL_OUT,
     ControlHeader(URB_FUNCTION_VENDOR_ENDPOINT, 0xFFFFFFFFu, 0, 2, 0, 0x82, {9, 9}), 0, STATUS_SUCCESS, 2,
     ExpectedUrb{URB_FUNCTION_VENDOR_ENDPOINT, USBD_SHORT_TRANSFER_OK, 2, 0x42, 0, 0x82}},
    // The count is what the I/O manager copies back into the output buffer:
    // never more than that buffer holds.
    {"ControlOutCountNeverExceedsTheOutputBuffer", On::Device, IOCTL_ORVEX_CONTROL_OUT,
     ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x4F, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}), 4, STATUS_SUCCESS, 4,
     ExpectedUrb{URB_FUNCTION_VENDOR_DEVICE, 0, 8, VENDOR_OUT_TO_DEVICE, 0, 0}},
    {"ControlOutHeaderOneByteShort", On::Device, IOCTL_ORVEX_CONTROL_OUT, std::vector<std::uint8_t>(15, 0), 0,
     STATUS_INVALID_PARAMETER, 0, std::nullopt},
    {"DeviceDescriptorSendsNoLanguage", On::Device, IOCTL_ORVEX_GET_DESCRIPTOR,
     DescriptorInput(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0x0409), 18, STATUS_SUCCESS, 18,
     ExpectedUrb{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 18, 0x80, 0x0100, 0}},
    {"StringDescriptorSendsItsLanguage", On::Device, IOCTL_ORVEX_GET_DESCRIPTOR,
     DescriptorInput(USB_STRING_DESCRIPTOR_TYPE, 1, 0x0409), 255, STATUS_SUCCESS, 8,
     ExpectedUrb{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 255, 0x80, 0x0301, 0x0409}},
    {"DescriptorInputNotFourBytes", On::Device, IOCTL_ORVEX_GET_DESCRIPTOR, std::vector<std::uint8_t>(5, 1), 18,
     STATUS_INVALID_PARAMETER, 0, std::nullopt},
    {"StatusOfTheDevice", On::Device, IOCTL_ORVEX_GET_STATUS, StatusInput(0, 0), 2, STATUS_SUCCESS, 2,
     ExpectedUrb{URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 2, 0x80, 0, 0}},
    {"StatusOfAnEndpoint", On::Pipe, IOCTL_ORVEX_GET_STATUS, StatusInput(2, 0x82), 2, STATUS_SUCCESS, 2,
     ExpectedUrb{URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0, 2, 0x82, 0, 0x82}},
    {"StatusRecipientThreeIsOther", On::Device, IOCTL_ORVEX_GET_STATUS, StatusInput(3, 1), 2, STATUS_SUCCESS, 2,
     ExpectedUrb{URB_FUNCTION_GET_STATUS_FROM_OTHER, 0, 2, 0x83, 0, 1}},
    {"StatusRecipientFFFFIsOther", On::Device, IOCTL_ORVEX_GET_STATUS, StatusInput(0xFFFF, 0), 2, STATUS_SUCCESS, 2,
     ExpectedUrb{URB_FUNCTION_GET_STATUS_FROM_OTHER, 0, 2, 0x83, 0, 0}},
    {"StatusOutputOfFourBytes", On::Device, IOCTL_ORVEX_GET_STATUS, StatusInput(0, 0), 4, STATUS_INVALID_PARAMETER, 0,
     std::nullopt},
    {"CanAcceptIoOutputNotFourBytes",
     On::Device,
     IOCTL_ORVEX_CAN_ACCEPT_IO,
     {},
     8,
     STATUS_INVALID_PARAMETER,
     0,
     std::nullopt},
    // A full-speed device's control transfers carry at most 4 KB: the
    // driver refuses a longer data stage itself rather than send what the
    // host controller would refuse.
    {"ControlInOfFourKilobytes", On::Device, IOCTL_ORVEX_CONTROL_IN,
     ControlHeader(URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x53, 0, 0), 4096, STATUS_SUCCESS, 4096,
     ExpectedUrb{URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 4096,
                 VENDOR_IN_TO_DEVICE, 0, 0}},
    {"ControlInOverFourKilobytes", On::Device, IOCTL_ORVEX_CONTROL_IN,
     ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0, 0), 4097, STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt},
    {"ControlOutOverFourKilobytes", On::Device, IOCTL_ORVEX_CONTROL_OUT,
     ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x4F, 0, 0, std::vector<std::uint8_t>(4097, 1)), 0,
     STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt},
    {"DescriptorIntoOverFourKilobytes", On::Device, IOCTL_ORVEX_GET_DESCRIPTOR,
     DescriptorInput(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0), 4097, STATUS_INVALID_BUFFER_SIZE, 0, std::nullopt},
    {"ResetPipeOnADeviceHandle", On::Device, IOCTL_ORVEX_RESET_PIPE, {}, 0, STATUS_INVALID_PARAMETER, 0, std::nullopt},
    {"ResetPipeOnAPipeHandle",
     On::Pipe,
     IOCTL_ORVEX_RESET_PIPE,
     {},
     0,
     STATUS_SUCCESS,
     0,
     ExpectedUrb{URB_FUNCTION_RESET_PIPE, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
};

// A started device with a device handle and a handle on its bulk IN pipe.
class DeviceControlFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = stack_.Plug(model_);
        ASSERT_NE(device_, nullptr);
        deviceFile_ = device_->OpenOrFail(u"");
        pipeFile_ = device_->OpenOrFail(BULK_IN_PIPE);
        ASSERT_TRUE(deviceFile_ && pipeFile_);
        ClearUrbs();
    }

    std::vector<usbbus::UrbRecord> Urbs() const { return device_->Bus().UrbHistory(device_->Pdo()); }
    void ClearUrbs() { device_->Bus().ClearUrbHistory(device_->Pdo()); }

    IoResult Control(drivertest::File& file, ULONG code, const std::vector<std::uint8_t>& input,
                     std::vector<std::uint8_t>* output)
    {
        return DeviceControl(file, code, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
                             output->empty() ? nullptr : output->data(), static_cast<ULONG>(output->size()));
    }
    IoResult Control(ULONG code, const std::vector<std::uint8_t>& input, ULONG outputLength)
    {
        std::vector<std::uint8_t> output(outputLength);
        return Control(*deviceFile_, code, input, &output);
    }

    BulkTestDevice model_;
    drivertest::DriverStack stack_;
    drivertest::Device* device_ = nullptr;
    std::unique_ptr<drivertest::File> deviceFile_;
    std::unique_ptr<drivertest::File> pipeFile_;
};

class ControlCaseTest : public DeviceControlFixture, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCaseTest, StatusCountAndRequestSent)
{
    const ControlCase& c = GetParam();
    std::vector<std::uint8_t> output(c.outputLength, 0xEE);
    IoResult result = Control(c.handle == On::Pipe ? *pipeFile_ : *deviceFile_, c.code, c.input, &output);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.count);

    std::vector<usbbus::UrbRecord> urbs = Urbs();
    if (!c.urb) {
        EXPECT_TRUE(urbs.empty()) << "a refused request reached the bus";
        return;
    }
    ASSERT_EQ(urbs.size(), 1u);
    const usbbus::UrbRecord& urb = urbs[0];
    EXPECT_EQ(urb.Function, c.urb->function);
    EXPECT_EQ(urb.RequestedLength, c.urb->requestedLength);
    EXPECT_FALSE(urb.HasMdl);
    if (c.urb->function != URB_FUNCTION_RESET_PIPE) {
        EXPECT_EQ(urb.TransferFlags & (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK), c.urb->transferFlags);
    }
    if (c.urb->bmRequestType) {
        ASSERT_TRUE(urb.IsControl);
        EXPECT_EQ(urb.Setup.bmRequestType, *c.urb->bmRequestType);
        EXPECT_EQ(urb.Setup.wValue, *c.urb->wValue);
        EXPECT_EQ(urb.Setup.wIndex, *c.urb->wIndex);
        EXPECT_EQ(urb.Setup.wLength, c.urb->requestedLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, ControlCaseTest, ::testing::ValuesIn(CONTROL_CASES),
                         [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(DeviceControlFixture, ControlInReturnsTheDataStage)
{
    std::vector<std::uint8_t> output(6, 0);
    IoResult result = Control(*deviceFile_, IOCTL_ORVEX_CONTROL_IN,
                              ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0, 0), &output);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(output, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST_F(DeviceControlFixture, ControlOutCarriesTheDataBehindTheHeader)
{
    Control(IOCTL_ORVEX_CONTROL_OUT, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x4F, 0, 12, {7, 6, 5, 4, 3}), 0);
    std::vector<ControlRecord> requests = model_.NonStartControlRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].setup.bRequest, 0x4F);
    EXPECT_EQ(requests[0].data, (std::vector<std::uint8_t>{7, 6, 5, 4, 3}));
}

// A short data stage is accepted only when the header asks for it; the
// count is still the length asked for.
// A short data stage: an EHCI controller completes it successfully whether
// or not the request allowed it, so the count is the caller's only sign that
// the answer was short; it is the bytes that came, never the length asked.
// The older controllers fail it unless the request allowed it.
TEST_F(DeviceControlFixture, ShortControlInDataStage)
{
    const struct {
        usbbus::HostController controller;
        ULONG flags;
        NTSTATUS status;
        ULONG_PTR count;
    } cases[] = {
        {usbbus::HostController::Ehci, USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, 3},
        {usbbus::HostController::Ehci, 0, STATUS_SUCCESS, 3},
        {usbbus::HostController::Uhci, USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, 3},
        {usbbus::HostController::Uhci, 0, STATUS_UNSUCCESSFUL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.controller)) + " " + std::to_string(c.flags));
        device_->Bus().SetHostController(c.controller);
        model_.SetControlInLength(3);
        std::vector<std::uint8_t> output(8, 0x55);
        IoResult result = Control(*deviceFile_, IOCTL_ORVEX_CONTROL_IN,
                                  ControlHeader(URB_FUNCTION_VENDOR_DEVICE, c.flags, 0, 0x53, 0, 0), &output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.count);
    }
}

// The system buffer beyond the input holds whatever the pool held (the
// kernel poisons it). What the device did not write never reaches the
// caller: the rest of the output is cleared and the count is what the
// device wrote.
TEST_F(DeviceControlFixture, NoByteTheDeviceDidNotWriteComesBack)
{
    const struct {
        const char* name;
        ULONG code;
        std::vector<std::uint8_t> input;
        ULONG outputLength;
        int controlInLength;  // a short data stage, for CONTROL_IN
        std::vector<std::uint8_t> written;  // what the device returns
        ULONG_PTR count;
    } cases[] = {
        {"ControlInOf64With3",
         IOCTL_ORVEX_CONTROL_IN,
         ControlHeader(URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x53, 0, 0),
         64,
         3,
         {0xA0, 0xA1, 0xA2},
         3},
        {"ControlInOf8With0",
         IOCTL_ORVEX_CONTROL_IN,
         ControlHeader(URB_FUNCTION_VENDOR_DEVICE, USBD_SHORT_TRANSFER_OK, 0, 0x53, 0, 0),
         8,
         0,
         {},
         0},
        {"StringDescriptorInto64",
         IOCTL_ORVEX_GET_DESCRIPTOR,
         DescriptorInput(3, 1, 0x0409),
         64,
         -1,
         {8, 3, 'T', 0, 'e', 0, 's', 0},
         8},
        {"StatusWithTwoBytes", IOCTL_ORVEX_GET_STATUS, StatusInput(0, 0), 2, -1, {0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model_.SetControlInLength(c.controlInLength);
        std::vector<std::uint8_t> output(c.outputLength, 0x11);
        std::vector<std::uint8_t> systemBuffer;
        IoResult result = DeviceControl(*deviceFile_, c.code, c.input.data(), static_cast<ULONG>(c.input.size()),
                                        output.data(), c.outputLength, &systemBuffer);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, c.count);
        std::vector<std::uint8_t> expected = c.written;
        expected.resize(c.outputLength, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(systemBuffer.begin(), systemBuffer.begin() + c.outputLength), expected)
            << "the output part of the system buffer";
        EXPECT_EQ(std::vector<std::uint8_t>(output.begin(), output.begin() + c.count),
                  std::vector<std::uint8_t>(expected.begin(), expected.begin() + c.count))
            << "what the caller got";
    }
}

TEST_F(DeviceControlFixture, ConfigurationDescriptorNeedsRoomForAllOfIt)
{
    const std::vector<std::uint8_t> descriptor = model_.ConfigurationDescriptor(0);
    const ULONG total = static_cast<ULONG>(descriptor.size());

    std::vector<std::uint8_t> exact(total);
    IoResult result = Control(*deviceFile_, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, {}, &exact);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, total);
    EXPECT_EQ(exact, descriptor);

    std::vector<std::uint8_t> roomy(256, 0);
    result = Control(*pipeFile_, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, {}, &roomy);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, total);

    std::vector<std::uint8_t> shortByOne(total - 1);
    result = Control(*deviceFile_, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, {}, &shortByOne);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);

    EXPECT_TRUE(Urbs().empty()) << "the stored copy answers; nothing goes to the device";
}

TEST_F(DeviceControlFixture, CanAcceptIoReportsOne)
{
    std::vector<std::uint8_t> output(4, 0);
    IoResult result = Control(*deviceFile_, IOCTL_ORVEX_CAN_ACCEPT_IO, {}, &output);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 4u);
    ULONG value = 0;
    std::memcpy(&value, output.data(), 4);
    EXPECT_EQ(value, 1u);
}

TEST_F(DeviceControlFixture, ResetPortReachesTheBus)
{
    const std::uint32_t before = device_->Bus().PortResetCount(device_->Pdo());
    IoResult result = Control(IOCTL_ORVEX_RESET_PORT, {}, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(device_->Bus().PortResetCount(device_->Pdo()), before + 1);
    // The configuration stays: handles keep working.
    std::vector<std::uint8_t> status(2);
    EXPECT_EQ(Control(*pipeFile_, IOCTL_ORVEX_GET_STATUS, StatusInput(0, 0), &status).status, STATUS_SUCCESS);
}

// Every code, the readiness test among them, is refused while a stop is
// pending, and works again once the stop is cancelled.
TEST_F(DeviceControlFixture, EveryCodeRefusedWhileAStopIsPending)
{
    ASSERT_EQ(device_->Node().SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    std::vector<ULONG> codes = {IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR,
                                IOCTL_ORVEX_RESET_PORT,
                                IOCTL_ORVEX_RESET_PIPE,
                                IOCTL_ORVEX_CONTROL_IN,
                                IOCTL_ORVEX_CONTROL_OUT,
                                IOCTL_ORVEX_GET_DESCRIPTOR,
                                IOCTL_ORVEX_CAN_ACCEPT_IO,
                                IOCTL_ORVEX_GET_STATUS};
    codes.insert(codes.end(), std::begin(OTHER_CODES), std::end(OTHER_CODES));
    const std::vector<std::uint8_t> header = ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0);
    for (ULONG code : codes) {
        for (drivertest::File* file : {deviceFile_.get(), pipeFile_.get()}) {
            SCOPED_TRACE(code);
            std::vector<std::uint8_t> output(4, 0x77);
            IoResult result = Control(*file, code, header, &output);
            EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
            EXPECT_EQ(result.information, 0u);
        }
    }
    EXPECT_TRUE(Urbs().empty());

    ASSERT_EQ(device_->Node().SendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_ORVEX_CAN_ACCEPT_IO, {}, 4).status, STATUS_SUCCESS);
}

// What the bus driver does to a request decides its status; the counts stay
// as callers of the interface expect them.
TEST_F(DeviceControlFixture, BusFailures)
{
    // A stalled CONTROL_OUT still reports its data length.
    model_.StallNextControl();
    IoResult result =
        Control(IOCTL_ORVEX_CONTROL_OUT, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0, {1, 2, 3}), 0);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 3u);

    // A stalled CONTROL_IN reports nothing.
    model_.StallNextControl();
    result = Control(IOCTL_ORVEX_CONTROL_IN, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0), 4);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 0u);

    // A descriptor the device does not have.
    result = Control(IOCTL_ORVEX_GET_DESCRIPTOR, DescriptorInput(7, 0, 0), 16);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(result.information, 0u);

    // A pipe reset the bus fails still completes with success...
    device_->Bus().FailUrb(device_->Pdo(), URB_FUNCTION_RESET_PIPE);
    std::vector<std::uint8_t> none;
    result = Control(*pipeFile_, IOCTL_ORVEX_RESET_PIPE, {}, &none);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);

    // ...a port reset does not.
    device_->Bus().FailResetPort(device_->Pdo(), usbbus::Fault{0, 1, STATUS_UNSUCCESSFUL});
    result = Control(IOCTL_ORVEX_RESET_PORT, {}, 0);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
}

// With no pool for its URB (or no IRP for the port reset) a request fails
// with STATUS_INSUFFICIENT_RESOURCES and a count of 0, and nothing leaks.
TEST_F(DeviceControlFixture, NoPoolForTheRequest)
{
    const struct {
        const char* name;
        ULONG code;
        std::vector<std::uint8_t> input;
        ULONG outputLength;
        ntk::AllocationKind kind;
    } cases[] = {
        {"ControlIn", IOCTL_ORVEX_CONTROL_IN, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0), 4,
         ntk::AllocationKind::Pool},
        {"ControlOut", IOCTL_ORVEX_CONTROL_OUT, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0, {1, 2}), 0,
         ntk::AllocationKind::Pool},
        {"ControlOutNoRequest", IOCTL_ORVEX_CONTROL_OUT, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 1, 0, 0), 0,
         ntk::AllocationKind::Irp},
        {"Descriptor", IOCTL_ORVEX_GET_DESCRIPTOR, DescriptorInput(1, 0, 0), 18, ntk::AllocationKind::Pool},
        {"Status", IOCTL_ORVEX_GET_STATUS, StatusInput(0, 0), 2, ntk::AllocationKind::Pool},
        {"ResetPort", IOCTL_ORVEX_RESET_PORT, {}, 0, ntk::AllocationKind::Irp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ntk::FailNthAllocation(c.kind, 1);
        IoResult result = Control(c.code, c.input, c.outputLength);
        ntk::ResetFaultInjection();
        EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_TRUE(Urbs().empty());

    // A pipe reset that could not even be built is still no failure of the request.
    ntk::FailNthAllocation(ntk::AllocationKind::Pool, 1);
    std::vector<std::uint8_t> none;
    EXPECT_EQ(Control(*pipeFile_, IOCTL_ORVEX_RESET_PIPE, {}, &none).status, STATUS_SUCCESS);
    ntk::ResetFaultInjection();
}

// A pipe handle that outlived the configuration it was opened under names no
// pipe any more: its reset is refused like one on a device handle.
TEST_F(DeviceControlFixture, ResetPipeOnAHandleFromAnEarlierConfiguration)
{
    ASSERT_EQ(device_->Node().Rebalance(), STATUS_SUCCESS);
    std::vector<std::uint8_t> none;
    EXPECT_EQ(Control(*pipeFile_, IOCTL_ORVEX_RESET_PIPE, {}, &none).status, STATUS_INVALID_PARAMETER);
}

}  // namespace

namespace {

// The requests that wait on the device's answer, each once on a device whose
// control requests are never answered.
struct UnansweredCase {
    const char* name;
    ULONG code;
    std::vector<std::uint8_t> input;
    ULONG outputLength;
};

const UnansweredCase UNANSWERED_CASES[] = {
    {"ControlIn", IOCTL_ORVEX_CONTROL_IN, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0, 0), 8},
    {"ControlOut", IOCTL_ORVEX_CONTROL_OUT, ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x4F, 0, 0, {1, 2, 3}), 0},
};

}  // namespace

// A request the device never answers would hold its caller for ever; a
// cancel from another thread (as a time limit in user mode does it) ends it
// with STATUS_CANCELLED and takes its URB off the bus.
TEST_F(DeviceControlFixture, UnansweredRequestEndsWhenCancelled)
{
    for (const UnansweredCase& c : UNANSWERED_CASES) {
        SCOPED_TRACE(c.name);
        model_.SetControlUnanswered(true);
        IoResult result{STATUS_PENDING, 0};
        std::atomic<bool> done{false};
        {
            Watchdog watchdog(std::string("the cancelled unanswered ") + c.name, std::chrono::seconds(20));
            // A failed ASSERT leaves with the request still unanswered.
            waits::HelperThreads helpers([&] { ntk::CancelFileIo(deviceFile_->FileObject()); });
            helpers.Start(std::string("the unanswered ") + c.name, [&] {
                std::vector<std::uint8_t> output(c.outputLength, 0x11);
                result = Control(*deviceFile_, c.code, c.input, &output);
                done = true;
            });
            ASSERT_TRUE(device_->Bus().WaitForQueuedTransfers(device_->Pdo(), 0, 1))
                << "the request never reached the bus";
            EXPECT_FALSE(done.load()) << "the request ended although the device never answered";
            // The URB can reach the bus a moment before the driver arms the
            // request's cancel routine: the cancel is then taken up from the
            // request's Cancel flag, and CancelFileIo counts no routine run.
            EXPECT_LE(ntk::CancelFileIo(deviceFile_->FileObject()), 1u);
            helpers.Join();
        }
        EXPECT_EQ(result.status, STATUS_CANCELLED);
        EXPECT_EQ(device_->Bus().QueuedTransfers(device_->Pdo(), 0), 0u) << "the URB was left at the bus";
        model_.SetControlUnanswered(false);
    }

    // The device works on.
    std::vector<std::uint8_t> output(6, 0);
    IoResult result = Control(*deviceFile_, IOCTL_ORVEX_CONTROL_IN,
                              ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0, 0), &output);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(output, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

// The cancel races the URB's own completion: the device starts answering
// while several threads cancel the caller's request. Either way the request
// completes once, cancelled or with the device's answer, and nothing is
// left at the bus; the verifier watches the cancel routine's hand-over.
// Rounds go on until each outcome has been seen at least once.
TEST_F(DeviceControlFixture, CancelRacingTheAnswer)
{
    constexpr int MIN_ROUNDS = 200;
    constexpr int MAX_ROUNDS = 5000;
    Watchdog watchdog("a control request whose cancel races its answer", 4 * waits::GenerousLimit);
    unsigned cancelled = 0;
    unsigned answered = 0;
    int round = 0;
    for (; round < MAX_ROUNDS && (round < MIN_ROUNDS || cancelled == 0 || answered == 0); ++round) {
        model_.SetControlUnanswered(true);
        IoResult result{STATUS_PENDING, 0};
        std::vector<std::uint8_t> output(6, 0);
        std::atomic<bool> go{false};
        // A failed ASSERT leaves with the request unanswered.
        waits::HelperThreads helpers([&] {
            go = true;
            ntk::CancelFileIo(deviceFile_->FileObject());
        });
        helpers.Start("the control request of round " + std::to_string(round), [&] {
            result = Control(*deviceFile_, IOCTL_ORVEX_CONTROL_IN,
                             ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0, 0), &output);
        });
        ASSERT_TRUE(device_->Bus().WaitForQueuedTransfers(device_->Pdo(), 0, 1));
        // Fewer cancellers on odd rounds, so that on one core the answer
        // also gets its turn first.
        for (int i = 0; i < (round % 2 ? 1 : 3); ++i) {
            helpers.Start("a canceller of round " + std::to_string(round), [&] {
                waits::SpinUntilOrExit("the start of the race", [&] { return go.load(); });
                ntk::CancelFileIo(deviceFile_->FileObject());
            });
        }
        if (round % 2) {
            model_.SetControlUnanswered(false);
            go = true;
        } else {
            go = true;
            model_.SetControlUnanswered(false);
        }
        helpers.Join();
        if (result.status == STATUS_CANCELLED) {
            ++cancelled;
        } else {
            ASSERT_EQ(result.status, STATUS_SUCCESS) << "round " << round;
            EXPECT_EQ(output, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
            ++answered;
        }
        ASSERT_EQ(device_->Bus().QueuedTransfers(device_->Pdo(), 0), 0u) << "round " << round;
    }
    EXPECT_GT(cancelled, 0u) << "the cancel never won in " << round << " rounds";
    EXPECT_GT(answered, 0u) << "the answer never won in " << round << " rounds";
    RecordProperty("cancelled", static_cast<int>(cancelled));
    RecordProperty("answered", static_cast<int>(answered));
}

// The driver arms the caller's cancel routine only once its request to the
// device is out. Both moments a cancel can come, pinned: before the routine
// is armed (while the request is on its way down, from inside the bus) the
// cancel only marks the caller's request, and the driver, arming, finds the
// mark and cancels what it sent; after, the routine runs and does it. Either
// way the request ends cancelled and leaves nothing at the bus.
TEST_F(DeviceControlFixture, CancelBeforeOrAfterTheDriverArmsItsCancelRoutine)
{
    const std::vector<std::uint8_t> header = ControlHeader(URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x53, 0, 0);
    for (bool beforeArmed : {true, false}) {
        SCOPED_TRACE(beforeArmed ? "cancelled before the routine is armed" : "cancelled with the routine armed");
        model_.SetControlUnanswered(true);
        std::atomic<std::size_t> routinesRun{99};
        std::atomic<std::size_t> found{0};
        // The observer sees this round's locals: it goes however the round ends.
        struct ObserverReset {
            usbbus::UsbBus& bus;
            PDEVICE_OBJECT pdo;
            ~ObserverReset() { bus.SetUrbObserver(pdo, {}); }
        } observerReset{device_->Bus(), device_->Pdo()};
        if (beforeArmed) {
            device_->Bus().SetUrbObserver(device_->Pdo(), [&](const URB& urb) {
                if (urb.UrbHeader.Function != URB_FUNCTION_VENDOR_DEVICE) return;
                std::size_t asked = 0;
                routinesRun = ntk::CancelFileIo(deviceFile_->FileObject(), &asked);
                found = asked;
            });
        }

        std::vector<std::uint8_t> systemBuffer(header.size());
        ntk::FillSystemBuffer(systemBuffer.data(), systemBuffer.size(), header.data(), header.size());
        KEVENT event;
        IO_STATUS_BLOCK ioStatus{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = ntk::BuildRequest(deviceFile_->Target(), IRP_MJ_DEVICE_CONTROL, &event, &ioStatus);
        ASSERT_NE(irp, nullptr);
        irp->AssociatedIrp.SystemBuffer = systemBuffer.data();
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->FileObject = deviceFile_->FileObject();
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_ORVEX_CONTROL_IN;
        stack->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(header.size());
        stack->Parameters.DeviceIoControl.OutputBufferLength = 0;

        NTSTATUS status = STATUS_PENDING;
        {
            // A failed ASSERT leaves with the request unanswered.
            waits::HelperThreads helpers([&] { ntk::CancelFileIo(deviceFile_->FileObject()); });
            helpers.Start("the cancelled control request",
                          [&] { status = drivertest::CallAndWait(deviceFile_->Target(), irp, &event, &ioStatus); });
            if (!beforeArmed) {
                ASSERT_TRUE(device_->Bus().WaitForQueuedTransfers(device_->Pdo(), 0, 1));
                // Unanswered, the request cannot complete: the IRP stays.
                ASSERT_TRUE(waits::SpinUntil("the driver's cancel routine on the waiting request", [&] {
                    return __atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr;
                }));
                std::size_t asked = 0;
                routinesRun = ntk::CancelFileIo(deviceFile_->FileObject(), &asked);
                found = asked;
            }
            helpers.Join();
        }
        EXPECT_EQ(found.load(), 1u) << "the request was not in progress when cancelled";
        EXPECT_EQ(routinesRun.load(), beforeArmed ? 0u : 1u);
        EXPECT_EQ(status, STATUS_CANCELLED);
        EXPECT_EQ(device_->Bus().QueuedTransfers(device_->Pdo(), 0), 0u) << "the URB was left at the bus";
        model_.SetControlUnanswered(false);
    }
    EXPECT_EQ(Control(IOCTL_ORVEX_CAN_ACCEPT_IO, {}, 4).status, STATUS_SUCCESS);
}
