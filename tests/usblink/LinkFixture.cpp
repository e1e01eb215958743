#include "LinkFixture.h"

#include <algorithm>

#include <win32/win32.h>

using substitute::TrafficRecord;

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> bytes;
    for (int value : values)
        bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

void LinkFixture::SetUp()
{
    substitute::Reset();
    camera = substitute::AttachSimCamera();
    LastCommandStatus = CommandStatus{};
    CameraConnection = UsbConnection{};
    baselineHandles = win32::OpenHandleCount();
    win32::SetSleepFunction([this](DWORD milliseconds) {
        const auto traffic = substitute::Traffic();
        const auto polls = std::count_if(traffic.begin(), traffic.end(), [](const TrafficRecord& record) {
            return record.kind == TrafficRecord::Kind::Control && record.request == CAMERA_REQUEST_STATUS;
        });
        waits.push_back({milliseconds, static_cast<std::size_t>(polls)});
    });
}

void LinkFixture::TearDown()
{
    win32::SetSleepFunction({});
    EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "a handle was left open";
    substitute::Reset();
}

void LinkFixture::OpenForExchange()
{
    std::uint8_t in = 0, out = 0;
    ASSERT_EQ(OpenCamera(0, descriptors.data(), in, out), OPEN_CAMERA_OK);
    substitute::ClearTraffic();
}

std::vector<TrafficRecord> LinkFixture::VendorAndBulkTraffic()
{
    std::vector<TrafficRecord> kept;
    for (const TrafficRecord& record : substitute::Traffic())
        if (record.kind != TrafficRecord::Kind::Control ||
            (record.requestType & usb::REQUEST_TYPE_MASK) != usb::REQUEST_TYPE_STANDARD)
            kept.push_back(record);
    return kept;
}
