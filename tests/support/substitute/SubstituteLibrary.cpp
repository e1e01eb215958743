// The back end of the seven library operations (liborvex's back-end table,
// contract/BackEndOperations.h) over the attached device model; the
// exported operations, with their argument checks, are liborvex's own
// CheckedOperations.cpp, compiled into this library as into every other.
#include "SubstituteInternal.h"

#include <BackEndOperations.h>
#include <orvex/CameraChoice.h>

#include <algorithm>
#include <cstring>

namespace substitute {
namespace {

using usb::TransferStatus;

// The open device as a handle. It shares ownership of the model, so the model lives as long as the
// handle object even if the shared state moves on to another one.
class DeviceHandleObject : public win32::HandleObject {
public:
    explicit DeviceHandleObject(std::shared_ptr<usb::DeviceModel> model) : model(std::move(model)) {}
    BOOL Close() override
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        // The slot is cleared only if it still holds this handle, so closing an older handle
        // cannot free the slot of a newer one.
        if (state.openDevice == self) state.openDevice = INVALID_HANDLE_VALUE;
        return TRUE;
    }
    const std::shared_ptr<usb::DeviceModel> model;
    // Filled in by OpenDevice after registration, because the handle's value does not exist yet
    // when the object is built.
    HANDLE self = INVALID_HANDLE_VALUE;
};

// One endpoint as a file handle. It keeps the model itself and not the device handle's object, so
// its transfers do not depend on the device handle staying open. Each transfer that reaches the
// model is recorded, whatever its outcome.
class PipeHandleObject : public win32::HandleObject {
public:
    PipeHandleObject(std::shared_ptr<usb::DeviceModel> model, std::uint8_t endpoint)
        : model_(std::move(model)), endpoint_(endpoint)
    {
    }

    BOOL Read(void* buffer, DWORD length, DWORD* transferred) override
    {
        // The direction bit of a request type is also the IN bit of an endpoint address (bit 7). A
        // read on an OUT pipe is refused before the model is called, so it leaves no traffic
        // record.
        if (!(endpoint_ & usb::REQUEST_DIRECTION_IN)) return Refuse(ERROR_INVALID_FUNCTION);
        std::uint32_t moved = 0;
        // One try: a Nak means nothing is there, and the read returns that.
        const TransferStatus status =
            model_->DataTransfer(endpoint_, static_cast<std::uint8_t*>(buffer), length, moved);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        Record(TrafficRecord::Kind::BulkIn, length, std::vector<std::uint8_t>(bytes, bytes + moved), status);
        *transferred = moved;
        return Finish(status);
    }

    BOOL Write(const void* buffer, DWORD length, DWORD* transferred) override
    {
        if (endpoint_ & usb::REQUEST_DIRECTION_IN) return Refuse(ERROR_INVALID_FUNCTION);
        // DataTransfer takes a writable pointer, so the model gets a copy and the caller's const
        // buffer stays untouched.
        std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer),
                                        static_cast<const std::uint8_t*>(buffer) + length);
        std::uint32_t moved = 0;
        const TransferStatus status = model_->DataTransfer(endpoint_, bytes.data(), length, moved);
        // The record keeps just the bytes the model took; the minimum stops resize from padding it
        // with zeros should the model report more than it was given.
        bytes.resize(std::min<std::size_t>(moved, bytes.size()));
        Record(TrafficRecord::Kind::BulkOut, length, std::move(bytes), status);
        *transferred = moved;
        return Finish(status);
    }

private:
    void Record(TrafficRecord::Kind kind, std::uint32_t requested, std::vector<std::uint8_t> bytes,
                TransferStatus status)
    {
        TrafficRecord record;
        record.kind = kind;
        record.in = kind == TrafficRecord::Kind::BulkIn;
        record.endpoint = endpoint_;
        record.requested = requested;
        record.data = std::move(bytes);
        record.status = status;
        RecordTraffic(std::move(record));
    }

    static BOOL Refuse(DWORD error)
    {
        SetLastError(error);
        return FALSE;
    }

    // Turns a transfer's status into the result of a read or write. Nak counts as success, so a
    // read from a TestDevice with an empty queue returns TRUE with 0 bytes.
    static BOOL Finish(TransferStatus status)
    {
        switch (status) {
        case TransferStatus::Success:
        case TransferStatus::Nak:
            return TRUE;
        case TransferStatus::Stall:
            return Refuse(ERROR_GEN_FAILURE);
        case TransferStatus::NoDevice:
        default:
            return Refuse(ERROR_DEVICE_NOT_CONNECTED);
        }
    }

    const std::shared_ptr<usb::DeviceModel> model_;
    const std::uint8_t endpoint_;
};

