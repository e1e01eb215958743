// The library over the orvex driver's interface: the device is the first
// enabled instance of the driver's interface class, opened with an empty
// name; pipes are opened by a name holding the interface and pipe numbers;
// everything else is one of the driver's control codes.
//
// Every call that waits for the camera has a time limit (TransferDeadline):
// the library's own control requests, and the reads and writes a caller
// makes on the pipe handles, which the library hands out wrapped so that it
// sees each one start and end.
#include "Backend.h"
#include "Diagnostics.h"
#include "TransferDeadline.h"

#include <orvex/UsbLibrary.h>
#include <orvex/embedded.h>
#include <orvexioctl.h>
#include <simcamera/SimCamera.h>
#include <win32nt/devices.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvex {
namespace {

const win32nt::InterfaceClass orvexInterfaceClass = ORVEX_INTERFACE_GUID_INITIALIZER;

constexpr std::uint32_t CONTROL_HEADER_SIZE = sizeof(CONTROL_REQUEST_HEADER);
static_assert(CONTROL_HEADER_SIZE == 16, "the driver reads a 16-byte header");

// The driver's URB function for each selector: the recipient of a vendor
// request.
const unsigned short VENDOR_FUNCTIONS[] = {
    ORVEX_URB_FUNCTION_VENDOR_DEVICE,
    ORVEX_URB_FUNCTION_VENDOR_INTERFACE,
    ORVEX_URB_FUNCTION_VENDOR_ENDPOINT,
    ORVEX_URB_FUNCTION_VENDOR_OTHER,
};

// A failure as the library reports it: the Win32 error, never 0.
std::int32_t Failure()
{
    DWORD error = GetLastError();
    return error ? static_cast<std::int32_t>(error) : static_cast<std::int32_t>(ERROR_GEN_FAILURE);
}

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

// A device control request that gives up when the camera does not answer
// in time: the request is cancelled and the call fails with ERROR_SEM_TIMEOUT.
BOOL BoundedIoControl(HANDLE device, DWORD code, void* inBuffer, DWORD inLength, void* outBuffer, DWORD outLength,
                      DWORD* returned)
{
    TransferDeadline deadline(device);
    const BOOL ok = FinishInTime(
        deadline, DeviceIoControl(device, code, inBuffer, inLength, outBuffer, outLength, returned, nullptr));
    if (!ok)
        *returned = 0;
    return ok;
}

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

class DriverBackend final : public Backend {
public:
    bool IsSimulated() const override { return true; }

    std::vector<std::string> ListCameras() override { return {SimulatedCameraId() + " simulated camera"}; }

    HANDLE OpenDevice() override
    {
        // No real camera is configured: the simulated one, in this process.
        ReportChoiceOnce("simulated camera " + SimulatedCameraId() + " (ORVEX_CAMERA is not set)");
        if (!embedded::IsRunning() && !embedded::Start()) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return INVALID_HANDLE_VALUE;
        }
        std::vector<std::u16string> instances = win32nt::EnabledInterfaceInstances(orvexInterfaceClass);
        if (instances.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        const std::u16string& path = instances.front();
        HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            return device;
        std::lock_guard<std::mutex> guard(lock_);
        devicePaths_[device] = path;
        return device;
    }

    std::int32_t CloseDevice(HANDLE device) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            devicePaths_.erase(device);
        }
        return CloseHandle(device) ? 0 : Failure();
    }

    HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex) override
    {
        std::u16string path;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto found = devicePaths_.find(device);
            if (found == devicePaths_.end()) {
                SetLastError(ERROR_INVALID_HANDLE);
                return INVALID_HANDLE_VALUE;
            }
            path = found->second;
        }
        // The driver takes the first two runs of digits as the interface and
        // the pipe: \<interface>\<pipe>.
        path += u"\\" + win32nt::Widen(std::to_string(interfaceIndex)) + u"\\" +
                win32nt::Widen(std::to_string(pipeIndex));
        HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            return pipe;
        HANDLE timed = win32::RegisterHandle(std::make_shared<TimedPipe>(pipe));
        if (timed == INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
        return timed;
    }

    std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector, std::uint8_t request,
                                std::uint16_t value, std::uint16_t index, std::uint32_t length, void* data) override
    {
        CONTROL_REQUEST_HEADER header{};
        header.UrbFunction = VENDOR_FUNCTIONS[selector];
        // A short data stage is a failure: the caller's buffer then keeps
        // what it held, instead of a mix of old and new bytes.
        header.TransferFlags = 0;
        header.RequestType = 0;
        header.Request = request;
        header.Value = value;
        header.Index = index;
        DWORD returned = 0;
        if (direction == USB_DIRECTION_DEVICE_TO_HOST) {
            if (!BoundedIoControl(device, IOCTL_ORVEX_CONTROL_IN, &header, CONTROL_HEADER_SIZE, data, length,
                                  &returned))
                return Failure();
            if (returned != length) {
                SetLastError(ERROR_IO_DEVICE);
                return Failure();
            }
            return 0;
        }
        std::vector<std::uint8_t> input(CONTROL_HEADER_SIZE + length);
        std::memcpy(input.data(), &header, CONTROL_HEADER_SIZE);
        if (length)
            std::memcpy(input.data() + CONTROL_HEADER_SIZE, data, length);
        if (!BoundedIoControl(device, IOCTL_ORVEX_CONTROL_OUT, input.data(), static_cast<DWORD>(input.size()),
                              nullptr, 0, &returned))
            return Failure();
        return 0;
    }

    std::int32_t CheckDevice(HANDLE device) override
    {
        std::uint32_t canAcceptIo = 0;
        DWORD returned = 0;
        if (!BoundedIoControl(device, IOCTL_ORVEX_CAN_ACCEPT_IO, nullptr, 0, &canAcceptIo, sizeof canAcceptIo,
                              &returned))
            return Failure();
        return returned == sizeof canAcceptIo && canAcceptIo == 1 ? 0 : 1;
    }

    std::int32_t FinishOpen(HANDLE device) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!devicePaths_.count(device)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return static_cast<std::int32_t>(ERROR_INVALID_HANDLE);
        }
        return 0;
    }

    bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size, std::uint32_t* written) override
    {
        DWORD returned = 0;
        if (!BoundedIoControl(device, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR, nullptr, 0, buffer, size,
                              &returned))
            return false;
        *written = returned;
        return true;
    }

private:
    std::mutex lock_;
    std::unordered_map<HANDLE, std::u16string> devicePaths_;
};

} // namespace

std::unique_ptr<Backend> CreateDriverBackend()
{
    return std::make_unique<DriverBackend>();
}

} // namespace orvex
