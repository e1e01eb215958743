// A camera opened through libusb, and the win32 handles the library gives
// out on it: the device handle and one handle per pipe.
//
// The device handle owns the libusb handle and the claimed interfaces;
// closing it releases them and closes the libusb handle, after which its
// pipe handles fail every transfer. A transfer in progress keeps the camera
// open until it returns (at most the transfer time-out).
#pragma once

#include <win32/win32.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

struct libusb_context;
struct libusb_device_handle;

namespace orvex::libusb {

struct Endpoint {
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
};

// An interface of the camera's configuration, alternate setting 0, with its
// endpoints in the order of their descriptors.
struct Interface {
    std::uint8_t number = 0;
    std::vector<Endpoint> endpoints;
};

class OpenCamera {
public:
    // Takes over `handle`, whose `interfaces` are claimed, and keeps the
    // libusb context it was opened in until it is closed.
    OpenCamera(std::shared_ptr<libusb_context> context, libusb_device_handle* handle, std::uint8_t configurationIndex,
               std::vector<Interface> interfaces);
    ~OpenCamera();
    OpenCamera(const OpenCamera&) = delete;
    OpenCamera& operator=(const OpenCamera&) = delete;

    // Releases the interfaces and closes the libusb handle; waits for
    // transfers in progress. Later calls do nothing.
    void Close();
    bool IsClosed() const;

    // The endpoint at `pipeIndex` of the interface at `interfaceIndex`, or
    // null when there is none.
    const Endpoint* FindPipe(std::uint8_t interfaceIndex, std::uint8_t pipeIndex) const;

    // A control transfer on the default pipe: the libusb result (bytes moved,
    // or a negative libusb_error; LIBUSB_ERROR_NO_DEVICE once closed).
    int Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint8_t* data, std::uint16_t length);

    // A bulk or interrupt transfer: 0 or a negative libusb_error, with the
    // bytes moved in `moved` either way. A stalled endpoint is cleared
    // before the error is returned, so that the next transfer can run.
    int Transfer(const Endpoint& endpoint, std::uint8_t* data, int length, int& moved);

    // The configuration descriptor with its interface and endpoint
    // descriptors, as the camera sends it; empty when it cannot be read.
    // The libusb_error in `error` when empty.
    std::vector<std::uint8_t> ReadConfigurationDescriptor(int& error);

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<libusb_context> context_;
    libusb_device_handle* handle_;
    std::uint8_t configurationIndex_;
    std::vector<Interface> interfaces_;
};

// The device handle's object in the win32 handle table.
class DeviceHandle final : public win32::HandleObject {
public:
    explicit DeviceHandle(std::shared_ptr<OpenCamera> camera) : camera_(std::move(camera)) {}
    BOOL Close() override;
    const std::shared_ptr<OpenCamera>& Camera() const { return camera_; }

private:
    std::shared_ptr<OpenCamera> camera_;
};

// A pipe handle: ReadFile on a bulk-in or interrupt-in pipe and WriteFile on
// a bulk-out or interrupt-out pipe are synchronous transfers of the whole
// length; they report the bytes moved, also when they fail.
class PipeHandle final : public win32::HandleObject {
public:
    PipeHandle(std::shared_ptr<OpenCamera> camera, Endpoint endpoint) : camera_(std::move(camera)), endpoint_(endpoint)
    {
    }
    BOOL Read(void* buffer, DWORD length, DWORD* transferred) override;
    BOOL Write(const void* buffer, DWORD length, DWORD* transferred) override;

private:
    BOOL Transfer(bool in, std::uint8_t* buffer, DWORD length, DWORD* transferred);

    std::shared_ptr<OpenCamera> camera_;
    Endpoint endpoint_;
};

// The open camera behind a device handle of this library, or null when the
// handle is not one (a pipe handle, another library's, closed, invalid).
std::shared_ptr<OpenCamera> CameraOfDeviceHandle(HANDLE device);

}  // namespace orvex::libusb