// The Win32 error of a failed transfer, as over the driver.
DWORD ErrorOf(TransferStatus status)
{
    // Unlike in Finish, a Nak is an error here: a control request that is never answered ends as
    // ERROR_DEVICE_NOT_CONNECTED.
    return status == TransferStatus::Stall ? ERROR_GEN_FAILURE : ERROR_DEVICE_NOT_CONNECTED;
}

// Gives the error both ways, as the last error and as the return value, where 0 means success.
std::int32_t Fail(DWORD error)
{
    SetLastError(error);
    return static_cast<std::int32_t>(error);
}

// Null when the handle belongs to another kind of object, such as a pipe. The shared pointer keeps
// the object alive for the rest of the operation, even if the handle is closed meanwhile.
std::shared_ptr<DeviceHandleObject> DeviceOf(HANDLE device)
{
    return std::dynamic_pointer_cast<DeviceHandleObject>(win32::LookUpHandle(device));
}

// Runs one control transfer through a buffer of its own and records it, failed or not. For IN,
// only the bytes transferred reach the caller: if 8 of 18 arrive, the last 10 bytes of data keep
// their old values.
TransferStatus Control(usb::DeviceModel& model, const usb::SetupPacket& setup, std::uint8_t* data)
{
    std::vector<std::uint8_t> stage(setup.wLength);
    const bool in = (setup.bmRequestType & usb::REQUEST_DIRECTION_IN) != 0;
    // With no data stage nothing is copied, so data may then be null.
    if (!in && setup.wLength != 0) std::memcpy(stage.data(), data, setup.wLength);
    std::uint32_t transferred = 0;
    const TransferStatus status = model.ControlTransfer(setup, stage.data(), transferred);
    transferred = std::min<std::uint32_t>(transferred, setup.wLength);
    if (in && transferred != 0) std::memcpy(data, stage.data(), transferred);

    TrafficRecord record;
    record.kind = TrafficRecord::Kind::Control;
    record.in = in;
    record.requestType = setup.bmRequestType;
    record.request = setup.bRequest;
    record.value = setup.wValue;
    record.index = setup.wIndex;
    record.length = setup.wLength;
    // An IN record holds what was received, an OUT record all that was offered, even when the
    // device refused it.
    record.data.assign(stage.begin(), stage.begin() + (in ? transferred : setup.wLength));
    record.status = status;
    RecordTraffic(std::move(record));
    return status;
}

// A test's forced failure comes before its crafted bytes, and both come before the device. Neither
// of them causes a transfer, so no control traffic is recorded for them. The lock ends with the
// inner block, so the model is called without it.
std::optional<std::vector<std::uint8_t>> ConfigurationOf(usb::DeviceModel& model)
{
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.configurationFails) return std::nullopt;
        if (state.configurationBytes) return state.configurationBytes;
    }
    // The header first, for the total length; then the whole configuration.
    std::uint8_t header[9] = {};
    usb::SetupPacket setup;
    setup.bmRequestType = usb::REQUEST_DIRECTION_IN | usb::REQUEST_TYPE_STANDARD | usb::REQUEST_RECIPIENT_DEVICE;
    setup.bRequest = usb::REQUEST_GET_DESCRIPTOR;
    setup.wValue = static_cast<std::uint16_t>(usb::DESCRIPTOR_CONFIGURATION << 8);
    setup.wLength = sizeof header;
    if (Control(model, setup, header) != TransferStatus::Success) return std::nullopt;
    // Little-endian: 20 00 in these two bytes means 32. If the answer was too short to reach them
    // they are still zero, and the total is rejected below.
    const std::uint16_t total = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
    std::vector<std::uint8_t> bytes(total);
    setup.wLength = total;
    // A total smaller than the header is rejected before a second transfer is made. If the second
    // answer is short, the tail stays zero, and PipeEndpoint stops at the first zero length it
    // lands on.
    if (total < sizeof header || Control(model, setup, bytes.data()) != TransferStatus::Success) return std::nullopt;
    return bytes;
}

