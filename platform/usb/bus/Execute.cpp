// Carrying requests out against the device model, on the bus thread:
// control requests on the default pipe, configuration, bulk and interrupt
// transfers, pipe aborts and resets, port resets.
#include "ControlSetup.h"
#include "Internal.h"

#include <algorithm>
#include <cstring>

namespace usbbus {

using detail::Device;
using detail::Pipe;
using detail::Request;

namespace {

// Turns requests already taken off their queues into calls on device.model and maps each
// usb::TransferStatus that comes back to the NTSTATUS and USBD_STATUS pair the IRP ends with.
// Commands (port reset, pipe abort, pipe reset) go through ExecuteCommand; control requests, bulk
// or interrupt transfers and configuration changes go through ExecutePipeRequest, which hands data
// transfers to ExecuteTransfer. State shared with other threads is read or changed in short blocks
// under lock_ and copied to locals, and model calls and completions run with the lock released. A
// Nak on a pipe request completes nothing: the caller keeps the request. A model that reports
// NoDevice goes through DeviceVanished before the request is completed.
constexpr std::size_t PIPES_OFFSET = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// An interface block of a select-configuration URB, matched with its
// descriptors.
struct RequestedInterface {
    // Points into the URB itself: the handles and pipe details written through it later are what
    // the function driver reads back.
    PUSBD_INTERFACE_INFORMATION information;
    PUSB_INTERFACE_DESCRIPTOR descriptor;
    // Kept in descriptor order, because entry i is later written to Pipes[i] of the interface
    // block.
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// Carries no length, unlike detail::Outcome: it describes a refusal made before any data moved.
struct Outcome {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
};

constexpr Outcome INVALID{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};

// The endpoint descriptors that follow an interface descriptor, up to the
// next interface descriptor or the end of the configuration.
std::vector<const USB_ENDPOINT_DESCRIPTOR*> EndpointsOf(const USB_CONFIGURATION_DESCRIPTOR& configuration,
                                                        const USB_INTERFACE_DESCRIPTOR& interfaceDescriptor)
{
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    const auto* end = reinterpret_cast<const UCHAR*>(&configuration) + configuration.wTotalLength;
    const auto* position = reinterpret_cast<const UCHAR*>(&interfaceDescriptor) + interfaceDescriptor.bLength;
    // Two bytes must remain so that bLength and bDescriptorType can be read. Reaching
    // bNumEndpoints also ends the walk, so the result can hold fewer endpoints than promised but
    // not more.
    while (end - position >= 2 && endpoints.size() < interfaceDescriptor.bNumEndpoints) {
        const UCHAR length = position[0];
        // A length of 0 would keep the walk on the same spot forever, and one larger than the
        // remaining bytes would carry it past the end of the configuration.
        if (length < 2 || length > end - position || position[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        // Other descriptors between the endpoints, such as class-specific ones, are stepped over
        // by their length. An endpoint descriptor too short for the structure is skipped too,
        // which leaves the count short and makes ParseSelectConfiguration refuse the URB.
        if (position[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(position));
        position += length;
    }
    return endpoints;
}

// Reads the interface blocks of a select-configuration URB (no further than
// Hdr.Length) and matches each with its interface and endpoint descriptors.
std::optional<Outcome> ParseSelectConfiguration(URB& urb, std::vector<RequestedInterface>& interfaces)
{
    // The caller must have checked this pointer for null; a null descriptor means unconfigure and
    // does not come here.
    PUSB_CONFIGURATION_DESCRIPTOR configuration = urb.UrbSelectConfiguration.ConfigurationDescriptor;
    if (configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        configuration->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return INVALID;

    // The blocks lie back to back from the Interface field on, each giving its own size in Length,
    // so a block's start is known only once the one before it has been checked.
    auto* block = reinterpret_cast<UCHAR*>(&urb.UrbSelectConfiguration.Interface);
    auto* const end = reinterpret_cast<UCHAR*>(&urb) + urb.UrbHeader.Length;
    // The fixed part before Pipes must fit before Length may be read. A tail shorter than that
    // ends the loop without an error.
    while (end - block >= static_cast<std::ptrdiff_t>(PIPES_OFFSET)) {
        auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block);
        // The lower bound also guarantees progress, since Length is what moves block forward at
        // the end of the loop.
        if (information->Length < PIPES_OFFSET || information->Length > end - block) return INVALID;
        // The three -1 arguments match any class, subclass and protocol, so the interface number
        // and alternate setting alone decide.
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            configuration, configuration, information->InterfaceNumber, information->AlternateSetting, -1, -1, -1);
        if (!descriptor) return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND};
        for (const RequestedInterface& earlier : interfaces) {
            if (earlier.descriptor->bInterfaceNumber == descriptor->bInterfaceNumber)
                return INVALID;  // one setting per interface
        }
        // Makes room certain for the later writes to Pipes. With three endpoints the block needs
        // PIPES_OFFSET plus three USBD_PIPE_INFORMATION entries; with none, PIPES_OFFSET is
        // enough.
        if (information->Length < PIPES_OFFSET + descriptor->bNumEndpoints * sizeof(USBD_PIPE_INFORMATION))
            return Outcome{STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL};
        RequestedInterface requested{information, descriptor, EndpointsOf(*configuration, *descriptor)};
        if (requested.endpoints.size() != descriptor->bNumEndpoints)
            return INVALID;  // the descriptor promises endpoints it does not hold
        interfaces.push_back(std::move(requested));
        block += information->Length;
    }
    // Also reached when Hdr.Length is too small to hold even one block, as the loop then never
    // runs.
    if (interfaces.empty()) return INVALID;
    return std::nullopt;
}

// Builds a host-to-device request without a data stage. wLength is not set here, and callers pass
// a one-byte dummy buffer to the model.
usb::SetupPacket StandardOut(UCHAR recipient, UCHAR request, std::uint16_t value, std::uint16_t index)
{
    usb::SetupPacket setup;
    setup.bmRequestType = static_cast<std::uint8_t>(usb::REQUEST_TYPE_STANDARD | recipient);
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    return setup;
}

}  // namespace

// Takes lock_ itself, so it must be called without it. Callers run it before completing the
// request, so present is already false when the completion reaches the function driver.
void UsbBus::Impl::DeviceVanished(Device& device)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A device is queued for the notifier once, however many of its requests find it gone.
    if (!device.present) return;
    device.present = false;
    // The pin keeps the record from being freed while its pointer waits in vanished_.
    ++device.pins;
    vanished_.push_back(&device);
    notifierWake_.notify_one();
}

// Handles one command from start to finish. The order of the tests matters: an injected fault ends
// the command before the model or a pipe is touched, and a missing URB marks a port reset, so the
// code after that branch may read request.urb.
void UsbBus::Impl::ExecuteCommand(Device& device, Request& request)
{
    if (request.fault) {
        Complete(device, request, request.fault->Status, request.fault->UsbdStatus, std::nullopt);
        return;
    }

    if (!request.urb) {  // port reset
        bool present;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Copied to a local because the model must not be called under lock_.
            present = device.Usable();
        }
        if (!present) {
            Complete(device, request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, std::nullopt);
            return;
        }
        device.model->ResetPort();
        // The hub restores the configuration after the reset, so the
        // function driver's pipe handles stay valid.
        UCHAR configurationValue;
        // A copy, since the list is walked below while lock_ is free.
        std::vector<detail::InterfaceSetting> interfaces;
        {
            // The reset clears every halt: what is queued moves again.
            std::lock_guard<std::mutex> guard(lock_);
            ++device.portResets;
            configurationValue = device.configurationValue;
            interfaces = device.interfaces;
            device.ForEachPipe([](Pipe& pipe) { pipe.halted = false; });
            Changed();
        }
        std::uint8_t noData[1] = {};
        std::uint32_t transferred = 0;
        usb::TransferStatus status = usb::TransferStatus::Success;
        // Zero means the device was not configured, so there is nothing to restore.
        if (configurationValue != 0) {
            status = device.model->ControlTransfer(
                StandardOut(usb::REQUEST_RECIPIENT_DEVICE, usb::REQUEST_SET_CONFIGURATION, configurationValue, 0),
                noData, transferred);
            for (const detail::InterfaceSetting& setting : interfaces) {
                // SET_CONFIGURATION already puts each interface at alternate setting 0, so only
                // the others need a request. With interface 0 at setting 0 and interface 1 at
                // setting 2, one SET_INTERFACE goes out, with wValue 2 and wIndex 1. After a
                // failure the rest are skipped and the failing status is kept.
                if (setting.alternate != 0 && status == usb::TransferStatus::Success)
                    status = device.model->ControlTransfer(
                        StandardOut(usb::REQUEST_RECIPIENT_INTERFACE, usb::REQUEST_SET_INTERFACE, setting.alternate,
                                    setting.number),
                        noData, transferred);
            }
        }
        if (status == usb::TransferStatus::NoDevice) {
            DeviceVanished(device);
            Complete(device, request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, std::nullopt);
        } else if (status != usb::TransferStatus::Success) {
            Complete(device, request, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, std::nullopt);
        } else {
            Complete(device, request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::nullopt);
        }
        return;
    }

