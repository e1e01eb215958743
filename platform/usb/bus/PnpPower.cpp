// Plug and Play and power requests at the PDO, completed as a USB hub's PDO
// completes them.
#include "Internal.h"

#include <ntpnp/pnp.h>

namespace usbbus {

using detail::Device;
using detail::FaultKind;
using detail::Request;

namespace {

// The status arrives by value and is returned from that copy, because the IRP may already be freed
// once IoCompleteRequest has run. Callers must likewise not touch the IRP afterwards.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Copies the device's capabilities into the caller's record, keeping the
// caller's Size and Version.
void FillCapabilities(PDEVICE_CAPABILITIES target, const DEVICE_CAPABILITIES& source)
{
    // Both fields are saved first because the whole-structure assignment below overwrites them
    // with the source's values.
    const USHORT size = target->Size;
    const USHORT version = target->Version;
    *target = source;
    target->Size = size;
    target->Version = version;
}

}  // namespace

// Fields not set here stay zero through the value initialisation. DispatchPower checks SystemWake
// and DeviceWake before it holds a wait-wake request, so changing them changes which ones are
// accepted.
DEVICE_CAPABILITIES DefaultCapabilities()
{
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    capabilities.Version = 1;
    capabilities.DeviceD2 = 1;
    capabilities.WakeFromD2 = 1;
    capabilities.Removable = 1;
    capabilities.SurpriseRemovalOK = 1;
    capabilities.Address = 1;
    capabilities.UINumber = 1;
    // DeviceState is indexed by system power state: the three sleep states map to D2, from which
    // the device can wake, while hibernate and shutdown map to D3.
    capabilities.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    capabilities.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    capabilities.SystemWake = PowerSystemSleeping3;
    capabilities.DeviceWake = PowerDeviceD2;
    return capabilities;
}

// A matching fault ends the request before the switch, so none of the state changes below happen.
// Otherwise the minor function picks the transition, made under lock_.
NTSTATUS UsbBus::Impl::DispatchPnp(Device& device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fault = MatchFault(device, FaultKind::Pnp, stack->MinorFunction);
    }
    if (fault) return CompleteWith(irp, fault->Status);

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        std::lock_guard<std::mutex> guard(lock_);
        // Starting an absent device fails before state or devicePower is changed.
        if (!device.present) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        device.state = PdoState::Started;
        device.devicePower = PowerDeviceD0;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    // Queries are granted without recording anything, so the two cancels have nothing to undo.
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE: {
        std::lock_guard<std::mutex> guard(lock_);
        // Only the state changes on a stop; unlike the two removals, this leaves queued requests
        // where they are.
        device.state = PdoState::Stopped;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_SURPRISE_REMOVAL: {
        // The device is gone from the port: nothing queued will move again.
        std::vector<Request> queued;
        {
            // WaitForChange takes the guard itself, hence unique_lock. The queues are emptied only
            // once busy is clear, and into a local vector, so that FailAll runs after lock_ is
            // released.
            std::unique_lock<std::mutex> guard(lock_);
            device.state = PdoState::SurpriseRemoved;
            WaitForChange(guard, [&] { return !device.busy; });
            queued = TakeAllQueued(device);
        }
        FailAll(device, queued, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_REMOVE_DEVICE: {
        std::vector<Request> queued;
        // Copied under lock_ because it is used after the lock is dropped: it picks the failure
        // codes and later decides whether the PDO is marked for deletion.
        bool present;
        {
            std::unique_lock<std::mutex> guard(lock_);
            device.state = PdoState::Removed;
            present = device.present;
            WaitForChange(guard, [&] { return !device.busy; });
            queued = TakeAllQueued(device);
        }
        // With the device still present, queued requests end as STATUS_CANCELLED with
        // USBD_STATUS_CANCELED; with it gone, as STATUS_DEVICE_NOT_CONNECTED with
        // USBD_STATUS_DEVICE_GONE.
        FailAll(device, queued, present ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED,
                present ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE);
        // These are the requests DispatchPower parked on the same PDO through HoldWaitWake; they
        // are ended before the removal itself completes.
        ntpnp::FailHeldWaitWake(device.pdo);
        {
            std::unique_lock<std::mutex> guard(lock_);
            // Requests whose cancel routines were already running finish first.
            WaitForChange(guard, [&] {
                // One non-empty queue turns the result false for good, as later pipes are only
                // ANDed in. The condition holds when no cancellation is in progress and no pipe
                // has a request left.
                bool empty = device.cancelling == 0;
                device.ForEachPipe([&](detail::Pipe& pipe) { empty = empty && pipe.queue.empty(); });
                return empty;
            });
            // Runs under the same lock hold that saw the queues empty, so nothing can be queued in
            // between.
            RetirePipes(device);
            // A device still on the wire keeps its PDO (it can be started
            // again); one that has left is deleted once the function
            // driver has detached from it.
            if (!present) {
                device.deletePending = true;
                Changed();
            }
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
        // Checked first because FillCapabilities reads the caller's Size and Version through this
        // pointer.
        if (!capabilities) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        {
            std::lock_guard<std::mutex> guard(lock_);
            FillCapabilities(capabilities, device.capabilities);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    default:
        // A request a PDO does not handle keeps the status it came with.
        return CompleteWith(irp, irp->IoStatus.Status);
    }
}

// Takes the fault, capabilities and usability in one hold of lock_, then decides from those
// copies. Apart from a wait-wake handed to HoldWaitWake, a request passes through
// PoStartNextPowerIrp before it is completed; the order matters because that call needs an IRP
// that is still valid.
NTSTATUS UsbBus::Impl::DispatchPower(Device& device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::optional<Fault> fault;
    DEVICE_CAPABILITIES capabilities;
    bool usable;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fault = MatchFault(device, FaultKind::Power, stack->MinorFunction);
        capabilities = device.capabilities;
        usable = device.Usable();
    }
    if (fault) {
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, fault->Status);
    }

    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER: {
        const POWER_STATE state = stack->Parameters.Power.State;
        // POWER_STATE is a union, and Type tells which member is valid: DeviceState here,
        // SystemState in the other branch.
        if (stack->Parameters.Power.Type == ::DevicePowerState) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                device.devicePower = state.DeviceState;
            }
            // Called after the inner scope has released lock_.
            PoSetPowerState(device.pdo, ::DevicePowerState, state);
        } else {
            std::lock_guard<std::mutex> guard(lock_);
            device.systemPower = state.SystemState;
        }
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_POWER:
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE: {
        // STATUS_SUCCESS here means no refusal. With the default SystemWake of
        // PowerSystemSleeping3 (4), a wait-wake for PowerSystemHibernate (5) is refused with
        // STATUS_INVALID_DEVICE_STATE, while one for PowerSystemSleeping1 (2) passes that test.
        NTSTATUS refusal = STATUS_SUCCESS;
        if (capabilities.DeviceWake == PowerDeviceUnspecified || capabilities.SystemWake == PowerSystemUnspecified)
            refusal = STATUS_NOT_SUPPORTED;
        else if (stack->Parameters.WaitWake.PowerState > capabilities.SystemWake)
            refusal = STATUS_INVALID_DEVICE_STATE;
        else if (!usable)
            refusal = STATUS_NO_SUCH_DEVICE;
        if (refusal != STATUS_SUCCESS) {
            PoStartNextPowerIrp(irp);
            return CompleteWith(irp, refusal);
        }
        // Held, cancellable, until the device signals wake (TriggerWake).
        return ntpnp::HoldWaitWake(device.pdo, irp);
    }
    default:
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, irp->IoStatus.Status);
    }
}

}  // namespace usbbus