// The address of endpoint `pipeIndex` of interface `interfaceIndex`
// (alternate setting 0), counted in descriptor order.
std::optional<std::uint8_t> PipeEndpoint(const std::vector<std::uint8_t>& configuration, std::uint8_t interfaceIndex,
                                         std::uint8_t pipeIndex)
{
    // Both counters start at -1 so that the first match becomes 0. The interface is counted by
    // position and not by its stated number: with interfaces numbered 0 and 2, index 1 finds
    // number 2.
    int interfaceSeen = -1;
    bool inInterface = false;
    int endpointSeen = -1;
    // Each step advances by the descriptor's own length byte; a zero there would never advance, so
    // it ends the walk. Other descriptor types are stepped over.
    for (std::size_t at = 0; at + 2 <= configuration.size() && configuration[at] != 0; at += configuration[at]) {
        const std::uint8_t type = configuration[at + 1];
        if (type == usb::DESCRIPTOR_INTERFACE && at + 4 <= configuration.size()) {
            const bool alternateZero = configuration[at + 3] == 0;
            if (alternateZero) ++interfaceSeen;
            // Other alternate settings are not counted and their endpoints are passed over until
            // the next interface with setting 0.
            inInterface = alternateZero && interfaceSeen == interfaceIndex;
            endpointSeen = -1;
        } else if (type == usb::DESCRIPTOR_ENDPOINT && inInterface && at + 3 <= configuration.size()) {
            // For TestDevice's default shape, interface 0 has pipe 0 at 0x81 and pipe 1 at 0x02;
            // pipe 2 is not found.
            if (++endpointSeen == pipeIndex) return configuration[at + 2];
        }
    }
    return std::nullopt;
}

HANDLE OpenDevice()
{
    RecordCall("UsbOpenDevice");
    std::shared_ptr<usb::DeviceModel> model;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.openDeviceFails || !state.model) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // The remembered handle blocks a new open only while it still resolves to an object.
        if (state.openDevice != INVALID_HANDLE_VALUE && win32::LookUpHandle(state.openDevice)) {
            SetLastError(ERROR_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        // The copied pointer keeps the model alive for the transfer below, which runs without the
        // lock.
        model = state.model;
    }
    // A device that no longer answers cannot be opened.
    std::uint8_t descriptor[18] = {};
    usb::SetupPacket setup;
    setup.bmRequestType = usb::REQUEST_DIRECTION_IN | usb::REQUEST_TYPE_STANDARD | usb::REQUEST_RECIPIENT_DEVICE;
    setup.bRequest = usb::REQUEST_GET_DESCRIPTOR;
    setup.wValue = static_cast<std::uint16_t>(usb::DESCRIPTOR_DEVICE << 8);
    setup.wLength = sizeof descriptor;
    // Only the status matters; the descriptor's contents are not looked at.
    if (const TransferStatus status = Control(*model, setup, descriptor); status != TransferStatus::Success) {
        SetLastError(ErrorOf(status));
        return INVALID_HANDLE_VALUE;
    }

    auto object = std::make_shared<DeviceHandleObject>(model);
    HANDLE handle = win32::RegisterHandle(object);
    // Must be set before the handle goes out, or Close would not recognise its slot and the device
    // would stay busy until the handle stopped resolving.
    object->self = handle;
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    // The slot is taken only after the device has answered, so a failed open leaves it free.
    state.openDevice = handle;
    return handle;
}

std::int32_t CloseDevice(HANDLE device)
{
    RecordCall("UsbCloseDevice");
    // Checked first so that a pipe handle is refused here instead of being closed. The device slot
    // itself is freed by DeviceHandleObject::Close.
    if (!DeviceOf(device)) return Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(device) ? 0 : Fail(GetLastError());
}

HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    // Recorded before the handle is checked, so refused calls are listed too, for example as
    // "UsbOpenPipe(0,1)".
    RecordCall("UsbOpenPipe(" + std::to_string(interfaceIndex) + "," + std::to_string(pipeIndex) + ")");
    const auto object = DeviceOf(device);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    // The configuration is fetched anew for each open, which adds its control transfers to the
    // traffic unless a test supplies the bytes. An unreadable configuration and a pipe it does not
    // contain end in the same error.
    const auto configuration = ConfigurationOf(*object->model);
    const auto endpoint = configuration ? PipeEndpoint(*configuration, interfaceIndex, pipeIndex) : std::nullopt;
    if (!endpoint) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return win32::RegisterHandle(std::make_shared<PipeHandleObject>(object->model, *endpoint));
}

std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                            std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data)
{
    RecordCall("UsbControlRequest");
    const auto object = DeviceOf(device);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    // A vendor request; the selector is its recipient (0 the device, 1 an
    // interface, 2 an endpoint, 3 other), as over the driver.
    usb::SetupPacket setup;
    // A device-to-host request with selector 1 gives 0x80 | 0x40 | 0x01 = 0xC1.
    setup.bmRequestType =
        static_cast<std::uint8_t>((direction == USB_DIRECTION_DEVICE_TO_HOST ? usb::REQUEST_DIRECTION_IN : 0) |
                                  usb::REQUEST_TYPE_VENDOR | static_cast<std::uint8_t>(selector));
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    // The setup packet has 16 bits for the length, so this relies on length being at most 65535.
    setup.wLength = static_cast<std::uint16_t>(length);
    const TransferStatus status = Control(*object->model, setup, static_cast<std::uint8_t*>(data));
    return status == TransferStatus::Success ? 0 : Fail(ErrorOf(status));
}

std::int32_t CheckDevice(HANDLE device)
{
    RecordCall("UsbCheckDevice");
    const auto object = DeviceOf(device);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        // A result set by the test is returned as it is, without a transfer and without touching
        // the last error; the handle must still be valid.
        if (state.checkDeviceResult) return *state.checkDeviceResult;
    }
    std::uint8_t status[2] = {};
    usb::SetupPacket setup;
    setup.bmRequestType = usb::REQUEST_DIRECTION_IN | usb::REQUEST_TYPE_STANDARD | usb::REQUEST_RECIPIENT_DEVICE;
    setup.bRequest = usb::REQUEST_GET_STATUS;
    setup.wLength = sizeof status;
    const TransferStatus answer = Control(*object->model, setup, status);
    return answer == TransferStatus::Success ? 0 : Fail(ErrorOf(answer));
}

// There is nothing left to finish at this back end, so only the handle is checked and the device
// sees no traffic.
std::int32_t FinishOpen(HANDLE device)
{
    RecordCall("UsbFinishOpen");
    return DeviceOf(device) ? 0 : Fail(ERROR_INVALID_HANDLE);
}

bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written)
{
    RecordCall("UsbGetConfigurationDescriptor");
    const auto object = DeviceOf(device);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Read in a lock scope of its own, because ConfigurationOf takes the same non-recursive mutex.
    bool crafted;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        crafted = state.configurationBytes.has_value();
    }
    const auto configuration = ConfigurationOf(*object->model);
    if (!configuration) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    // Crafted bytes are copied as far as they fit, so that tests can put
    // descriptors past the end of the editor's buffer; a real
    // configuration that does not fit cannot be read.
    if (!crafted && configuration->size() > size) {
        // With 32 bytes and room for 16, a real configuration fails here, while a crafted one
        // succeeds with its first 16.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    *written = static_cast<std::uint32_t>(std::min<std::size_t>(configuration->size(), size));
    std::memcpy(buffer, configuration->data(), *written);
    return true;
}

// Entries are matched to the table's members by position. CloseDevice, CheckDevice and FinishOpen
// have the same signature, so swapping them would still compile.
constexpr orvex::backend::Operations OPERATIONS = {
    OpenDevice, CloseDevice, OpenPipe, ControlRequest, CheckDevice, FinishOpen, GetConfigurationDescriptor,
};

}  // namespace
}  // namespace substitute

const orvex::backend::Operations& orvex::backend::BackEnd()
{
    return substitute::OPERATIONS;
}

// Answers from the test's flag alone, with no handle or model needed, and is not added to the
// recorded calls.
USBLIB_API int USBLIB_CALL OrvexCameraIsSimulated(void)
{
    substitute::State& state = substitute::TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.cameraIsSimulated ? 1 : 0;
}