    if (request.urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // Gathered under lock_ and completed after it is released, because a completion may call
        // back into the bus.
        std::vector<Request> aborted;
        // Stays true for a handle that names no current pipe: the abort then succeeds with nothing
        // to cancel.
        bool finished = true;
        {
            std::lock_guard<std::mutex> guard(lock_);
            Pipe* pipe = device.FindPipe(request.urb->UrbPipeRequest.PipeHandle);
            if (pipe) {
                detail::PendingAbort pending{request, pipe, {}};
                // The index moves on only past an entry that stays, since a removal shifts the
                // next one into its place. With A, B, C queued and B being cancelled, A leaves
                // from index 0, B stays there, and C leaves from index 1.
                for (std::size_t index = 0; index < pipe->queue.size();) {
                    // The exchange decides who owns the IRP: a non-null result means its cancel
                    // routine can no longer run and this thread must complete it.
                    if (IoSetCancelRoutine(pipe->queue[index].irp, nullptr) != nullptr) {
                        aborted.push_back(RemoveAt(*pipe, index));
                    } else {
                        // Its cancel routine is on the way; the abort waits for it.
                        pending.leftBehind.push_back(pipe->queue[index].irp);
                        ++index;
                    }
                }
                // A cancel routine may also have taken its request off the queue already and still
                // be completing it; cancelling counts those. The count is per device, so the abort
                // may wait for a cancellation on another pipe as well.
                if (!pending.leftBehind.empty() || device.cancelling != 0) {
                    device.pendingAborts.push_back(pending);
                    finished = false;
                }
            }
        }
        // The cancelled transfers complete before the abort does, so a driver that sees its abort
        // succeed has these requests back already.
        for (Request& transfer : aborted) Complete(device, transfer, STATUS_CANCELLED, USBD_STATUS_CANCELED, ULONG{0});
        if (finished) Complete(device, request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::nullopt);
        return;
    }

