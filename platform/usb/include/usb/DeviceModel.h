// A USB device as the host sees it on the wire: its descriptors, transfers
// on the default control pipe, and bulk or interrupt transfers on its other
// endpoints. Device models such as the simulated camera implement it; the
// simulated bus driver, the substitute library of the tests and the emulated
// device behind libusb all drive the same model.
//
// A model may be called from several threads (a bus thread, a test thread);
// implementations lock their own state.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace usb {

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

// bmRequestType fields.
constexpr std::uint8_t REQUEST_DIRECTION_IN = 0x80;
constexpr std::uint8_t REQUEST_TYPE_MASK = 0x60;
constexpr std::uint8_t REQUEST_TYPE_STANDARD = 0x00;
constexpr std::uint8_t REQUEST_TYPE_CLASS = 0x20;
constexpr std::uint8_t REQUEST_TYPE_VENDOR = 0x40;
constexpr std::uint8_t REQUEST_RECIPIENT_MASK = 0x1F;
constexpr std::uint8_t REQUEST_RECIPIENT_DEVICE = 0;
constexpr std::uint8_t REQUEST_RECIPIENT_INTERFACE = 1;
constexpr std::uint8_t REQUEST_RECIPIENT_ENDPOINT = 2;
constexpr std::uint8_t REQUEST_RECIPIENT_OTHER = 3;

// Standard requests and descriptor types.
constexpr std::uint8_t REQUEST_GET_STATUS = 0;
constexpr std::uint8_t REQUEST_CLEAR_FEATURE = 1;
constexpr std::uint8_t REQUEST_SET_FEATURE = 3;
constexpr std::uint8_t REQUEST_GET_DESCRIPTOR = 6;
constexpr std::uint8_t REQUEST_GET_CONFIGURATION = 8;
constexpr std::uint8_t REQUEST_SET_CONFIGURATION = 9;
constexpr std::uint8_t REQUEST_SET_INTERFACE = 11;
constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr std::uint8_t DESCRIPTOR_STRING = 3;
constexpr std::uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr std::uint8_t DESCRIPTOR_ENDPOINT = 5;

// The speed the device runs at on its port.
enum class Speed { Low, Full, High };

enum class TransferStatus {
    Success,  // the transfer completed; `transferred` bytes moved
    Stall,  // the endpoint answered STALL (the pipe is halted until reset)
    Nak,  // no data yet (IN) or no room yet (OUT): the host tries again later
    NoDevice,  // the device is gone: nothing answers any more
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    // The 18-byte device descriptor.
    virtual std::vector<std::uint8_t> DeviceDescriptor() const = 0;
    // Full speed unless a model says otherwise.
    virtual Speed DeviceSpeed() const { return Speed::Full; }
    // Configuration `index` with all its interface and endpoint descriptors
    // (wTotalLength bytes); empty when there is no such configuration.
    virtual std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t index) const = 0;
    // String descriptor `index` in `languageId`; empty when there is none.
    virtual std::vector<std::uint8_t> StringDescriptor(std::uint8_t index, std::uint16_t languageId) const;

    // A transfer on the default control pipe. For an IN request, data has
    // room for setup.wLength bytes and `transferred` tells how many the
    // device returned; for an OUT request, data holds setup.wLength bytes.
    // The default answers the standard requests from the descriptors above
    // and passes every other request to VendorOrClassRequest.
    virtual TransferStatus ControlTransfer(const SetupPacket& setup, std::uint8_t* data, std::uint32_t& transferred);

    // A bulk or interrupt transfer of up to `length` bytes on the endpoint
    // with this address (bit 7 set for IN). An IN transfer that returns
    // fewer bytes than asked ended with a short packet. Nak means nothing
    // moved yet: call NotifyDataReady's listener to learn when to try again.
    virtual TransferStatus DataTransfer(std::uint8_t endpointAddress, std::uint8_t* data, std::uint32_t length,
                                        std::uint32_t& transferred) = 0;

    // Clears a halt on the endpoint (CLEAR_FEATURE ENDPOINT_HALT or a pipe reset).
    virtual void ResetEndpoint(std::uint8_t endpointAddress);
    // A port reset: the device returns to its default state.
    virtual void ResetPort();

    // The host's bus side registers here to hear that an endpoint has new data
    // (or room) after answering Nak. An empty function unregisters.
    void SetDataReadyListener(std::function<void(std::uint8_t endpointAddress)> listener);

protected:
    virtual TransferStatus VendorOrClassRequest(const SetupPacket& setup, std::uint8_t* data,
                                                std::uint32_t& transferred);
    // Models call this (without holding their own lock) when an endpoint that
    // answered Nak can move data now.
    void NotifyDataReady(std::uint8_t endpointAddress);

private:
    std::mutex listenerLock_;
    std::function<void(std::uint8_t)> dataReadyListener_;
    std::uint8_t configurationValue_ = 0;
};

}  // namespace usb
