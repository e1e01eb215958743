// The substitute USB library for tests: UsbOpenDevice and the other six
// operations of UsbLibrary.h, served straight from a usb::DeviceModel with
// no driver in between, and a record of every request and transfer that
// reached the device.
//
// Behaviour, as a test can rely on it:
// - One device handle at a time, as the driver admits; a second
//   UsbOpenDevice while one is open fails.
// - The arguments are checked as by every library of the operations (the
//   same code); what passes is served from the device model, with the
//   results and Win32 errors of the library's contract.
// - UsbControlRequest sends a vendor request to the device, the selector
//   its recipient, and returns 0 when the device answered,
//   ERROR_GEN_FAILURE when it stalled and ERROR_DEVICE_NOT_CONNECTED when it
//   has gone.
// - Pipe handles are win32 handles: WriteFile sends all bytes to the pipe's
//   endpoint; ReadFile returns what the endpoint has, possibly 0 bytes when
//   it answers Nak, and never waits.
// - UsbGetConfigurationDescriptor returns the bytes it wrote; it fails when
//   the configuration does not fit the buffer.
#pragma once

#include <simcamera/SimCamera.h>
#include <usb/DeviceModel.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace substitute {

struct TrafficRecord {
    enum class Kind { Control, BulkOut, BulkIn };
    Kind kind = Kind::Control;
    // Control requests.
    bool in = false;  // device to host
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    // The data stage (what was sent, or what came back) or the bulk bytes.
    std::vector<std::uint8_t> data;
    // Bulk transfers: the endpoint and the length asked for.
    std::uint8_t endpoint = 0;
    std::uint32_t requested = 0;
    usb::TransferStatus status = usb::TransferStatus::Success;
};

// Puts a device on the substitute bus (null: no device). Closes nothing that
// is open; call Reset between tests.
void AttachModel(std::shared_ptr<usb::DeviceModel> model);
// Attaches a fresh simulated camera and returns it.
std::shared_ptr<simcamera::SimCamera> AttachSimCamera();

// Forgets the device, the traffic, the call log and every setting below.
// Handles still open stay in win32's table (tests check OpenHandleCount).
void Reset();

// --- Settings ---
// UsbOpenDevice fails although a device is attached.
void SetOpenDeviceFails(bool fails);
// The result of UsbCheckDevice; nullopt asks the device (0 when it answers).
void SetCheckDeviceResult(std::optional<std::int32_t> result);
// UsbGetConfigurationDescriptor copies these bytes (as many as fit) and
// succeeds instead of asking the device (fewer than the 9 bytes of a
// configuration descriptor fail, as from any library); nullopt asks the
// device.
void SetConfigurationBytes(std::optional<std::vector<std::uint8_t>> bytes);
// UsbGetConfigurationDescriptor fails.
void SetConfigurationFails(bool fails);
// What OrvexCameraIsSimulated answers (false until set).
void SetCameraIsSimulated(bool simulated);

// --- What happened ---
std::vector<TrafficRecord> Traffic();
void ClearTraffic();
// Library calls in order, e.g. "UsbOpenDevice", "UsbOpenPipe(0,1)",
// "UsbCloseDevice", "UsbFinishOpen".
std::vector<std::string> Calls();
// Whether a device handle is open now.
bool DeviceOpen();

}  // namespace substitute
