// The bus driver's entry and its internal device control dispatch: URBs and
// port resets arrive here, are checked, recorded and queued for the bus
// thread, or refused at once.
#include "ControlSetup.h"
#include "Internal.h"

#include <ntkernel/harness.h>

#include <cstring>
#include <string>
#include <string_view>

namespace usbbus {

using detail::Device;
using detail::FaultKind;
using detail::Pipe;
using detail::Request;
using detail::UrbClass;

namespace detail {

Device* DeviceOf(PDEVICE_OBJECT pdo)
{
    return static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
}

VOID NTAPI CancelQueuedRequest(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* device = static_cast<Device*>(irp->Tail.Overlay.DriverContext[0]);
    device->bus->CancelQueued(irp);
}

ULONG* TransferLengthField(PURB urb)
{
    if (!urb) return nullptr;
    switch (ClassifyUrb(urb->UrbHeader.Function)) {
    case UrbClass::Transfer:
        return &urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    case UrbClass::Control:
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
            return &urb->UrbControlDescriptorRequest.TransferBufferLength;
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        case URB_FUNCTION_GET_STATUS_FROM_OTHER:
            return &urb->UrbControlGetStatusRequest.TransferBufferLength;
        default:
            return &urb->UrbControlVendorClassRequest.TransferBufferLength;
        }
    default:
        return nullptr;
    }
}

}  // namespace detail