    // Pipe reset: clears the halt on the host's side (and the data toggle)
    // and, unless only that was asked, clears the endpoint's halt with
    // CLEAR_FEATURE(ENDPOINT_HALT). Only an idle pipe can be reset.
    const USHORT function = request.urb->UrbHeader.Function;
    // The pipe is examined and its halt cleared in one hold of the lock; the endpoint address is
    // copied out because the pipe pointer is not used after the lock is released.
    UCHAR endpoint = 0;
    bool found = false;
    bool busy = false;
    bool usable;
    {
        std::lock_guard<std::mutex> guard(lock_);
        usable = device.Usable();
        if (Pipe* pipe = device.FindPipe(request.urb->UrbPipeRequest.PipeHandle)) {
            endpoint = pipe->endpointAddress;
            found = true;
            busy = !pipe->queue.empty() || pipe->inFlight != 0;
            // SYNC_CLEAR_STALL concerns the device's side alone, so the host's halt flag stays.
            // For the other functions the flag is cleared before CLEAR_FEATURE goes out and is not
            // set again here if the device refuses.
            if (usable && !busy && function != URB_FUNCTION_SYNC_CLEAR_STALL) pipe->halted = false;
        }
    }
    // The refusals are ranked: a device that is gone is reported before an unknown handle, and
    // that before a busy pipe. None of these paths has changed the pipe, so they return without
    // calling Changed().
    if (!usable) {
        Complete(device, request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, std::nullopt);
        return;
    }
    if (!found) {
        Complete(device, request, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, std::nullopt);
        return;
    }
    if (busy) {
        Complete(device, request, STATUS_DEVICE_BUSY, USBD_STATUS_ERROR_BUSY, std::nullopt);
        return;
    }
    usb::TransferStatus status = usb::TransferStatus::Success;
    // SYNC_RESET_PIPE resets the host's side alone and sends nothing to the device.
    if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
        std::uint8_t noData[1] = {};
        std::uint32_t transferred = 0;
        // wIndex holds the whole endpoint address, direction bit included: 0x81 names IN endpoint
        // 1, 0x01 OUT endpoint 1.
        status = device.model->ControlTransfer(
            StandardOut(usb::REQUEST_RECIPIENT_ENDPOINT, usb::REQUEST_CLEAR_FEATURE, 0 /* ENDPOINT_HALT */, endpoint),
            noData, transferred);
    }
    switch (status) {
    case usb::TransferStatus::Success:
        Complete(device, request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::nullopt);
        break;
    case usb::TransferStatus::NoDevice:
        DeviceVanished(device);
        Complete(device, request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, std::nullopt);
        break;
    case usb::TransferStatus::Stall:
    case usb::TransferStatus::Nak:
        // The endpoint refused the request, or its firmware answers nothing.
        Complete(device, request, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, std::nullopt);
        break;
    }
    // What was queued while the reset ran may move now.
    std::lock_guard<std::mutex> guard(lock_);
    // Needs lock_, which is taken only now because the model call and the completion above had to
    // run without it.
    Changed();
}

