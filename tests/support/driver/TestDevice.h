// A small USB device for driver tests: descriptors built from a plain
// description (interfaces, alternate settings, endpoints, padding), a record
// of the descriptor requests it answered, and bulk endpoints that echo OUT
// data and answer IN transfers from a queue (Nak while the queue is empty).
#pragma once

#include <usb/DeviceModel.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace drivertest {

struct EndpointShape {
    std::uint8_t address = 0x81;  // bit 7 set for IN
    std::uint8_t attributes = 0x02;  // 2 bulk, 3 interrupt
    std::uint16_t maxPacketSize = 64;
};

struct InterfaceShape {
    std::uint8_t number = 0;
    std::uint8_t alternateSetting = 0;
    std::vector<EndpointShape> endpoints;
};

struct DeviceShape {
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x0001;
    // bNumInterfaces as the configuration descriptor states it (it need not
    // match the interface descriptors present).
    std::uint8_t numInterfaces = 1;
    std::vector<InterfaceShape> interfaces{
        InterfaceShape{0, 0, {EndpointShape{0x81, 0x02, 64}, EndpointShape{0x02, 0x02, 64}}}};
    // When larger than the descriptors' own size, class-specific padding
    // descriptors are added after the interfaces to reach this wTotalLength.
    std::uint16_t totalLength = 0;
};

// A configuration descriptor with its interface and endpoint descriptors.
std::vector<std::uint8_t> BuildConfigurationDescriptor(const DeviceShape& shape);

class TestDevice : public usb::DeviceModel {
public:
    explicit TestDevice(DeviceShape shape = {});

    std::vector<std::uint8_t> DeviceDescriptor() const override;
    std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t index) const override;
    usb::TransferStatus ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                        std::uint32_t& transferred) override;
    usb::TransferStatus DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                     std::uint32_t& transferred) override;

    // The wLength of every GET_DESCRIPTOR(configuration) request answered.
    std::vector<std::uint16_t> ConfigurationReads() const;
    // Every SET_CONFIGURATION value received (0 unconfigures).
    std::vector<std::uint16_t> SetConfigurations() const;
    // From now on, GET_DESCRIPTOR(configuration) succeeds with this many bytes.
    void LimitConfigurationAnswer(std::uint32_t bytes);
    // From now on, the standard request `request` (for GET_DESCRIPTOR, only
    // of `descriptorType`) answers Nak, as firmware that never takes it.
    void NeverAnswer(std::uint8_t request, std::uint8_t descriptorType = 0);

    // IN data for an endpoint: each call queues one transfer's worth.
    void QueueIn(std::uint8_t endpointAddress, std::vector<std::uint8_t> bytes);
    // Bytes written to an OUT endpoint so far.
    std::vector<std::uint8_t> Written(std::uint8_t endpointAddress) const;

private:
    DeviceShape spec_;
    mutable std::mutex lock_;
    std::vector<std::uint16_t> configurationReads_;
    std::vector<std::uint16_t> setConfigurations_;
    std::optional<std::uint32_t> configurationAnswerLimit_;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> neverAnswered_;
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> inQueues_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> written_;
};

}  // namespace drivertest
