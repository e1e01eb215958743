// The library over the orvex driver's interface: the device is the first
// enabled instance of the driver's interface class, opened with an empty
// name; pipes are opened by a name holding the interface and pipe numbers;
// everything else is one of the driver's control codes. What is said to the
// driver and how its answers are read is protocol/DriverProtocol.h, which
// orvex.dll runs too; here are the parts of this system: the embedded
// driver, the handle bookkeeping and the deadline thread.
//
// Every call that waits for the camera has a time limit (TransferDeadline):
// the library's own control requests, and the reads and writes a caller
// makes on the pipe handles, which the library hands out wrapped so that it
// sees each one start and end.
#include "DriverBackEnd.h"

#include "Diagnostics.h"
#include "DriverProtocol.h"
#include "TransferDeadline.h"

#include <orvex/embedded.h>
#include <simcamera/SimCamera.h>
#include <win32nt/devices.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvex::driver {
namespace {

const win32nt::InterfaceClass orvexInterfaceClass = ORVEX_INTERFACE_GUID_INITIALIZER;

// The end of a call made under `deadline`: a call that ran out of time was
// cancelled and fails with ERROR_SEM_TIMEOUT, whatever it returned; any
// other keeps its own result and error.
BOOL FinishInTime(TransferDeadline& deadline, BOOL ok)
{
    const DWORD error = GetLastError();
    if (deadline.Expired()) {
        SetLastError(ERROR_SEM_TIMEOUT);
        return FALSE;
    }
    SetLastError(error);
    return ok;
}

// The protocol's device control request: it gives up when the camera does
// not answer in time, and the request is then cancelled.
DWORD BoundedIoControl(HANDLE device, DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength,
                       DWORD* returned)
{
    TransferDeadline deadline(device);
    if (FinishInTime(deadline,
                     DeviceIoControl(device, code, input, inputLength, output, outputLength, returned, nullptr)))
        return 0;
    *returned = 0;
    return GetLastError();
}

void* Allocate(std::uint32_t size)
{
    return std::malloc(size);
}

void Release(void* memory)
{
    std::free(memory);
}

constexpr protocol::Port PORT = {BoundedIoControl, Allocate, Release};

// A pipe handle as the caller sees it: the driver's pipe file, with each
// read and write limited in time. A transfer that runs out of time is
// cancelled and fails with ERROR_SEM_TIMEOUT, reporting the bytes that had
// moved.
class TimedPipe final : public win32::HandleObject {
public:
    explicit TimedPipe(HANDLE pipe) : pipe_(pipe) {}

    BOOL Read(void* buffer, DWORD length, DWORD* transferred) override
    {
        TransferDeadline deadline(pipe_);
        return FinishInTime(deadline, ReadFile(pipe_, buffer, length, transferred, nullptr));
    }

    BOOL Write(const void* buffer, DWORD length, DWORD* transferred) override
    {
        TransferDeadline deadline(pipe_);
        return FinishInTime(deadline, WriteFile(pipe_, buffer, length, transferred, nullptr));
    }

    BOOL CancelIo() override { return CancelIoEx(pipe_, nullptr); }

    BOOL Close() override { return CloseHandle(pipe_); }

private:
    const HANDLE pipe_;
};

std::string SimulatedCameraId()
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", simcamera::VENDOR_ID, simcamera::PRODUCT_ID);
    return text;
}

// The device handles this back end has handed out, each with the link it
// was opened on, so that a pipe can be opened below it. Kept for the life of
// the process.
struct OpenDevices {
    std::mutex lock;
    std::unordered_map<HANDLE, std::u16string> paths;
};

OpenDevices& Devices()
{
    static OpenDevices* devices = new OpenDevices;
    return *devices;
}

HANDLE OpenFile(const std::u16string& path)
{
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// The value and the last error of a failed call.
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

HANDLE OpenDevice()
{
    // No real camera is configured: the simulated one, in this process.
    ReportChoiceOnce("simulated camera " + SimulatedCameraId() + " (ORVEX_CAMERA is not set)");
    if (!embedded::IsRunning() && !embedded::Start()) return FailOpen(ERROR_DEVICE_NOT_CONNECTED);
    std::vector<std::u16string> instances = win32nt::EnabledInterfaceInstances(orvexInterfaceClass);
    if (instances.empty()) return FailOpen(ERROR_FILE_NOT_FOUND);
    const std::u16string& path = instances.front();
    HANDLE device = OpenFile(path);
    if (device == INVALID_HANDLE_VALUE) return FailOpen(protocol::DeviceOpenError(GetLastError()));
    std::lock_guard<std::mutex> guard(Devices().lock);
    Devices().paths[device] = path;
    return device;
}

std::int32_t CloseDevice(HANDLE device)
{
    {
        std::lock_guard<std::mutex> guard(Devices().lock);
        Devices().paths.erase(device);
    }
    if (CloseHandle(device)) return 0;
    const DWORD error = GetLastError();
    return Fail(error != 0 ? error : ERROR_GEN_FAILURE);
}

HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex)
{
    std::u16string path;
    {
        std::lock_guard<std::mutex> guard(Devices().lock);
        auto found = Devices().paths.find(device);
        if (found == Devices().paths.end()) return FailOpen(ERROR_INVALID_HANDLE);
        path = found->second;
    }
    char suffix[protocol::PIPE_SUFFIX_CAPACITY];
    path.append(suffix, suffix + protocol::PipeSuffix(suffix, interfaceIndex, pipeIndex));
    HANDLE pipe = OpenFile(path);
    if (pipe == INVALID_HANDLE_VALUE) return FailOpen(protocol::PipeOpenError(GetLastError()));
    HANDLE timed = win32::RegisterHandle(std::make_shared<TimedPipe>(pipe));
    if (timed == INVALID_HANDLE_VALUE) CloseHandle(pipe);
    return timed;
}

std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                            std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data)
{
    const DWORD error =
        protocol::ControlRequest(PORT, device, direction, selector, request, value, index, length, data);
    return error != 0 ? Fail(error) : 0;
}

std::int32_t CheckDevice(HANDLE device)
{
    const std::int32_t result = protocol::CheckDevice(PORT, device);
    if (result > 1) SetLastError(static_cast<DWORD>(result));
    return result;
}

std::int32_t FinishOpen(HANDLE device)
{
    std::lock_guard<std::mutex> guard(Devices().lock);
    return Devices().paths.count(device) ? 0 : Fail(ERROR_INVALID_HANDLE);
}

bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written)
{
    const DWORD error = protocol::GetConfigurationDescriptor(PORT, device, buffer, size, written);
    if (error != 0) SetLastError(error);
    return error == 0;
}

constexpr backend::Operations OPERATIONS = {
    OpenDevice, CloseDevice, OpenPipe, ControlRequest, CheckDevice, FinishOpen, GetConfigurationDescriptor,
};

}  // namespace

const backend::Operations& BackEnd()
{
    return OPERATIONS;
}

std::vector<std::string> ListCameras()
{
    return {SimulatedCameraId() + " simulated camera"};
}

}  // namespace orvex::driver
