// A small USB device for the bus tests: a configuration built from a list
// of interfaces, every control request recorded with its data, and bulk or
// interrupt endpoints whose answers the test sets (data waiting, Nak, stall,
// a vanished device).
#pragma once

#include <usb/DeviceModel.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace usbtest {

struct EndpointShape {
    std::uint8_t address;
    std::uint8_t attributes;  // 2 bulk, 3 interrupt
    std::uint16_t maxPacket = 64;
    std::uint8_t interval = 0;
};

struct InterfaceShape {
    std::uint8_t number;
    std::uint8_t alternate = 0;
    std::vector<EndpointShape> endpoints;
    std::uint8_t interfaceClass = 0xFF;
};

// A configuration descriptor with these interfaces, in this order.
std::vector<std::uint8_t> BuildConfiguration(const std::vector<InterfaceShape>& interfaces,
                                             std::uint8_t configurationValue = 1);

// The usual device of these tests: interface 0 with bulk OUT 0x01, bulk IN
// 0x82 and interrupt IN 0x83.
std::vector<InterfaceShape> StandardInterfaces();

struct ControlCall {
    usb::SetupPacket setup;
    std::vector<std::uint8_t> data;  // OUT data stage
};

class TestModel : public usb::DeviceModel {
public:
    explicit TestModel(std::vector<InterfaceShape> interfaces = StandardInterfaces());

    std::vector<std::uint8_t> DeviceDescriptor() const override;
    std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t index) const override;
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index, std::uint16_t languageId) const override;
    usb::TransferStatus ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                        std::uint32_t& transferred) override;
    usb::TransferStatus DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                     std::uint32_t& transferred) override;
    void ResetEndpoint(std::uint8_t endpointAddress) override;
    void ResetPort() override;

    // IN data: each chunk answers one transfer (up to its length); with no
    // chunk waiting the endpoint answers Nak. Queuing a chunk tells the bus.
    void QueueIn(std::uint8_t endpointAddress, std::vector<std::uint8_t> chunk);
    // OUT endpoints answer Nak while blocked; unblocking tells the bus.
    void BlockOut(std::uint8_t endpointAddress, bool blocked);
    // The endpoint answers Stall until reset.
    void Stall(std::uint8_t endpointAddress);
    // Every request and transfer answers NoDevice from now on.
    void Vanish();
    // The data stage a vendor or class IN request returns (the first
    // wLength bytes of it).
    void SetControlInData(std::vector<std::uint8_t> data);

    // Called (without the model's lock) while a bulk or interrupt transfer
    // is on the wire, after it moved its data; an empty function removes it.
    void SetDuringTransfer(std::function<void()> hook);

    std::vector<ControlCall> ControlCalls() const;
    // The OUT transfers each endpoint received, in order.
    std::vector<std::vector<std::uint8_t>> OutTransfers(std::uint8_t endpointAddress) const;
    std::vector<std::uint8_t> ResetEndpoints() const;
    unsigned PortResets() const;
    // Calls of DataTransfer, including Nak'ed ones.
    unsigned DataTransferCalls() const;

private:
    usb::TransferStatus MoveData(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t& transferred);

    const std::vector<InterfaceShape> interfaces_;
    std::function<void()> duringTransfer_;
    mutable std::mutex lock_;
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> inData_;
    std::map<std::uint8_t, bool> outBlocked_;
    std::map<std::uint8_t, bool> stalled_;
    std::map<std::uint8_t, std::vector<std::vector<std::uint8_t>>> outData_;
    std::vector<std::uint8_t> controlInData_;
    std::vector<ControlCall> controlCalls_;
    std::vector<std::uint8_t> resetEndpoints_;
    unsigned portResets_ = 0;
    unsigned dataTransferCalls_ = 0;
    bool vanished_ = false;
};

}  // namespace usbtest
