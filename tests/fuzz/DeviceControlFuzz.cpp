// Device control requests to the driver with any code, any input and output
// lengths and contents, on a device handle or a pipe handle, with the device
// started, stop pending, remove pending, stopped or surprise-removed. The
// count a request reports may never exceed its output buffer (the request
// helper fails on that), the system buffer is exactly the larger of the two
// lengths (the address sanitizer sees a driver writing past it), and the
// verifier and the pool check at the end see nothing. The drivers stay
// loaded between inputs (see Persistent.h).
#include "FuzzSupport.h"
#include "Persistent.h"

#include <DriverStack.h>
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <memory>
#include <vector>

using fuzzsupport::Finding;
using fuzzsupport::InputReader;

namespace {

const ULONG CODES[] = {
    IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR,
    IOCTL_ORVEX_RESET_PORT,
    IOCTL_ORVEX_RESET_PIPE,
    IOCTL_ORVEX_CONTROL_IN,
    IOCTL_ORVEX_CONTROL_OUT,
    IOCTL_ORVEX_GET_DESCRIPTOR,
    IOCTL_ORVEX_CAN_ACCEPT_IO,
    ORVEX_CONTROL_CODE(7),
    IOCTL_ORVEX_GET_STATUS,
};

const char16_t* const HANDLES[] = {
    u"",
    transfertest::BULK_OUT_PIPE,
    transfertest::BULK_IN_PIPE,
    transfertest::INTERRUPT_IN_PIPE,
    transfertest::SECOND_BULK_OUT_PIPE,
    transfertest::SECOND_BULK_IN_PIPE,
};

enum class State { Started, StopPending, RemovePending, Stopped, SurpriseRemoved, Count };

// Lengths up to 4 KiB, with the small ones that the codes' own sizes sit
// among more likely.
ULONG Length(InputReader& in)
{
    std::uint16_t raw = in.Word();
    return (raw & 0x8000) ? (raw & 0x0FFF) : (raw & 0x3F);
}

// The device stays plugged between inputs. An input that leaves it anything
// but started with no handle open (surprise-removed, or a start that
// failed) has it taken off the bus, and a new device of a fresh model is
// plugged in its place; the drivers stay loaded.
class DeviceControlTarget : public fuzzsupport::PersistentTarget {
public:
    void Up() override
    {
        stack_ = std::make_unique<drivertest::DriverStack>();
        PlugNew();
    }
    void Run(const std::uint8_t* data, std::size_t size) override;
    void Down() override
    {
        stack_->Shutdown();
        stack_.reset();
        models_.clear();
        device_ = nullptr;
    }

private:
    void PlugNew()
    {
        // Each model outlives the stack that drives it.
        models_.push_back(std::make_unique<transfertest::BulkTestDevice>());
        device_ = stack_->Plug(*models_.back());
        if (device_ == nullptr) Finding("the test device did not start");
    }
    // Back to a started device with nothing open or in progress.
    void Restore()
    {
        ntpnp::WaitForPowerIdle();
        if (device_->Node().State() == ntpnp::NodeState::Started) {
            if (!device_->WaitUntilIdle()) Finding("requests still in progress after every handle closed");
            return;
        }
        if (device_->Node().State() != ntpnp::NodeState::SurpriseRemoved &&
            device_->Node().State() != ntpnp::NodeState::Removed && !NT_SUCCESS(device_->Node().Remove()))
            Finding("a device with no handle open refused its removal");
        // Gone from the wire; without a stack on it the PDO is deleted.
        stack_->Bus().Unplug(device_->Pdo(), true);
        ntpnp::WaitForPowerIdle();
        if (device_->Node().State() != ntpnp::NodeState::Removed)
            Finding("the device was not removed after its last handle closed");
        PlugNew();
    }

    std::vector<std::unique_ptr<transfertest::BulkTestDevice>> models_;
    std::unique_ptr<drivertest::DriverStack> stack_;
    drivertest::Device* device_ = nullptr;
};

void DeviceControlTarget::Run(const std::uint8_t* data, std::size_t size)
{
    InputReader in(data, size);
    const State state = static_cast<State>(in.Byte() % static_cast<int>(State::Count));
    const char16_t* handleName = HANDLES[in.Byte() % (sizeof HANDLES / sizeof HANDLES[0])];

    drivertest::Device* device = device_;
    std::unique_ptr<drivertest::File> file = device->OpenOrFail(handleName);
    if (!file) Finding("the handle did not open");

    switch (state) {
    case State::Started:
        break;
    case State::StopPending:
        device->SendPnp(IRP_MN_QUERY_STOP_DEVICE);
        break;
    case State::RemovePending:
        device->SendPnp(IRP_MN_QUERY_REMOVE_DEVICE);
        break;
    case State::Stopped:
        device->Node().Stop();
        break;
    case State::SurpriseRemoved:
        stack_->Bus().Unplug(device->Pdo(), false);
        device->Node().SurpriseRemove();
        break;
    case State::Count:
        break;
    }

    for (int request = 0; request < 16 && !in.Empty(); ++request) {
        const std::uint8_t selector = in.Byte();
        const ULONG code = selector < 0xF0 ? CODES[selector % (sizeof CODES / sizeof CODES[0])] : in.Long();
        const ULONG inputLength = Length(in);
        const ULONG outputLength = Length(in);
        std::vector<std::uint8_t> input = in.Bytes(inputLength);
        input.resize(inputLength);
        std::vector<std::uint8_t> output(outputLength);
        transfertest::DeviceControl(*file, code, input.data(), inputLength, output.data(), outputLength);
    }

    switch (state) {
    case State::StopPending:
        device->SendPnp(IRP_MN_CANCEL_STOP_DEVICE);
        break;
    case State::RemovePending:
        device->SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE);
        break;
    case State::Stopped:
        if (device->Node().State() == ntpnp::NodeState::Stopped) device->Start();
        break;
    default:
        break;
    }
    file->Close();
    file.reset();
    // A removed device's object is gone with its extension.
    if (device->Node().State() != ntpnp::NodeState::Removed &&
        (device->Extension()->PipeOpenCount != 0 || device->Extension()->DeviceOpenCount != 0))
        Finding("open counts left after the handle closed");
    Restore();
}

}  // namespace

fuzzsupport::PersistentTarget& fuzzsupport::Target()
{
    static DeviceControlTarget target;
    return target;
}
