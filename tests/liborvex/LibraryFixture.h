// The library with its embedded system, brought up for each test and taken
// down after it: no handle left open, the device removed in order, no pool
// left in the driver and no verifier report.
#pragma once

#include <ShutdownChecks.h>
#include <orvex/UsbLibrary.h>
#include <orvex/embedded.h>
#include <orvex/testing.h>
#include <simcamera/SimCamera.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
        ExpectCleanShutdown(report);
        orvex::testing::SetVerifierListener({});
    }

    simcamera::SimCamera* camera = nullptr;
    std::size_t baselineHandles = 0;
};

inline std::uint32_t Swap(std::uint32_t word)
{
    return __builtin_bswap32(word);
}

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
        if (device == INVALID_HANDLE_VALUE) return false;
        out = UsbOpenPipe(device, 0, 0);
        in = UsbOpenPipe(device, 0, 1);
        UsbFinishOpen(device);
        return out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE;
    }

    void Close()
    {
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        if (device != INVALID_HANDLE_VALUE) UsbCloseDevice(device);
        device = out = in = INVALID_HANDLE_VALUE;
    }

    std::int32_t Announce(std::uint8_t request, std::uint32_t bytes)
    {
        return UsbControlRequest(device, USB_DIRECTION_HOST_TO_DEVICE, 0, request,
                                 static_cast<std::uint16_t>(bytes >> 16), static_cast<std::uint16_t>(bytes & 0xFFFF), 0,
                                 nullptr);
    }

    // Sends a command's request words and starts it; false when the camera
    // did not take them.
    bool SendAndStart(std::uint16_t command, const std::vector<std::uint32_t>& hostWords)
    {
        std::vector<std::uint32_t> words;
        for (std::uint32_t w : hostWords) words.push_back(Swap(w));
        const auto bytes = static_cast<DWORD>(words.size() * 4);
        DWORD moved = 0;
        if (Announce(simcamera::REQUEST_ANNOUNCE_OUT, bytes) != 0 ||
            !WriteFile(out, words.data(), bytes, &moved, nullptr) || moved != bytes)
            return false;
        return UsbControlRequest(device, USB_DIRECTION_HOST_TO_DEVICE, 0, simcamera::REQUEST_START, command, 0, 0,
                                 nullptr) == 0;
    }

    // Polls once and announces the reply; its length in words, or 0.
    std::uint32_t AnnounceReply()
    {
        std::uint8_t status[8] = {};
        if (UsbControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 0, simcamera::REQUEST_STATUS, 0, 0, 8, status) != 0)
            return 0;
        std::uint32_t replyLength = 0;
        std::memcpy(&replyLength, status + 4, 4);
        if (Announce(simcamera::REQUEST_ANNOUNCE_IN, (replyLength + 1) * 4) != 0) return 0;
        return replyLength + 1;
    }
};

// A READ command from start to end on a connection of its own: the camera's
// values, or none.
inline std::vector<std::int32_t> ReadCameraValues()
{
    Connection c;
    if (!c.Open() || !c.SendAndStart(simcamera::COMMAND_READ, {2, 481, 0})) return {};
    const std::uint32_t words = c.AnnounceReply();
    if (words != 482) return {};
    std::vector<std::uint32_t> reply(words);
    DWORD moved = 0;
    if (!ReadFile(c.in, reply.data(), words * 4, &moved, nullptr) || moved != words * 4) return {};
    std::vector<std::int32_t> values;
    for (std::size_t i = 1; i < reply.size(); ++i) values.push_back(static_cast<std::int32_t>(Swap(reply[i])));
    return values;
}

// Every request the library sent down has ended at the bus.
inline void ExpectNothingPendingAtTheBus()
{
    for (const orvex::testing::BusTransfer& transfer : orvex::testing::RecordedTransfers())
        EXPECT_TRUE(transfer.completed) << (transfer.isControl ? "control request " : "transfer on endpoint ")
                                        << int(transfer.isControl ? transfer.request : transfer.endpointAddress)
                                        << " is still pending";
}
