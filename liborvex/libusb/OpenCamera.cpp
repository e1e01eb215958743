/*
 * Runs control, bulk and interrupt transfers on one opened camera and ties its lifetime to the
 * win32 handles. Device and pipe handles share one OpenCamera, so a read or write goes from the
 * pipe handle through its direction check to the camera and libusb. Transfers hold the lock shared
 * and can overlap; closing takes it exclusively and nulls the libusb handle, which later transfers
 * find and refuse with LIBUSB_ERROR_NO_DEVICE.
 */
#include "OpenCamera.h"

#include "Errors.h"
#include "TransferLimits.h"

#include <libusb.h>

#include <climits>
#include <mutex>

namespace orvex::libusb {

OpenCamera::OpenCamera(std::shared_ptr<libusb_context> context, libusb_device_handle* handle,
                       std::uint8_t configurationIndex, std::vector<Interface> interfaces)
    : context_(std::move(context)),
      handle_(handle),
      configurationIndex_(configurationIndex),
      interfaces_(std::move(interfaces))
{
}

OpenCamera::~OpenCamera()
{
    Close();
}

void OpenCamera::Close()
{
    std::unique_lock<std::shared_mutex> guard(lock_);
    // The destructor calls this again after an explicit close; the null handle stops a second
    // release.
    if (!handle_) return;
    // Releasing fails on a camera that has gone; the handle is closed all the
    // same, which is what frees the device node.
    for (const Interface& interface : interfaces_) libusb_release_interface(handle_, interface.number);
    libusb_close(handle_);
    handle_ = nullptr;
    // Dropped last: the final reference runs libusb_exit, which must come after the handle is
    // closed.
    context_.reset();
}

bool OpenCamera::IsClosed() const
{
    std::shared_lock<std::shared_mutex> guard(lock_);
    return handle_ == nullptr;
}

const Endpoint* OpenCamera::FindPipe(std::uint8_t interfaceIndex, std::uint8_t pipeIndex) const
{
    // Indices are positions in the lists, not USB numbers: interfaces numbered 0 and 2 are at 0
    // and 1. The lists never change after construction, so no lock is needed and the pointer lives
    // as long as the camera.
    if (interfaceIndex >= interfaces_.size()) return nullptr;
    const std::vector<Endpoint>& endpoints = interfaces_[interfaceIndex].endpoints;
    return pipeIndex < endpoints.size() ? &endpoints[pipeIndex] : nullptr;
}

int OpenCamera::Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length)
{
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (!handle_) return LIBUSB_ERROR_NO_DEVICE;
    return libusb_control_transfer(handle_, requestType, request, value, index, data, length, TRANSFER_TIMEOUT_MS);
}

int OpenCamera::Transfer(const Endpoint& endpoint, std::uint8_t* data, int length, int& moved)
{
    // Set before the early returns, so that a refused transfer reports zero bytes.
    moved = 0;
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (!handle_) return LIBUSB_ERROR_NO_DEVICE;
    // The low two bits hold the type: 2 is bulk, 3 interrupt; control and isochronous endpoints
    // are refused.
    const auto type = endpoint.attributes & LIBUSB_TRANSFER_TYPE_MASK;
    int result;
    if (type == LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK)
        result = libusb_bulk_transfer(handle_, endpoint.address, data, length, &moved, TRANSFER_TIMEOUT_MS);
    else if (type == LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT)
        result = libusb_interrupt_transfer(handle_, endpoint.address, data, length, &moved, TRANSFER_TIMEOUT_MS);
    else
        return LIBUSB_ERROR_NOT_SUPPORTED;
    // A halted endpoint stays halted until the host clears it; the driver
    // resets the pipe after a failed transfer for the same reason.
    if (result == LIBUSB_ERROR_PIPE) libusb_clear_halt(handle_, endpoint.address);
    return result;
}

std::vector<std::uint8_t> OpenCamera::ReadConfigurationDescriptor(int& error)
{
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (!handle_) {
        error = LIBUSB_ERROR_NO_DEVICE;
        return {};
    }
    // The fixed part first, for the total length of the chain.
    std::uint8_t header[LIBUSB_DT_CONFIG_SIZE] = {};
    int result = libusb_get_descriptor(handle_, LIBUSB_DT_CONFIG, configurationIndex_, header, sizeof header);
    if (result < 0) {
        error = result;
        return {};
    }
    // The total is little-endian: bytes 0x2E, 0x01 give 46 + 256 = 302.
    const int total = header[2] | (header[3] << 8);
    if (result < LIBUSB_DT_CONFIG_SIZE || header[1] != LIBUSB_DT_CONFIG || total < LIBUSB_DT_CONFIG_SIZE) {
        error = LIBUSB_ERROR_IO;
        return {};
    }
    std::vector<std::uint8_t> descriptor(static_cast<std::size_t>(total));
    result = libusb_get_descriptor(handle_, LIBUSB_DT_CONFIG, configurationIndex_, descriptor.data(), total);
    if (result < 0) {
        error = result;
        return {};
    }
    // A short second reply is refused too, so a non-empty result is always the whole chain.
    if (result != total) {
        error = LIBUSB_ERROR_IO;
        return {};
    }
    error = 0;
    return descriptor;
}

BOOL DeviceHandle::Close()
{
    // Closes the camera itself, not just this reference, so the pipe handles stop working with it.
    camera_->Close();
    return TRUE;
}

BOOL PipeHandle::Read(void* buffer, DWORD length, DWORD* transferred)
{
    return Transfer(true, static_cast<std::uint8_t*>(buffer), length, transferred);
}

BOOL PipeHandle::Write(const void* buffer, DWORD length, DWORD* transferred)
{
    // libusb takes one buffer type for both directions and does not write
    // to an OUT transfer's buffer.
    return Transfer(false, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)), length, transferred);
}

BOOL PipeHandle::Transfer(bool in, std::uint8_t* buffer, DWORD length, DWORD* transferred)
{
    *transferred = 0;
    const bool endpointIn = (endpoint_.address & LIBUSB_ENDPOINT_IN) != 0;
    // Address bit 7 gives the direction: 0x81 can only be read, 0x02 only written. libusb takes
    // the length as an int, hence the upper limit.
    if (endpointIn != in || length > static_cast<DWORD>(INT_MAX) || (length && !buffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An empty read succeeds without touching the bus; an empty write still goes to libusb.
    if (in && length == 0) return TRUE;
    int moved = 0;
    const int result = camera_->Transfer(endpoint_, buffer, static_cast<int>(length), moved);
    *transferred = static_cast<DWORD>(moved);
    if (result != 0) {
        SetLastError(Win32ErrorOf(result));
        return FALSE;
    }
    return TRUE;
}

std::shared_ptr<OpenCamera> CameraOfDeviceHandle(HANDLE device)
{
    // The cast gives null for a pipe handle as well as for a failed lookup. The camera returned
    // may already be closed.
    const auto deviceObject = std::dynamic_pointer_cast<DeviceHandle>(win32::LookUpHandle(device));
    if (!deviceObject) return nullptr;
    return deviceObject->Camera();
}

}  // namespace orvex::libusb
