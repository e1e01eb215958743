// A small USB device for the driver's transfer and control tests and its
// benchmark: two interfaces with bulk and interrupt endpoints whose answers a
// test scripts (data to return, a gate that holds transfers back, stalls),
// and a record of every control request and data transfer the bus driver
// carried to it.
//
//   interface 0: pipe 0 bulk OUT 0x01, pipe 1 bulk IN 0x82, pipe 2 interrupt IN 0x83
//   interface 1: pipe 0 bulk OUT 0x04, pipe 1 bulk IN 0x85
#pragma once

#include <usb/DeviceModel.h>

#include <array>
#include <atomic>
#include <chrono>
#include <clock/Clock.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace transfertest {

constexpr std::uint8_t BULK_OUT = 0x01;
constexpr std::uint8_t BULK_IN = 0x82;
constexpr std::uint8_t INTERRUPT_IN = 0x83;
constexpr std::uint8_t SECOND_BULK_OUT = 0x04;
constexpr std::uint8_t SECOND_BULK_IN = 0x85;

// Pipe names as the driver parses them (interface, pipe).
inline constexpr char16_t BULK_OUT_PIPE[] = u"\\0\\0";
inline constexpr char16_t BULK_IN_PIPE[] = u"\\0\\1";
inline constexpr char16_t INTERRUPT_IN_PIPE[] = u"\\0\\2";
inline constexpr char16_t SECOND_BULK_OUT_PIPE[] = u"\\1\\0";
inline constexpr char16_t SECOND_BULK_IN_PIPE[] = u"\\1\\1";

struct ControlRecord {
    usb::SetupPacket setup;
    std::vector<std::uint8_t> data;  // what went out, or what came back
};

struct DataRecord {
    std::uint8_t endpoint = 0;
    std::uint32_t requested = 0;  // the length the bus driver asked for
    std::uint32_t transferred = 0;  // what moved
};

class BulkTestDevice : public usb::DeviceModel {
public:
    BulkTestDevice();

    std::vector<std::uint8_t> DeviceDescriptor() const override;
    std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t index) const override;
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index, std::uint16_t languageId) const override;
    usb::TransferStatus ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                        std::uint32_t& transferred) override;
    usb::TransferStatus DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                     std::uint32_t& transferred) override;
    void ResetEndpoint(std::uint8_t endpointAddress) override;

    // --- Scripting. ---

    // Queues one answer for an IN endpoint: the next IN transfer returns
    // these bytes (no more than it asked for; a shorter answer is a short
    // packet). An IN endpoint with nothing queued answers Nak.
    void QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> bytes);
    // A closed gate makes the endpoint answer Nak (OUT: no room yet; IN:
    // nothing even when answers are queued); opening it lets the bus retry.
    void SetGate(std::uint8_t endpoint, bool open);
    // The endpoint answers Stall until reset.
    void Stall(std::uint8_t endpoint);
    // The next control request with a data stage IN returns only this many
    // bytes (a short data stage); -1 returns as many as asked.
    void SetControlInLength(int length);
    // The next control request answers Stall.
    void StallNextControl();
    // While set, vendor and class requests answer Nak, as a device that
    // never answers; clearing it lets the bus retry them.
    void SetControlUnanswered(bool unanswered);
    // The next data transfer on the endpoint stops inside the device, as a
    // transfer the host controller is moving: the bus can neither finish
    // nor cancel it until ReleaseHeld. WaitUntilHeld tells when it is there
    // (false on time-out).
    void HoldNextTransfer(std::uint8_t endpoint);
    bool WaitUntilHeld(std::chrono::milliseconds timeout);
    void ReleaseHeld();
    // How many times the configuration descriptor was asked for, and a
    // device that claims a longer wTotalLength at each of its first
    // `growingReads` answers (by `step` bytes, the rest zero).
    int ConfigurationReads() const;
    void GrowConfiguration(int growingReads, std::uint16_t step);
    // OUT data is counted but not kept (for long benchmark runs).
    void SetKeepOutData(bool keep);

    // --- What happened. ---

    // Answers queued for an IN endpoint and not yet taken.
    std::size_t QueuedIn(std::uint8_t endpoint) const;
    std::vector<ControlRecord> ControlRequests() const;
    // Control requests other than the standard ones the bus driver makes at
    // start (descriptor reads and SET_CONFIGURATION).
    std::vector<ControlRecord> NonStartControlRequests() const;
    std::vector<DataRecord> DataTransfers(std::uint8_t endpoint) const;
    std::vector<std::uint8_t> OutData(std::uint8_t endpoint) const;
    std::uint64_t OutBytes(std::uint8_t endpoint) const;
    int EndpointResets(std::uint8_t endpoint) const;
    void ClearRecords();

private:
    usb::TransferStatus VendorOrClassRequest(const usb::SetupPacket& setup, std::uint8_t* data,
                                             std::uint32_t& transferred) override;

    mutable std::mutex lock_;
    std::vector<ControlRecord> control_;
    std::vector<DataRecord> data_;
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> inQueue_;
    // By endpoint address, looked up on every transfer.
    std::array<bool, 256> gateClosed_{};
    std::array<bool, 256> stalled_{};
    std::map<std::uint8_t, std::vector<std::uint8_t>> outData_;
    std::array<std::uint64_t, 256> outBytes_{};
    std::map<std::uint8_t, int> resets_;
    int controlInLength_ = -1;
    bool stallNextControl_ = false;
    bool controlUnanswered_ = false;
    bool keepOutData_ = true;

    std::mutex holdLock_;
    // On the chain's clock: the bus thread waits on it inside a held
    // transfer, and a test in simulated time must see that wait.
    clk::ConditionVariable holdChanged_;
    // 0: none armed. Set under holdLock_, read first without it, so that a
    // transfer with nothing to hold costs no lock.
    std::atomic<std::uint8_t> holdEndpoint_{0};
    bool holding_ = false;
    bool released_ = false;

    mutable std::mutex configurationLock_;
    mutable int configurationReads_ = 0;
    int growingReads_ = 0;
    std::uint16_t growthStep_ = 0;
};

}  // namespace transfertest
