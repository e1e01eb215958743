// liborvex's ways to a camera behind the seven operations. The driver
// backend reaches it through the orvex driver's device interface (and runs
// the embedded system when no real camera is configured); the libusb backend
// (libusb/) reaches a real camera named by vendor and product ID in
// ORVEX_CAMERA. SelectedBackend chooses between them.
//
// Each of the seven methods is the back-end function of the same name in
// contract/BackEndOperations.h, with its rules: it is called only with
// arguments that passed the checks there, and it blocks, returns and fails as
// that function says.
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
    virtual HANDLE OpenDevice() = 0;
    virtual std::int32_t CloseDevice(HANDLE device) = 0;
    virtual HANDLE OpenPipe(HANDLE device, std::uint8_t interfaceIndex, std::uint8_t pipeIndex) = 0;
    virtual std::int32_t ControlRequest(HANDLE device, std::int32_t direction, std::int32_t selector,
                                        std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                        std::uint32_t length, void* data) = 0;
    virtual std::int32_t CheckDevice(HANDLE device) = 0;
    virtual std::int32_t FinishOpen(HANDLE device) = 0;
    virtual bool GetConfigurationDescriptor(HANDLE device, void* buffer, std::uint32_t size,
                                            std::uint32_t* written) = 0;

    // Whether this backend serves the simulated camera in this process.
    virtual bool IsSimulated() const { return false; }
    // The cameras this backend can reach now, one line each (OrvexListCameras).
    virtual std::vector<std::string> ListCameras() { return {}; }
};

// The backend of this process, chosen at the first call and kept.
Backend& SelectedBackend();

std::unique_ptr<Backend> CreateDriverBackend();

} // namespace orvex
