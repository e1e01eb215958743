// What the libusb-path tests share: an emulated USB bus per test, cameras
// plugged into it, and the check that a test leaves nothing open behind it
// (no win32 handle, no file descriptor on a device node, no claimed
// interface, no URB in flight).
#pragma once

#include "UsbdevfsEmulation.h"

#include <simcamera/SimCamera.h>
#include <win32/win32.h>

#include <gtest/gtest.h>
#include <watchdog/Spin.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace libusbtest {

inline void PrintTo(const WireRecord& record, std::ostream* out)
{
    *out << Describe(record);
}

// Device number of the camera on emulated bus 1.
constexpr unsigned CAMERA_DEVICE_NUMBER = 5;

class LibusbFixture : public testing::Test {
protected:
    void SetUp() override
    {
        handlesBefore_ = win32::OpenHandleCount();
        bus_ = std::make_unique<UsbdevfsEmulation>();
    }

    void TearDown() override
    {
        ExpectNothingOpen();
        bus_.reset();
    }

    std::shared_ptr<EmulatedDevice> Plug(std::shared_ptr<usb::DeviceModel> model,
                                         unsigned deviceNumber = CAMERA_DEVICE_NUMBER)
    {
        auto device = bus_->Plug(std::move(model), deviceNumber);
        plugged_.push_back(device);
        return device;
    }

    void ExpectNothingOpen()
    {
        EXPECT_EQ(win32::OpenHandleCount(), handlesBefore_);
        for (const auto& device : plugged_) {
            EXPECT_EQ(device->OpenDescriptors(), 0) << "descriptors still open on the device node";
            EXPECT_TRUE(device->ClaimedInterfaces().empty());
            EXPECT_EQ(device->UrbsInFlight(), 0u);
        }
    }

    std::unique_ptr<UsbdevfsEmulation> bus_;
    std::vector<std::shared_ptr<EmulatedDevice>> plugged_;
    std::size_t handlesBefore_ = 0;
};

// --- The records a camera command puts on the wire. ---

inline WireRecord VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index)
{
    WireRecord record;
    record.setup.bmRequestType = 0x40;
    record.setup.bRequest = request;
    record.setup.wValue = value;
    record.setup.wIndex = index;
    return record;
}

inline WireRecord VendorIn(std::uint8_t request, std::vector<std::uint8_t> answer)
{
    WireRecord record;
    record.setup.bmRequestType = 0xC0;
    record.setup.bRequest = request;
    record.setup.wLength = static_cast<std::uint16_t>(answer.size());
    record.data = std::move(answer);
    return record;
}

inline WireRecord Bulk(std::uint8_t endpoint, std::vector<std::uint8_t> bytes)
{
    WireRecord record;
    record.kind = (endpoint & 0x80) ? WireRecord::Kind::BulkIn : WireRecord::Kind::BulkOut;
    record.endpoint = endpoint;
    record.data = std::move(bytes);
    return record;
}

inline std::vector<std::uint8_t> BigEndian(const std::vector<std::uint32_t>& words)
{
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t word : words)
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    return bytes;
}

// A finished status: result, sub code, and the reply's words after the first.
inline std::vector<std::uint8_t> Status(std::uint8_t result, std::uint8_t subCode, std::uint32_t replyLength)
{
    return {result,
            subCode,
            0,
            0,
            static_cast<std::uint8_t>(replyLength),
            static_cast<std::uint8_t>(replyLength >> 8),
            static_cast<std::uint8_t>(replyLength >> 16),
            static_cast<std::uint8_t>(replyLength >> 24)};
}

}  // namespace libusbtest
