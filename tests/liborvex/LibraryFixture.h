// The library with its embedded system, brought up for each test and taken
// down after it: no handle left open, the device removed in order, no pool
// left in the driver and no verifier report.
#pragma once

#include <orvex/UsbLibrary.h>
#include <orvex/embedded.h>
#include <orvex/testing.h>
#include <simcamera/SimCamera.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        orvex::testing::SetVerifierListener(
            [](const std::string& rule, const std::string& message) { ADD_FAILURE() << rule << ": " << message; });
        ASSERT_TRUE(orvex::embedded::Start());
        camera = orvex::embedded::Camera();
        ASSERT_NE(camera, nullptr);
        baselineHandles = win32::OpenHandleCount();
    }

    void TearDown() override
    {
        EXPECT_EQ(win32::OpenHandleCount(), baselineHandles) << "a handle was left open";
        orvex::embedded::ShutdownReport report = orvex::embedded::Shutdown();
        EXPECT_TRUE(report.removedInOrder);
        EXPECT_EQ(report.poolBlocksLeft, 0u);
        for (const std::string& text : report.unloadReports)
            ADD_FAILURE() << text;
        EXPECT_EQ(report.violations, 0u);
        orvex::testing::SetVerifierListener({});
    }

    simcamera::SimCamera* camera = nullptr;
    std::size_t baselineHandles = 0;
};

// The camera's command protocol over the library's raw operations: one
// exchange of big-endian words, as the editor's link runs it.
struct Connection {
    ~Connection() { Close(); }

    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE in = INVALID_HANDLE_VALUE;

    bool Open()
    {
        device = UsbOpenDevice();
        if (device == INVALID_HANDLE_VALUE)
            return false;
        out = UsbOpenPipe(device, 0, 0);
        in = UsbOpenPipe(device, 0, 1);
        UsbFinishOpen(device);
        return out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE;
    }

    void Close()
    {
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (device != INVALID_HANDLE_VALUE)
            UsbCloseDevice(device);
        device = out = in = INVALID_HANDLE_VALUE;
    }

    std::int32_t Announce(std::uint8_t request, std::uint32_t bytes)
    {
        return UsbControlRequest(device, USB_DIRECTION_HOST_TO_DEVICE, 0, request,
                                 static_cast<std::uint16_t>(bytes >> 16), static_cast<std::uint16_t>(bytes & 0xFFFF),
                                 0, nullptr);
    }
};

inline std::uint32_t Swap(std::uint32_t word)
{
    return __builtin_bswap32(word);
}
