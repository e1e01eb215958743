// The seven operations of orvex.dll, on the orvex driver's device interface:
// the device is a file opened on the interface's symbolic link with an empty
// name, each pipe a file opened with "\<interface>\<pipe>" behind it; the
// descriptor, the readiness test and the control requests are device control
// requests of the driver, the bulk data ordinary ReadFile/WriteFile calls on
// the pipe handles. Every call that waits for the camera has a time limit
// (Deadlines.h). These are the back end of the exported operations
// (contract/CheckedOperations.cpp), which have checked the arguments first.
#include "BackEndOperations.h"

#include "Deadlines.h"
#include "DevicePath.h"
#include "OpenDevices.h"
#include "orvexioctl.h"

using namespace orvexdll;

namespace {

constexpr std::int32_t kSuccess = 0;

// A failure as the library reports it: the Win32 error, never 0.
std::int32_t Failure()
{
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<std::int32_t>(error) : static_cast<std::int32_t>(ERROR_GEN_FAILURE);
}

std::int32_t Failure(DWORD error)
{
    SetLastError(error);
    return Failure();
}

HANDLE OpenFile(const wchar_t* path)
{
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CopyBytes(unsigned char* to, const unsigned char* from, std::uint32_t size)
{
    for (std::uint32_t i = 0; i < size; ++i)
        to[i] = from[i];
}

// The vendor request that each selector names: 0 to the device, 1 to an
// interface, 2 to an endpoint, 3 to another recipient (wIndex says which).
const unsigned short kVendorFunctions[] = {
    ORVEX_URB_FUNCTION_VENDOR_DEVICE, ORVEX_URB_FUNCTION_VENDOR_INTERFACE,
    ORVEX_URB_FUNCTION_VENDOR_ENDPOINT, ORVEX_URB_FUNCTION_VENDOR_OTHER,
};

std::int32_t ControlIn(HANDLE device, const CONTROL_REQUEST_HEADER& header, std::uint32_t length, void* data)
{
    DWORD returned = 0;
    if (!BoundedDeviceIoControl(device, IOCTL_ORVEX_CONTROL_IN, const_cast<CONTROL_REQUEST_HEADER*>(&header),
                                sizeof(header), data, length, &returned))
        return Failure();
    // A short data stage is a failure: the caller's buffer then keeps what
    // it held, instead of a mix of old and new bytes.
    return returned == length ? kSuccess : Failure(ERROR_IO_DEVICE);
}

std::int32_t ControlOut(HANDLE device, const CONTROL_REQUEST_HEADER& header, std::uint32_t length, const void* data)
{
    // The driver takes the header and the data stage as one input buffer.
    const std::uint32_t inputLength = sizeof(header) + length;
    auto* input = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, inputLength));
    if (input == nullptr)
        return Failure(ERROR_NOT_ENOUGH_MEMORY);
    CopyBytes(input, reinterpret_cast<const unsigned char*>(&header), sizeof(header));
    if (length != 0)
        CopyBytes(input + sizeof(header), static_cast<const unsigned char*>(data), length);
    DWORD returned = 0;
    // No output buffer: the driver's byte count (the data length) then has
    // nothing to be copied into.
    const BOOL sent = BoundedDeviceIoControl(device, IOCTL_ORVEX_CONTROL_OUT, input, inputLength, nullptr, 0, &returned);
    const DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, input);
    return sent ? kSuccess : Failure(error);
}

} // namespace

namespace orvex::backend {

HANDLE OpenDevice()
{
    wchar_t* path = FindFirstInterfacePath();
    if (path == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE device = OpenFile(path);
    if (device == INVALID_HANDLE_VALUE) {
        FreePath(path);
        return INVALID_HANDLE_VALUE;
    }
    if (!RememberDevice(device, path)) {
        CloseHandle(device);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    return device;
}

std::int32_t CloseDevice(HANDLE device)
{
    ForgetDevice(device);
    return CloseHandle(device) ? kSuccess : Failure();
}

HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    wchar_t* devicePath = CopyDevicePath(device);
    if (devicePath == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    wchar_t* pipePath = MakePipePath(devicePath, interfaceIndex, pipeIndex);
    FreePath(devicePath);
    if (pipePath == nullptr)
        return INVALID_HANDLE_VALUE;
    HANDLE pipe = OpenFile(pipePath);
    FreePath(pipePath);
    if (pipe != INVALID_HANDLE_VALUE && !WatchPipe(device, pipe)) {
        // A pipe whose transfers could run without a limit is not handed out.
        const DWORD error = GetLastError();
        CloseHandle(pipe);
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}

std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                            std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data)
{
    CONTROL_REQUEST_HEADER header = {};
    header.UrbFunction = kVendorFunctions[selector];
    header.Request = request;
    header.Value = value;
    header.Index = index;
    // The transfer this request announced, if any, comes next, on the
    // caller's thread: the pipes are watched from the moment it returns.
    StopPipeTimer(device);
    const std::int32_t result = direction == USB_DIRECTION_DEVICE_TO_HOST ? ControlIn(device, header, length, data)
                                                                           : ControlOut(device, header, length, data);
    const DWORD error = GetLastError();
    StartPipeTimer(device);
    SetLastError(error);
    return result;
}

std::int32_t CheckDevice(HANDLE device)
{
    std::uint32_t canAcceptIo = 0;
    DWORD returned = 0;
    if (!BoundedDeviceIoControl(device, IOCTL_ORVEX_CAN_ACCEPT_IO, nullptr, 0, &canAcceptIo, sizeof(canAcceptIo),
                                &returned))
        return Failure();
    return returned == sizeof(canAcceptIo) && canAcceptIo == 1 ? kSuccess : 1;
}

std::int32_t FinishOpen(HANDLE device)
{
    // The device is open and configured once UsbCheckDevice has passed;
    // nothing is left to do, but the handle must be one of ours.
    wchar_t* path = CopyDevicePath(device);
    if (path == nullptr)
        return Failure(ERROR_INVALID_HANDLE);
    FreePath(path);
    return kSuccess;
}

bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written)
{
    DWORD returned = 0;
    if (!BoundedDeviceIoControl(device, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, nullptr, 0, buffer, size, &returned))
        return false;
    *written = returned;
    return true;
}

} // namespace orvex::backend
