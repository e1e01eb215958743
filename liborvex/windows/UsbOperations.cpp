// The seven operations of orvex.dll, on the orvex driver's device interface:
// the device is a file opened on the interface's symbolic link with an empty
// name, each pipe a file opened with the driver's pipe name behind it; the
// descriptor, the readiness test and the control requests are the driver's
// control codes, spoken as liborvex speaks them (protocol/DriverProtocol.h),
// the bulk data ordinary ReadFile/WriteFile calls on the pipe handles. What
// is Windows' own here: finding the device (DevicePath.h), keeping its
// handles (OpenDevices.h) and the time limit of every call that waits for
// the camera (Deadlines.h). This is the back end of the exported operations
// (contract/CheckedOperations.cpp), which have checked the arguments first.
#include "BackEndOperations.h"

#include "Deadlines.h"
#include "DevicePath.h"
#include "DriverProtocol.h"
#include "OpenDevices.h"

using namespace orvexdll;

namespace {

constexpr std::int32_t OPERATION_SUCCEEDED = 0;

HANDLE FailOpen(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

std::int32_t Fail(DWORD error)
{
    SetLastError(error);
    return static_cast<std::int32_t>(error);
}

HANDLE OpenFile(const WCHAR* path)
{
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD BoundedIoControl(HANDLE device, DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength,
                       DWORD* returned)
{
    if (BoundedDeviceIoControl(device, code, input, inputLength, output, outputLength, returned)) return ERROR_SUCCESS;
    *returned = 0;
    return GetLastError();
}

void* Allocate(std::uint32_t size)
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void Release(void* memory)
{
    HeapFree(GetProcessHeap(), 0, memory);
}

constexpr orvex::protocol::Port DRIVER_PORT = {BoundedIoControl, Allocate, Release};

HANDLE OpenDevice()
{
    WCHAR* path = FindFirstInterfacePath();
    if (path == nullptr) return FailOpen(ERROR_FILE_NOT_FOUND);
    HANDLE device = OpenFile(path);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        FreePath(path);
        return FailOpen(orvex::protocol::DeviceOpenError(error));
    }
    if (!RememberDevice(device, path)) {
        CloseHandle(device);
        return FailOpen(ERROR_TOO_MANY_OPEN_FILES);
    }
    return device;
}

std::int32_t CloseDevice(HANDLE device)
{
    ForgetDevice(device);
    if (CloseHandle(device)) return OPERATION_SUCCEEDED;
    const DWORD error = GetLastError();
    return Fail(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    WCHAR* devicePath = CopyDevicePath(device);
    if (devicePath == nullptr) return FailOpen(GetLastError());
    WCHAR* pipePath = MakePipePath(devicePath, interfaceIndex, pipeIndex);
    FreePath(devicePath);
    if (pipePath == nullptr) return FailOpen(ERROR_NOT_ENOUGH_MEMORY);
    HANDLE pipe = OpenFile(pipePath);
    const DWORD openError = GetLastError();
    FreePath(pipePath);
    if (pipe == INVALID_HANDLE_VALUE) return FailOpen(orvex::protocol::PipeOpenError(openError));
    if (!WatchPipe(device, pipe)) {
        // A pipe whose transfers could run without a limit is not handed out.
        const DWORD error = GetLastError();
        CloseHandle(pipe);
        return FailOpen(error != ERROR_SUCCESS ? error : ERROR_TOO_MANY_OPEN_FILES);
    }
    return pipe;
}

std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                            std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data)
{
    // The transfer this request announced, if any, comes next, on the
    // caller's thread: the pipes are watched from the moment it returns.
    StopPipeTimer(device);
    const DWORD error =
        orvex::protocol::ControlRequest(DRIVER_PORT, device, direction, selector, request, value, index, length, data);
    StartPipeTimer(device);
    return error != ERROR_SUCCESS ? Fail(error) : OPERATION_SUCCEEDED;
}

std::int32_t CheckDevice(HANDLE device)
{
    const std::int32_t result = orvex::protocol::CheckDevice(DRIVER_PORT, device);
    if (result > 1) SetLastError(static_cast<DWORD>(result));
    return result;
}

std::int32_t FinishOpen(HANDLE device)
{
    // The device is open and configured once UsbCheckDevice has passed;
    // nothing is left to do, but the handle must be one of ours.
    WCHAR* path = CopyDevicePath(device);
    if (path == nullptr) return Fail(GetLastError());
    FreePath(path);
    return OPERATION_SUCCEEDED;
}

bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written)
{
    const DWORD error = orvex::protocol::GetConfigurationDescriptor(DRIVER_PORT, device, buffer, size, written);
    if (error != ERROR_SUCCESS) SetLastError(error);
    return error == ERROR_SUCCESS;
}

constexpr orvex::backend::Operations WINDOWS_OPERATIONS = {
    OpenDevice, CloseDevice, OpenPipe, ControlRequest, CheckDevice, FinishOpen, GetConfigurationDescriptor,
};

}  // namespace

const orvex::backend::Operations& orvex::backend::BackEnd()
{
    return WINDOWS_OPERATIONS;
}
