/*
 * Gives each test a fresh substitute library with a simulated camera and cleared link globals, and
 * afterwards checks that no handle is left. The sleep function is replaced by one that logs every
 * wait with the camera's poll count, which lets tests check the order of polls and waits. Tests
 * that need an open camera call OpenForExchange after SetUp and close it before TearDown.
 */
#include "LinkFixture.h"

#include <stdexcept>

#include <win32/win32.h>

using substitute::TrafficRecord;

namespace {
// The longest exchange in the tests waits 3001 times, so this is reached only by one that does not
// end.
constexpr std::size_t kWaitsBeforeGivingUp = 20000;
}

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> bytes;
    for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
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
        const std::size_t polls = camera->StatusPollCount();
        waits.push_back({milliseconds, polls});
        // No test camera stays busy this long: an exchange still waiting
        // here would never end.
        if (waits.size() > kWaitsBeforeGivingUp) throw std::runtime_error("the exchange kept waiting and never ended");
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
    // The standard requests of USB itself are left out; bulk records have no request type to test
    // and are kept.
    for (const TrafficRecord& record : substitute::Traffic())
        if (record.kind != TrafficRecord::Kind::Control ||
            (record.requestType & usb::REQUEST_TYPE_MASK) != usb::REQUEST_TYPE_STANDARD)
            kept.push_back(record);
    return kept;
}
