// The setting that names a real camera: its USB vendor and product ID as
// lsusb prints them, "VVVV:PPPP" in hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::libusb {

// The environment variable liborvex reads. Set, it names the camera to open
// through libusb (an empty value names none and opens nothing); unset, the
// embedded simulated camera serves.
inline constexpr const char* CAMERA_VARIABLE = "ORVEX_CAMERA";

struct CameraId {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// "1209:0007" → {0x1209, 0x0007}. Each half is one to four hexadecimal
// digits, upper or lower case; nothing else is accepted (no spaces, no "0x").
std::optional<CameraId> ParseCameraId(std::string_view text);

// "1209:0007": the form lsusb prints and the udev rule matches.
std::string FormatCameraId(const CameraId& id);

}  // namespace orvex::libusb