namespace {

// The URB as the history keeps it, read only as far as Hdr.Length allows.
UrbRecord RecordOf(const URB& urb, Device& device)
{
    UrbRecord record;
    record.Function = urb.UrbHeader.Function;
    record.Length = urb.UrbHeader.Length;
    if (urb.UrbHeader.Length < detail::RequiredUrbLength(urb.UrbHeader.Function)) return record;
    switch (detail::ClassifyUrb(urb.UrbHeader.Function)) {
    case UrbClass::Control: {
        const detail::ControlRequest control = detail::DescribeControl(urb);
        record.IsControl = true;
        record.Setup = control.setup;
        record.RequestedLength = control.length;
        record.HasBuffer = control.buffer != nullptr;
        record.HasMdl = control.mdl != nullptr;
        record.TransferFlags = control.transferFlags;
        break;
    }
    case UrbClass::Transfer: {
        const auto& transfer = urb.UrbBulkOrInterruptTransfer;
        record.TransferFlags = transfer.TransferFlags;
        record.RequestedLength = transfer.TransferBufferLength;
        record.HasBuffer = transfer.TransferBuffer != nullptr;
        record.HasMdl = transfer.TransferBufferMDL != nullptr;
        record.PipeHandle = transfer.PipeHandle;
        if (Pipe* pipe = device.FindPipe(transfer.PipeHandle)) record.EndpointAddress = pipe->endpointAddress;
        break;
    }
    case UrbClass::AbortPipe:
    case UrbClass::ResetPipe:
        record.PipeHandle = urb.UrbPipeRequest.PipeHandle;
        if (Pipe* pipe = device.FindPipe(urb.UrbPipeRequest.PipeHandle)) record.EndpointAddress = pipe->endpointAddress;
        break;
    case UrbClass::SelectConfiguration: {
        record.Configure = urb.UrbSelectConfiguration.ConfigurationDescriptor != nullptr;
        if (!record.Configure) break;
        // The pipes' MaximumTransferSize as asked, walking the interface
        // blocks no further than Hdr.Length.
        auto* block = reinterpret_cast<const UCHAR*>(&urb.UrbSelectConfiguration.Interface);
        const auto* end = reinterpret_cast<const UCHAR*>(&urb) + urb.UrbHeader.Length;
        while (end - block >= static_cast<std::ptrdiff_t>(offsetof(USBD_INTERFACE_INFORMATION, Pipes))) {
            const auto* information = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(block);
            if (information->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || information->Length > end - block)
                break;
            const std::size_t room =
                (information->Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
            for (std::size_t pipe = 0; pipe < information->NumberOfPipes && pipe < room; ++pipe)
                record.MaximumTransferSizes.push_back(information->Pipes[pipe].MaximumTransferSize);
            block += information->Length;
        }
        break;
    }
    case UrbClass::Unsupported:
        break;
    }
    return record;
}

struct Refusal {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
};

constexpr Refusal INVALID_PARAMETER{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
constexpr Refusal INVALID_PIPE{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE};

// The verifier's rule for a pipe reset sent above PASSIVE_LEVEL.
constexpr std::string_view RESET_PIPE_AT_RAISED_IRQL = "usb-reset-pipe-irql";

// Checks a data buffer named by a URB: some memory behind every byte asked.
bool BufferCovers(PVOID buffer, PMDL mdl, ULONG length)
{
    if (length == 0) return true;
    if (mdl) return MmGetMdlByteCount(mdl) >= length;
    return buffer != nullptr;
}

// Whether the bus can carry the URB out at all; under the bus lock. `pipe`
// receives the queue it goes to (transfers, control requests) or the pipe
// it acts on (abort, reset).
std::optional<Refusal> CheckUrb(Device& device, const URB& urb, UrbClass urbClass, Pipe*& pipe)
{
    pipe = nullptr;
    if (urbClass == UrbClass::Unsupported) return Refusal{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION};
    if (urb.UrbHeader.Length < detail::RequiredUrbLength(urb.UrbHeader.Function)) return INVALID_PARAMETER;

    switch (urbClass) {
    case UrbClass::SelectConfiguration:
        pipe = &device.defaultPipe;
        return std::nullopt;
    case UrbClass::Control: {
        const detail::ControlRequest control = detail::DescribeControl(urb);
        if (control.length > 0xFFFF || !BufferCovers(control.buffer, control.mdl, control.length))
            return INVALID_PARAMETER;
        // A low- or full-speed device's control transfers carry at most 4 KB.
        if (device.speed != usb::Speed::High && control.length > detail::FULL_SPEED_CONTROL_LIMIT)
            return INVALID_PARAMETER;
        pipe = &device.defaultPipe;
        return std::nullopt;
    }
    case UrbClass::Transfer: {
        const auto& transfer = urb.UrbBulkOrInterruptTransfer;
        pipe = device.FindPipe(transfer.PipeHandle);
        if (!pipe) return INVALID_PIPE;
        if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) return INVALID_PARAMETER;
        // The direction must be the endpoint's: a read sent to an OUT pipe
        // (or the reverse) is a caller's mistake the bus reports.
        const bool in = (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        if (in != ((pipe->endpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0)) return INVALID_PARAMETER;
        if (transfer.TransferBufferLength > pipe->maximumTransferSize) return INVALID_PARAMETER;
        if (!BufferCovers(transfer.TransferBuffer, transfer.TransferBufferMDL, transfer.TransferBufferLength))
            return INVALID_PARAMETER;
        return std::nullopt;
    }
    case UrbClass::AbortPipe:
    case UrbClass::ResetPipe:
        pipe = device.FindPipe(urb.UrbPipeRequest.PipeHandle);
        if (!pipe) return INVALID_PIPE;
        return std::nullopt;
    case UrbClass::Unsupported:
        break;
    }
    return INVALID_PARAMETER;
}

// A request that reaches a PDO after IoDeleteDevice (its sender held a
// reference): the device's record is gone with it.
NTSTATUS NoSuchDevice(PIRP irp)
{
    irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
}

NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    Device* device = detail::DeviceOf(pdo);
    if (!device) return NoSuchDevice(irp);
    return device->bus->SubmitInternal(*device, irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    Device* device = detail::DeviceOf(pdo);
    if (!device) return NoSuchDevice(irp);
    return device->bus->DispatchPnp(*device, irp);
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    Device* device = detail::DeviceOf(pdo);
    if (!device) return NoSuchDevice(irp);
    return device->bus->DispatchPower(*device, irp);
}

// Windows Management Instrumentation requests: a PDO that does not take
// part completes them with the status they came with.
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT, PIRP irp)
{
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID NTAPI BusDriverUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverUnload = BusDriverUnload;
    return STATUS_SUCCESS;
}

std::optional<Fault> UsbBus::Impl::MatchFault(Device& device, FaultKind kind, unsigned code)
{
    std::optional<Fault> match;
    for (detail::FaultRule& rule : device.faults) {
        if (rule.kind != kind || rule.code != code) continue;
        const std::uint32_t call = ++rule.seen;
        const bool fails =
            call > rule.fault.Skip && (rule.fault.Count == 0 || call - rule.fault.Skip <= rule.fault.Count);
        if (fails && !match) match = rule.fault;
    }
    return match;
}

namespace {

// Sets the cancel routine that finds the request in the device's queues or
// its held requests; FALSE when the IRP was cancelled before the routine was
// in place. Otherwise it is either not cancelled, or its routine is already
// on the way and finds the request where the caller puts it, once the bus
// lock is let go.
bool ArmCancel(Device& device, PIRP irp)
{
    irp->Tail.Overlay.DriverContext[0] = &device;
    IoSetCancelRoutine(irp, detail::CancelQueuedRequest);
    return !(detail::CancelRequested(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr);
}

}  // namespace

NTSTATUS UsbBus::Impl::Hold(Device& device, Request& request, std::unique_lock<std::mutex>& guard)
{
    IoMarkIrpPending(request.irp);
    if (ArmCancel(device, request.irp)) {
        device.held.push_back(request);
    } else {
        guard.unlock();
        Complete(device, request, STATUS_CANCELLED, USBD_STATUS_CANCELED, std::nullopt);
    }
    return STATUS_PENDING;
}

bool UsbBus::Impl::QueueCancellable(Device& device, Pipe& pipe, Request& request)
{
    if (!ArmCancel(device, request.irp)) return false;
    pipe.queue.push_back(request);
    Changed();
    return true;
}

NTSTATUS UsbBus::Impl::SubmitInternal(Device& device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;

    auto completeNow = [&](Request& request, NTSTATUS status, USBD_STATUS usbdStatus) {
        Complete(device, request, status, usbdStatus, ULONG{0});
        return status;
    };

    if (code == IOCTL_INTERNAL_USB_RESET_PORT) {
        Request request;
        request.irp = irp;
        std::unique_lock<std::mutex> guard(lock_);
        if (!device.Usable()) {
            guard.unlock();
            return completeNow(request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
        }
        request.fault = MatchFault(device, FaultKind::ResetPort, 0);
        if (request.fault && request.fault->Hold) return Hold(device, request, guard);
        if (request.fault && request.fault->Synchronous) {
            guard.unlock();
            return completeNow(request, request.fault->Status, request.fault->UsbdStatus);
        }
        IoMarkIrpPending(irp);
        device.commands.push_back(request);
        Changed();
        return STATUS_PENDING;
    }

    Request request;
    request.irp = irp;
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return completeNow(request, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_NOT_SUPPORTED);
    PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (!urb) return completeNow(request, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    request.urb = urb;

    if (device.observed.load(std::memory_order_acquire)) {
        std::function<void(const URB&)> observer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            observer = device.observer;
        }
        if (observer) observer(*urb);
    }

    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    LockBriefly(guard);
    device.history.push_back(RecordOf(*urb, device));
    request.record = device.historyBase + device.history.size() - 1;
    request.hasRecord = true;

    const UrbClass urbClass = detail::ClassifyUrb(urb->UrbHeader.Function);
    // A device that has left the wire refuses everything but pipe aborts,
    // which only empty the host's own queues; once the surprise removal has
    // been reported the hub refuses those too.
    const bool removed = device.state == PdoState::SurpriseRemoved || device.state == PdoState::Removed;
    if (!device.Usable() && (urbClass != UrbClass::AbortPipe || removed)) {
        guard.unlock();
        return completeNow(request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }
    // A device powered down is suspended on its port: the hub takes no
    // request to it.
    if (device.devicePower != PowerDeviceD0 && urbClass != UrbClass::AbortPipe) {
        guard.unlock();
        return completeNow(request, STATUS_DEVICE_POWERED_OFF, USBD_STATUS_DEV_NOT_RESPONDING);
    }
    // A pipe reset waits for the device's answer to CLEAR_FEATURE, which
    // only a caller at PASSIVE_LEVEL may do.
    if (urbClass == UrbClass::ResetPipe && KeGetCurrentIrql() != PASSIVE_LEVEL) {
        guard.unlock();
        ntk::ReportViolation(RESET_PIPE_AT_RAISED_IRQL, "URB_FUNCTION_RESET_PIPE sent at IRQL " +
                                                            std::to_string(KeGetCurrentIrql()) +
                                                            "; it must be sent at PASSIVE_LEVEL");
        return completeNow(request, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    Pipe* pipe = nullptr;
    if (const std::optional<Refusal> refusal = CheckUrb(device, *urb, urbClass, pipe)) {
        guard.unlock();
        return completeNow(request, refusal->status, refusal->usbdStatus);
    }
    request.fault = MatchFault(device, FaultKind::Urb, urb->UrbHeader.Function);
    if (request.fault && request.fault->Synchronous && !request.fault->Hold) {
        guard.unlock();
        return completeNow(request, request.fault->Status, request.fault->UsbdStatus);
    }

    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (request.fault && request.fault->Hold) return Hold(device, request, guard);
    IoMarkIrpPending(irp);
    if (urbClass == UrbClass::AbortPipe || urbClass == UrbClass::ResetPipe) {
        device.commands.push_back(request);
        Changed();
        return STATUS_PENDING;
    }
    if (!QueueCancellable(device, *pipe, request)) {
        guard.unlock();
        Complete(device, request, STATUS_CANCELLED, USBD_STATUS_CANCELED, ULONG{0});
    }
    return STATUS_PENDING;
}

void UsbBus::Impl::CancelQueued(PIRP irp)
{
    auto* device = static_cast<Device*>(irp->Tail.Overlay.DriverContext[0]);
    std::optional<Request> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        device->ForEachPipe([&](Pipe& pipe) {
            if (taken) return;
            for (std::size_t index = 0; index < pipe.queue.size(); ++index) {
                if (pipe.queue[index].irp == irp) {
                    taken = RemoveAt(pipe, index);
                    ++device->cancelling;
                    return;
                }
            }
        });
        for (auto held = device->held.begin(); !taken && held != device->held.end(); ++held) {
            if (held->irp == irp) {
                taken = *held;
                device->held.erase(held);
                ++device->cancelling;
                break;
            }
        }
    }
    if (!taken) return;  // cannot happen: whoever clears the routine leaves the IRP queued for us
    Complete(*device, *taken, STATUS_CANCELLED, USBD_STATUS_CANCELED, ULONG{0});
    std::lock_guard<std::mutex> guard(lock_);
    --device->cancelling;
    Changed();
}

}  // namespace usbbus
