// Cameras that differ from the simulated one in a single respect.
#pragma once

#include <simcamera/SimCamera.h>

#include <cstdint>
#include <vector>

namespace libusbtest {

// The simulated camera under another product ID: a USB device that is not
// the camera the library was asked for.
class OtherProductCamera : public simcamera::SimCamera {
public:
    std::vector<std::uint8_t> DeviceDescriptor() const override
    {
        std::vector<std::uint8_t> descriptor = SimCamera::DeviceDescriptor();
        descriptor[10] = static_cast<std::uint8_t>(descriptor[10] + 1);
        return descriptor;
    }
};

// The simulated camera with its bulk-out endpoint left out of the
// configuration: a bulk-in endpoint and an interrupt endpoint, no bulk pair.
class CameraWithoutBulkOut : public simcamera::SimCamera {
public:
    std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t index) const override
    {
        std::vector<std::uint8_t> full = SimCamera::ConfigurationDescriptor(index);
        std::vector<std::uint8_t> kept;
        std::uint8_t removedEndpoints = 0;
        for (std::size_t at = 0; at + 1 < full.size() && full[at] != 0; at += full[at]) {
            const bool bulkOut =
                full[at + 1] == usb::DESCRIPTOR_ENDPOINT && (full[at + 2] & 0x80) == 0 && (full[at + 3] & 3) == 2;
            if (bulkOut)
                ++removedEndpoints;
            else
                kept.insert(kept.end(), full.begin() + static_cast<std::ptrdiff_t>(at),
                            full.begin() + static_cast<std::ptrdiff_t>(at + full[at]));
        }
        if (kept.size() >= 9) {
            kept[2] = static_cast<std::uint8_t>(kept.size());
            kept[3] = static_cast<std::uint8_t>(kept.size() >> 8);
            // bNumEndpoints of the interface that held it.
            for (std::size_t at = 9; at + 4 < kept.size(); at += kept[at])
                if (kept[at + 1] == usb::DESCRIPTOR_INTERFACE) {
                    kept[at + 4] = static_cast<std::uint8_t>(kept[at + 4] - removedEndpoints);
                    break;
                }
        }
        return kept;
    }
};

}  // namespace libusbtest
