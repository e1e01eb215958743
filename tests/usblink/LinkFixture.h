// The link against the simulated camera through the substitute library, with
// the 100 ms waits recorded instead of slept.
#pragma once

#include <CommandExchange.h>
#include <UsbConnection.h>
#include <substitute/Substitute.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the camera (and expects that to work), forgetting the open's own
    // traffic so that a test sees only the exchange.
    void OpenForExchange();

    // The vendor requests and bulk transfers seen since the last ClearTraffic.
    static std::vector<substitute::TrafficRecord> VendorAndBulkTraffic();

    std::shared_ptr<simcamera::SimCamera> camera;
    // Each wait: its length and how many status polls the camera had answered by then.
    struct Wait {
        std::uint32_t milliseconds;
        std::size_t statusRequestsBefore;
    };
    std::vector<Wait> waits;
    std::size_t baselineHandles = 0;
    std::unique_ptr<CommandFrame> frame = std::make_unique<CommandFrame>();
    std::vector<std::uint8_t> descriptors = std::vector<std::uint8_t>(DESCRIPTOR_BUFFER_SIZE);
};

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values);
