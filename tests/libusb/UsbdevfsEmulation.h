// A USB device under a real libusb: umockdev's testbed shows libusb a device
// in sysfs (bus and device number, descriptors) with a device node, and the
// usbdevfs ioctls libusb sends on that node (claims, URB submit, reap and
// discard, halts) are answered here from a usb::DeviceModel, the way the
// kernel's usbfs answers them from a real device.
//
// Needs libumockdev-preload in the process (the tests run under
// umockdev-wrapper). The ioctls are served on umockdev's worker thread.
#pragma once

#include <usb/DeviceModel.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace libusbtest {

// One request or transfer as it reached the device.
struct WireRecord {
    enum class Kind { Control, BulkOut, BulkIn };
    Kind kind = Kind::Control;
    usb::SetupPacket setup;  // control requests
    std::uint8_t endpoint = 0;  // bulk and interrupt transfers
    std::vector<std::uint8_t> data;  // data stage, or the bytes moved
    usb::TransferStatus status = usb::TransferStatus::Success;

    bool operator==(const WireRecord& other) const;
};
std::string Describe(const WireRecord& record);

class EmulatedDevice;

class UsbdevfsEmulation {
public:
    UsbdevfsEmulation();
    ~UsbdevfsEmulation();
    UsbdevfsEmulation(const UsbdevfsEmulation&) = delete;
    UsbdevfsEmulation& operator=(const UsbdevfsEmulation&) = delete;

    // Plugs `model` in as device `deviceNumber` on bus 1: its sysfs entry
    // with the descriptors the model reports, and its device node
    // /dev/bus/usb/001/NNN served by the model.
    std::shared_ptr<EmulatedDevice> Plug(std::shared_ptr<usb::DeviceModel> model, unsigned deviceNumber);
    // Takes the device off the bus: its sysfs entry and node go, and
    // whatever still talks to it gets ENODEV.
    void Unplug(const std::shared_ptr<EmulatedDevice>& device);

    // The device node's path inside the testbed (for permission tests).
    std::string NodeFile(unsigned deviceNumber) const;

private:
    UMockdevTestbed* testbed_;
    std::vector<std::shared_ptr<EmulatedDevice>> devices_;
};

class EmulatedDevice {
public:
    ~EmulatedDevice();

    // Everything that reached the model, in order.
    std::vector<WireRecord> Wire() const;
    void ClearWire();
    // The usbdevfs ioctls seen, by name, in order ("SUBMITURB", ...).
    std::vector<std::string> IoctlLog() const;
    // Interfaces claimed now, file descriptors of this process open on the
    // node now, URBs submitted and not yet reaped.
    std::vector<unsigned> ClaimedInterfaces() const;
    int OpenDescriptors() const;
    std::size_t UrbsInFlight() const;
    // Bulk or interrupt URBs the device has answered only with Nak so far.
    std::size_t UrbsWaitingForData() const;

    // From now on the device is gone: every ioctl fails with ENODEV and the
    // URBs in flight end with it, as after a pulled cable.
    void Disconnect();

    // What the ioctl handler works on (umockdev's thread) and the test reads.
    struct State;

private:
    friend class UsbdevfsEmulation;
    EmulatedDevice(std::shared_ptr<usb::DeviceModel> model, std::string sysfsPath, std::string nodeFile,
                   unsigned deviceNumber);

    std::unique_ptr<State> state_;
    std::string sysfsPath_;
    std::string nodeFile_;
    unsigned deviceNumber_;
    void* handler_ = nullptr;  // UMockdevIoctlBase*
};

}  // namespace libusbtest
