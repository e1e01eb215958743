#include "DriverProtocol.h"

#if !defined(_WIN32)
#include <win32nt/devices.h>  // ERROR_IO_DEVICE, which win32/win32.h does not name
#endif

namespace orvex::protocol {
namespace {

const unsigned short VENDOR_FUNCTIONS[] = {
    ORVEX_URB_FUNCTION_VENDOR_DEVICE,
    ORVEX_URB_FUNCTION_VENDOR_INTERFACE,
    ORVEX_URB_FUNCTION_VENDOR_ENDPOINT,
    ORVEX_URB_FUNCTION_VENDOR_OTHER,
};

// A byte loop, not memcpy: orvex.dll links no C runtime.
void CopyBytes(unsigned char* to, const unsigned char* from, std::uint32_t size)
{
    for (std::uint32_t i = 0; i < size; ++i) to[i] = from[i];
}

// An open handle on a device that cannot take I/O any more: the driver
// refuses with STATUS_DELETE_PENDING, which Win32 reads as
// ERROR_ACCESS_DENIED; the handle was granted, so it means the camera is
// going.
DWORD OnOpenHandle(DWORD driverError)
{
    return driverError == ERROR_ACCESS_DENIED ? static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED) : driverError;
}

// Never 0 for a failure whose error went missing.
DWORD Failed(DWORD error)
{
    return error != 0 ? error : static_cast<DWORD>(ERROR_GEN_FAILURE);
}

DWORD ControlIn(const Port& port, HANDLE device, CONTROL_REQUEST_HEADER& header, std::uint32_t length, void* data)
{
    // Received into memory of our own: a data stage that a controller ends
    // short but successfully still reaches the output buffer, and the
    // caller's must keep what it held.
    unsigned char* received = nullptr;
    if (length != 0) {
        received = static_cast<unsigned char*>(port.Allocate(length));
        if (received == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD returned = 0;
    DWORD error =
        port.IoControl(device, IOCTL_ORVEX_CONTROL_IN, &header, CONTROL_HEADER_SIZE, received, length, &returned);
    if (error != 0)
        error = Failed(OnOpenHandle(error));
    else if (returned != length)
        error = ERROR_IO_DEVICE;
    else if (length != 0)
        CopyBytes(static_cast<unsigned char*>(data), received, length);
    if (received != nullptr) port.Release(received);
    return error;
}

DWORD ControlOut(const Port& port, HANDLE device, const CONTROL_REQUEST_HEADER& header, std::uint32_t length,
                 const void* data)
{
    const std::uint32_t inputLength = CONTROL_HEADER_SIZE + length;
    auto* input = static_cast<unsigned char*>(port.Allocate(inputLength));
    if (input == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    CopyBytes(input, reinterpret_cast<const unsigned char*>(&header), CONTROL_HEADER_SIZE);
    if (length != 0) CopyBytes(input + CONTROL_HEADER_SIZE, static_cast<const unsigned char*>(data), length);
    DWORD returned = 0;
    // No output buffer: the driver's byte count (the data length) then has
    // nothing to be copied into.
    const DWORD error = port.IoControl(device, IOCTL_ORVEX_CONTROL_OUT, input, inputLength, nullptr, 0, &returned);
    port.Release(input);
    return error != 0 ? Failed(OnOpenHandle(error)) : 0;
}

char* AppendDecimal(char* out, std::uint32_t value)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

}  // namespace

unsigned short VendorFunction(std::int32_t selector)
{
    return VENDOR_FUNCTIONS[selector];
}

CONTROL_REQUEST_HEADER ControlHeader(std::int32_t selector, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index)
{
    CONTROL_REQUEST_HEADER header = {};
    header.UrbFunction = VendorFunction(selector);
    header.Request = request;
    header.Value = value;
    header.Index = index;
    return header;
}

DWORD ControlRequest(const Port& port, HANDLE device, std::int32_t direction, std::int32_t selector,
                     std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data)
{
    CONTROL_REQUEST_HEADER header = ControlHeader(selector, request, value, index);
    return direction == USB_DIRECTION_DEVICE_TO_HOST ? ControlIn(port, device, header, length, data)
                                                     : ControlOut(port, device, header, length, data);
}

std::int32_t CheckDevice(const Port& port, HANDLE device)
{
    std::uint32_t canAcceptIo = 0;
    DWORD returned = 0;
    const DWORD error =
        port.IoControl(device, IOCTL_ORVEX_CAN_ACCEPT_IO, nullptr, 0, &canAcceptIo, sizeof(canAcceptIo), &returned);
    if (error != 0) return static_cast<std::int32_t>(Failed(OnOpenHandle(error)));
    return returned == sizeof(canAcceptIo) && canAcceptIo == 1 ? 0 : 1;
}

DWORD GetConfigurationDescriptor(const Port& port, HANDLE device, void* buffer, std::uint32_t size,
                                 std::uint32_t* written)
{
    DWORD returned = 0;
    const DWORD error =
        port.IoControl(device, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, nullptr, 0, buffer, size, &returned);
    if (error == ERROR_INVALID_PARAMETER)
        return ERROR_INSUFFICIENT_BUFFER;  // the driver's only refusal of this code: the chain is longer than size
    if (error != 0) return Failed(OnOpenHandle(error));
    *written = returned;
    return 0;
}

DWORD DeviceOpenError(DWORD driverError)
{
    // The link is the driver's own and the name empty: the one refusal of
    // such an open is that another handle holds the device.
    return Failed(driverError == ERROR_INVALID_PARAMETER ? static_cast<DWORD>(ERROR_BUSY) : driverError);
}

DWORD PipeOpenError(DWORD driverError)
{
    if (driverError == ERROR_INVALID_PARAMETER) return ERROR_FILE_NOT_FOUND;
    return Failed(OnOpenHandle(driverError));
}

std::uint32_t PipeSuffix(char (&suffix)[PIPE_SUFFIX_CAPACITY], std::uint32_t interfaceIndex, std::uint32_t pipeIndex)
{
    char* out = suffix;
    *out++ = '\\';
    out = AppendDecimal(out, interfaceIndex);
    *out++ = '\\';
    out = AppendDecimal(out, pipeIndex);
    return static_cast<std::uint32_t>(out - suffix);
}

}  // namespace orvex::protocol
