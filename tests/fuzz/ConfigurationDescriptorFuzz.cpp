// A configuration descriptor of any content offered by a device on the bus
// and driven through the driver's start: any wTotalLength, bLength 0 or 1,
// truncated interfaces, endpoint counts that lie, thousands of interfaces.
// The start either succeeds with tables that fit the descriptor or fails
// cleanly; a started device then answers its descriptor request, opens a
// pipe, goes through a stop and start, and is removed, with the verifier and
// the pool check seeing nothing. The drivers stay loaded between inputs and
// each input's device is plugged on the live bus (see Persistent.h).
#include "FuzzSupport.h"
#include "Persistent.h"

#include <DriverStack.h>
#include <transfertest/Requests.h>
#include <usb/DeviceModel.h>

#include <memory>
#include <vector>

using fuzzsupport::Finding;

namespace {

// A device whose configuration descriptor is whatever the fuzzer gives; its
// other endpoints answer Nak (nothing is read or written here).
class RawConfigurationDevice : public usb::DeviceModel {
public:
    explicit RawConfigurationDevice(std::vector<std::uint8_t> configuration) : configuration_(std::move(configuration))
    {
    }
    std::vector<std::uint8_t> DeviceDescriptor() const override
    {
        return {18, usb::DESCRIPTOR_DEVICE, 0x00, 0x02, 0xFF, 0, 0, 64, 0x09, 0x12, 0x0F, 0x00, 0x00, 0x01, 0, 0, 0, 1};
    }
    std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t index) const override
    {
        return index == 0 ? configuration_ : std::vector<std::uint8_t>{};
    }
    usb::TransferStatus DataTransfer(std::uint8_t, std::uint8_t*, std::uint32_t, std::uint32_t& transferred) override
    {
        transferred = 0;
        return usb::TransferStatus::Nak;
    }

private:
    std::vector<std::uint8_t> configuration_;
};

// The drivers stay loaded between inputs; each input's device is plugged
// on the live bus with its descriptor and taken off it again at the end.
class ConfigurationTarget : public fuzzsupport::PersistentTarget {
public:
    void Up() override { stack_ = std::make_unique<drivertest::DriverStack>(); }
    void Run(const std::uint8_t* data, std::size_t size) override;
    void Down() override
    {
        stack_->Shutdown();
        stack_.reset();
    }

private:
    void Exercise(drivertest::Device& device, std::size_t size);
    void Unplug(drivertest::Device& device);

    std::unique_ptr<drivertest::DriverStack> stack_;
};

void ConfigurationTarget::Exercise(drivertest::Device& device, std::size_t size)
{
    PDEVICE_EXTENSION extension = device.Extension();
    if (extension->InterfaceCount != 0 && extension->InterfaceTable == nullptr)
        Finding("interfaces counted without a table");
    {
        std::unique_ptr<drivertest::File> file;
        if (NT_SUCCESS(device.Open(u"", &file))) {
            std::vector<std::uint8_t> buffer(256);
            transfertest::IoResult result = transfertest::DeviceControl(*file, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR,
                                                                        nullptr, 0, buffer.data(), 256);
            if (NT_SUCCESS(result.status) && result.information > size)
                Finding("the descriptor request gave more bytes than the device's descriptor holds");
            file->Close();
        }
    }
    {
        std::unique_ptr<drivertest::File> pipe;
        if (NT_SUCCESS(device.Open(u"\\0\\0", &pipe))) {
            if (extension->InterfaceCount == 0 || extension->InterfaceTable[0].PipeCount == 0)
                Finding("a pipe opened on a configuration without one");
            pipe->Close();
        }
    }
    if (NT_SUCCESS(device.Node().Stop())) device.Start();
}

// Removes the device in order (whatever its start did) and takes it off the
// wire; with no stack on it the bus deletes its PDO.
void ConfigurationTarget::Unplug(drivertest::Device& device)
{
    ntpnp::WaitForPowerIdle();
    if (device.Node().State() != ntpnp::NodeState::Removed && !NT_SUCCESS(device.Node().Remove()))
        Finding("a device with no handle open refused its removal");
    stack_->Bus().Unplug(device.Pdo(), true);
    ntpnp::WaitForPowerIdle();
}

void ConfigurationTarget::Run(const std::uint8_t* data, std::size_t size)
{
    // The model outlives its device on the bus.
    RawConfigurationDevice model(std::vector<std::uint8_t>(data, data + size));
    drivertest::Device* device = stack_->Add(model);
    if (device == nullptr) Finding("AddDevice failed");
    if (NT_SUCCESS(device->Start())) Exercise(*device, size);
    Unplug(*device);
}

}  // namespace

fuzzsupport::PersistentTarget& fuzzsupport::Target()
{
    static ConfigurationTarget target;
    return target;
}
