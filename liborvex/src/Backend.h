// liborvex's ways to a camera behind the seven operations. The driver
// backend reaches it through the orvex driver's device interface (and runs
// the embedded system when no real camera is configured); the libusb backend
// (libusb/) reaches a real camera named by vendor and product ID in
// ORVEX_CAMERA. SelectedBackend chooses between them.
//
// The exported operations (contract/CheckedOperations.cpp) check every
// call's arguments before a backend sees it.
#pragma once

#include <win32/win32.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

class Backend {
public:
    virtual ~Backend() = default;

    // The seven operations' work. Each is orvex::backend::<its name> of
    // contract/BackEndOperations.h, which says what it is called with,
    // whether it blocks, what it locks and its exact errors; in short:

    // A device handle; INVALID_HANDLE_VALUE on failure. Blocks.
    virtual HANDLE OpenDevice() = 0;
    // 0 or a Win32 error. Does not wait for the camera.
    virtual std::int32_t CloseDevice(HANDLE device) = 0;
    // A pipe handle; INVALID_HANDLE_VALUE on failure. Does not block.
    virtual HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex) = 0;
    // 0 or a Win32 error; data untouched unless the whole data stage came.
    // Blocks. direction, selector, length and data have been checked.
    virtual std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                        std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                        std::uint32_t length, void* data) = 0;
    // 0 usable, 1 not usable, or a Win32 error. Blocks.
    virtual std::int32_t CheckDevice(HANDLE device) = 0;
    // 0 or a Win32 error. Does not block.
    virtual std::int32_t FinishOpen(HANDLE device) = 0;
    // true with the byte count in *written, or false with the last error
    // set. Blocks. The buffer is cleared and at least 9 bytes long.
    virtual bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size,
                                            std::uint32_t* written) = 0;

    // Whether this backend serves the simulated camera in this process.
    // Opens nothing, does not block.
    virtual bool IsSimulated() const { return false; }
    // The cameras this backend can reach now, one line each (OrvexListCameras);
    // empty when there is none or the bus cannot be listed (said on standard
    // error). Opens nothing; over libusb it lists the bus.
    virtual std::vector<std::string> ListCameras() { return {}; }
};

// The backend of this process, chosen at the first call and kept.
Backend& SelectedBackend();

std::unique_ptr<Backend> CreateDriverBackend();

} // namespace orvex
