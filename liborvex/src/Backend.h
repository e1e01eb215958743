// The seven library operations behind an interface, so that the library can
// reach a camera more than one way. The driver backend reaches it through
// the orvex driver's device interface (and runs the embedded system when no
// real camera is configured); the libusb backend (libusb/) reaches a real
// camera named by vendor and product ID in ORVEX_CAMERA. SelectedBackend
// chooses between them.
#pragma once

#include <win32/win32.h>

#include <cstdint>
#include <memory>

namespace orvex {

class Backend {
public:
    virtual ~Backend() = default;
    virtual HANDLE OpenDevice() = 0;
    virtual std::int32_t CloseDevice(HANDLE device) = 0;
    virtual HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex) = 0;
    virtual std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                        std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                        std::uint32_t length, void* data) = 0;
    virtual std::int32_t CheckDevice(HANDLE device) = 0;
    virtual std::int32_t FinishOpen(HANDLE device) = 0;
    virtual std::int32_t GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size) = 0;
};

// The backend of this process, chosen at the first call and kept.
Backend& SelectedBackend();

std::unique_ptr<Backend> CreateDriverBackend();

} // namespace orvex