// Returns the outcome and leaves completing the request to the caller, so several transfers can be
// carried out before their results are reported. It takes no lock except through DeviceVanished.
std::optional<detail::Outcome> UsbBus::Impl::ExecuteTransfer(Device& device, Pipe& pipe, Request& request)
{
    auto& transfer = request.urb->UrbBulkOrInterruptTransfer;
    const bool in = (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const bool shortOk = (transfer.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    // With no data buffer the model is given the address of noData instead of a null pointer.
    UCHAR* data = detail::TransferData(transfer.TransferBuffer, transfer.TransferBufferMDL);
    std::uint8_t noData[1] = {};
    std::uint32_t transferred = 0;
    const usb::TransferStatus status = device.model->DataTransfer(pipe.endpointAddress, data ? data : noData,
                                                                  transfer.TransferBufferLength, transferred);
    switch (status) {
    case usb::TransferStatus::Success: {
        // A model that reports more than was asked is held to the buffer's size: 600 reported for
        // a 512-byte request counts as 512.
        const ULONG count = std::min<ULONG>(transferred, transfer.TransferBufferLength);
        // Cancelled while it was on the wire: the controller stops it where
        // it stood, and the bytes it moved stay moved.
        if (detail::CancelRequested(request.irp)) return detail::Outcome{STATUS_CANCELLED, USBD_STATUS_CANCELED, count};
        // A short IN transfer is an error unless the request allows it (the
        // host controller reports the underrun).
        if (in && count < transfer.TransferBufferLength && !shortOk)
            return detail::Outcome{STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN, count};
        return detail::Outcome{STATUS_SUCCESS, USBD_STATUS_SUCCESS, count};
    }
    case usb::TransferStatus::Stall:
        break;
    case usb::TransferStatus::Nak:
        // No outcome means the request is still open; it must go back to wait for data, not be
        // completed.
        return std::nullopt;
    case usb::TransferStatus::NoDevice:
        DeviceVanished(device);
        return detail::Outcome{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0};
    }
    return detail::Outcome{STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0};
}

// True means the request has been completed, so neither its URB nor its IRP may be touched
// afterwards. False means the model answered Nak and the request still belongs to the caller.
bool UsbBus::Impl::ExecutePipeRequest(Device& device, Pipe& pipe, Request& request)
{
    URB& urb = *request.urb;
    usb::DeviceModel& model = *device.model;
    std::uint8_t noData[1] = {};

    auto vanished = [&] {
        DeviceVanished(device);
        Complete(device, request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, ULONG{0});
        return true;
    };
    auto stalled = [&] {
        Complete(device, request, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, ULONG{0});
        return true;
    };
    // Data that moved. A short IN data stage succeeds on EHCI whatever the
    // request asked; the older controllers report the underrun unless the
    // request allows it.
    bool ehci;
    {
        // controller_ is guarded by lock_, so it is read once here and the copy is used after the
        // model call.
        std::lock_guard<std::mutex> guard(lock_);
        ehci = controller_ == HostController::Ehci;
    }
    // For 18 bytes asked and 8 received, EHCI reports success with length 8; other controllers
    // report an underrun with length 8 unless short transfers are allowed.
    auto moved = [&](bool in, bool shortOk, ULONG asked, std::uint32_t transferred) {
        const ULONG count = std::min<ULONG>(transferred, asked);
        if (in && count < asked && !shortOk && !ehci)
            Complete(device, request, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN, count);
        else
            Complete(device, request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, count);
        return true;
    };

    switch (detail::ClassifyUrb(urb.UrbHeader.Function)) {
    case detail::UrbClass::Control: {
        const detail::ControlRequest control = detail::DescribeControl(urb);
        UCHAR* data = detail::TransferData(control.buffer, control.mdl);
        std::uint32_t transferred = 0;
        const usb::TransferStatus status = model.ControlTransfer(control.setup, data ? data : noData, transferred);
        switch (status) {
        case usb::TransferStatus::Success:
            // An OUT request that succeeds reports its full length whatever the model stored in
            // transferred; only an IN request can come out short.
            return moved(control.in, control.shortOk, control.length, control.in ? transferred : control.length);
        case usb::TransferStatus::Stall:
            return stalled();
        case usb::TransferStatus::Nak:
            return false;
        case usb::TransferStatus::NoDevice:
            return vanished();
        }
        return stalled();
    }
    case detail::UrbClass::Transfer: {
        const std::optional<detail::Outcome> outcome = ExecuteTransfer(device, pipe, request);
        if (!outcome) return false;
        Complete(device, request, outcome->status, outcome->usbdStatus, outcome->length);
        return true;
    }
    case detail::UrbClass::SelectConfiguration:
        break;
    default:
        Complete(device, request, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, std::nullopt);
        return true;
    }

    // Select configuration, or unconfigure without a descriptor.
    auto& select = urb.UrbSelectConfiguration;
    std::vector<RequestedInterface> interfaces;
    if (select.ConfigurationDescriptor) {
        // Parsing comes before any model call, so a malformed URB is refused while the device and
        // the old pipes are still as they were.
        if (const std::optional<Outcome> refusal = ParseSelectConfiguration(urb, interfaces)) {
            Complete(device, request, refusal->status, refusal->usbdStatus, std::nullopt);
            return true;
        }
    }
    // Without a descriptor the value is 0, which by the USB standard returns the device to its
    // unconfigured state; interfaces is then empty and no SET_INTERFACE follows.
    const UCHAR value = select.ConfigurationDescriptor ? select.ConfigurationDescriptor->bConfigurationValue : 0;
    std::uint32_t transferred = 0;
    usb::TransferStatus status = model.ControlTransfer(
        StandardOut(usb::REQUEST_RECIPIENT_DEVICE, usb::REQUEST_SET_CONFIGURATION, value, 0), noData, transferred);
    // These must follow SET_CONFIGURATION, which would set the alternate settings back to 0. The
    // first failure stops the sequence and decides the result.
    for (const RequestedInterface& requested : interfaces) {
        if (status == usb::TransferStatus::Success && requested.descriptor->bAlternateSetting != 0)
            status = model.ControlTransfer(
                StandardOut(usb::REQUEST_RECIPIENT_INTERFACE, usb::REQUEST_SET_INTERFACE,
                            requested.descriptor->bAlternateSetting, requested.descriptor->bInterfaceNumber),
                noData, transferred);
    }
    switch (status) {
    case usb::TransferStatus::Success:
        break;
    case usb::TransferStatus::Nak:
        // Nothing has been recorded on the host's side yet, so a retry can parse the URB and send
        // the whole sequence again.
        return false;
    case usb::TransferStatus::NoDevice:
        return vanished();
    case usb::TransferStatus::Stall:
        Complete(device, request, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED, std::nullopt);
        return true;
    }

    // The old configuration's pipes close: what is still queued on them is
    // cancelled, and their handles are no longer valid.
    std::vector<Request> closed;
    {
        // One hold of the lock covers closing the old pipes and entering the new ones, so no other
        // thread that takes lock_ sees a half-built configuration. The default pipe is not in
        // device.pipes, and control requests queued on it stay.
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& entry : device.pipes) {
            Pipe& old = *entry.second;
            for (std::size_t index = 0; index < old.queue.size();) {
                if (IoSetCancelRoutine(old.queue[index].irp, nullptr) != nullptr)
                    closed.push_back(RemoveAt(old, index));
                else
                    ++index;
            }
        }
        // Comes after the loop, which still needs the old entries in device.pipes, and before the
        // new pipes are added to the same map.
        RetirePipes(device);
        if (select.ConfigurationDescriptor) {
            device.configurationHandle = NewHandle();
            device.configurationValue = value;
            select.ConfigurationHandle = device.configurationHandle;
            for (RequestedInterface& requested : interfaces) {
                USBD_INTERFACE_INFORMATION& information = *requested.information;
                const USB_INTERFACE_DESCRIPTOR& descriptor = *requested.descriptor;
                information.InterfaceNumber = descriptor.bInterfaceNumber;
                information.AlternateSetting = descriptor.bAlternateSetting;
                information.Class = descriptor.bInterfaceClass;
                information.SubClass = descriptor.bInterfaceSubClass;
                information.Protocol = descriptor.bInterfaceProtocol;
                information.InterfaceHandle = NewHandle();
                information.NumberOfPipes = descriptor.bNumEndpoints;
                // ParseSelectConfiguration has checked that the block holds bNumEndpoints entries
                // and that as many endpoints were found, so Pipes[index] stays within the block.
                for (std::size_t index = 0; index < requested.endpoints.size(); ++index) {
                    const USB_ENDPOINT_DESCRIPTOR& endpoint = *requested.endpoints[index];
                    USBD_PIPE_INFORMATION& pipeInformation = information.Pipes[index];
                    auto pipe = std::make_unique<Pipe>();
                    pipe->handle = NewHandle();
                    pipe->endpointAddress = endpoint.bEndpointAddress;
                    // The low two bits of bmAttributes use the same numbering as USBD_PIPE_TYPE: 2
                    // is bulk, 3 is interrupt.
                    pipe->type = static_cast<USBD_PIPE_TYPE>(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
                    // Bits 0 to 10 hold the packet size; bits 11 and 12 give a high-speed
                    // endpoint's additional transactions per microframe. 0x1400 therefore yields
                    // 1024.
                    pipe->maximumPacketSize = static_cast<USHORT>(endpoint.wMaxPacketSize & 0x07FF);
                    pipe->maximumTransferSize = pipeInformation.MaximumTransferSize;
                    // A limit of 0 means no cap. With a limit of 16384, a driver asking for 65536
                    // gets 16384, and the capped value is also written back to the URB below.
                    if (device.maximumTransferSizeLimit != 0 &&
                        pipe->maximumTransferSize > device.maximumTransferSizeLimit)
                        pipe->maximumTransferSize = device.maximumTransferSizeLimit;
                    pipeInformation.MaximumPacketSize = pipe->maximumPacketSize;
                    pipeInformation.EndpointAddress = pipe->endpointAddress;
                    pipeInformation.Interval = endpoint.bInterval;
                    pipeInformation.PipeType = pipe->type;
                    pipeInformation.PipeHandle = pipe->handle;
                    pipeInformation.MaximumTransferSize = pipe->maximumTransferSize;
                    // The map takes ownership here, so the fields copied to pipeInformation had to
                    // be read first. Using pipe->handle as the key in the same statement works
                    // because the move happens in the assignment, after both operands are
                    // evaluated.
                    device.pipes[pipe->handle] = std::move(pipe);
                }
                // Setting 0 is recorded too; a port reset reads this list to decide which
                // SET_INTERFACE requests to repeat.
                device.interfaces.push_back({descriptor.bInterfaceNumber, descriptor.bAlternateSetting});
            }
        }
    }
    // Runs after lock_ is released, and before the select request completes, so the driver has
    // these cancelled requests back by the time it learns of the new configuration.
    for (Request& stale : closed) Complete(device, stale, STATUS_CANCELLED, USBD_STATUS_CANCELED, ULONG{0});
    Complete(device, request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::nullopt);
    return true;
}

}  // namespace usbbus
