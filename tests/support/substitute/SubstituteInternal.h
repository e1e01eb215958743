// The substitute library's shared state, behind its test API and its exports.
#pragma once

#include <substitute/Substitute.h>
#include <win32/win32.h>

#include <mutex>

namespace substitute {

struct State {
    std::mutex lock;
    std::shared_ptr<usb::DeviceModel> model;
    bool openDeviceFails = false;
    std::optional<std::int32_t> checkDeviceResult;
    std::optional<std::vector<std::uint8_t>> configurationBytes;
    bool configurationFails = false;
    bool cameraIsSimulated = false;
    std::vector<TrafficRecord> traffic;
    std::vector<std::string> calls;
    // The one device handle the library admits at a time.
    HANDLE openDevice = INVALID_HANDLE_VALUE;
};

State& TheState();
void RecordTraffic(TrafficRecord record);
void RecordCall(std::string call);

}  // namespace substitute
