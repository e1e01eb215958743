// The simulated USB bus driver, as platform code and tests drive it.
//
// A UsbBus is a bus driver loaded on the user-mode kernel with a driver
// object of its own. Plugging a usb::DeviceModel creates a physical device
// object (PDO) for it; a function driver's stack is built on that PDO by the
// Plug and Play manager (ntpnp::PlugDevice). The PDO then serves what a USB
// hub's PDO serves a function driver:
//
//  - IRP_MJ_INTERNAL_DEVICE_CONTROL with IOCTL_INTERNAL_USB_SUBMIT_URB (the
//    URB in Parameters.Others.Argument1) and IOCTL_INTERNAL_USB_RESET_PORT.
//    Every accepted request is marked pending and completed from the bus's
//    own thread, at DISPATCH_LEVEL, with the URB's Hdr.Status set. Requests
//    the bus refuses outright (a malformed URB, an unknown function or pipe
//    handle, a device that is gone, a synchronous fault) are completed
//    before IoCallDriver returns, with their status.
//  - Bulk and interrupt transfers queue per pipe and move in order. A
//    transfer the device answers Nak stays at the head of its pipe until the
//    model's data-ready listener names the endpoint; queued transfers can be
//    cancelled with IoCancelIrp; an abort-pipe request completes only after
//    everything that was queued on the pipe has completed.
//  - IRP_MJ_PNP (capabilities from a settable record; start, stop, removal
//    and surprise removal as a PDO completes them) and IRP_MJ_POWER (set and
//    query power completed; wait-wake held until the device wakes or the
//    request is cancelled).
//
// URB outcomes, as the real USB stack reports them:
//
//   | outcome                                  | Hdr.Status                   | IRP status                  |
//   |------------------------------------------|------------------------------|-----------------------------|
//   | success                                  | USBD_STATUS_SUCCESS          | STATUS_SUCCESS              |
//   | endpoint stalled                         | USBD_STATUS_STALL_PID        | STATUS_UNSUCCESSFUL         |
//   | short IN data without SHORT_TRANSFER_OK  | USBD_STATUS_DATA_UNDERRUN    | STATUS_UNSUCCESSFUL         |
//   | cancelled or aborted                     | USBD_STATUS_CANCELED         | STATUS_CANCELLED            |
//   | device unplugged, surprise-removed or removed (pipe aborts still succeed) | USBD_STATUS_DEVICE_GONE | STATUS_DEVICE_NOT_CONNECTED |
//   | unknown or stale pipe handle             | USBD_STATUS_INVALID_PIPE_HANDLE | STATUS_INVALID_PARAMETER |
//   | transfer longer than the pipe's MaximumTransferSize, malformed URB | USBD_STATUS_INVALID_PARAMETER | STATUS_INVALID_PARAMETER |
//   | control transfer over 4 KB to a low- or full-speed device | USBD_STATUS_INVALID_PARAMETER | STATUS_INVALID_PARAMETER |
//   | unsupported URB function                 | USBD_STATUS_INVALID_URB_FUNCTION | STATUS_INVALID_PARAMETER |
//   | pipe reset with transfers queued or under way on the pipe | USBD_STATUS_ERROR_BUSY | STATUS_DEVICE_BUSY |
//   | any URB but a pipe abort while the device is powered down (not D0) | USBD_STATUS_DEV_NOT_RESPONDING | STATUS_DEVICE_POWERED_OFF |
//
// TransferBufferLength always comes back as the number of bytes that moved
// (also on a short, failed or cancelled transfer).
//
// Halted pipes. A bulk or interrupt transfer that fails with a halting
// status (a stall, a short IN without SHORT_TRANSFER_OK, any USBD status
// USBD_HALTED gives but a cancellation or a device that is gone; a planned
// fault with such a status too) halts its pipe: nothing queued on it, and
// nothing sent to it later, moves until the halt is cleared, though queued
// transfers can still be cancelled or aborted. A pipe reset
// (URB_FUNCTION_RESET_PIPE, which is SYNC_RESET_PIPE_AND_CLEAR_STALL) clears
// it on the host's side and sends CLEAR_FEATURE(ENDPOINT_HALT) to the
// endpoint; it must be sent at PASSIVE_LEVEL with nothing queued or under
// way on the pipe. A port reset or a new configuration clears every halt;
// the transfers still queued then move again in their order.
//
// Control transfers and the controller. An IN data stage that comes up short
// completes successfully on EHCI (the default), with TransferBufferLength the
// bytes that came, whether or not USBD_SHORT_TRANSFER_OK was set; OHCI and
// UHCI fail it with USBD_STATUS_DATA_UNDERRUN unless that flag was set.
//
// A transfer already under way when its IRP is cancelled completes with
// STATUS_CANCELLED and the bytes it had moved. After a surprise removal the
// PDO refuses every request, pipe aborts included.
//
// Other choices of this bus: the direction of a bulk or interrupt transfer
// must be its endpoint's; RequestTypeReservedBits of a vendor or class
// request add to the recipient bits of bmRequestType only; a port reset
// restores the configuration (SET_CONFIGURATION and SET_INTERFACE again), so
// pipe handles stay valid; a select-configuration request (or unconfigure)
// cancels what was queued on the old configuration's pipes.
//
// A device model must stay alive while it is plugged: until Unplug has
// returned or the bus has been destroyed. A model is plugged on one bus at a
// time (the bus takes its data-ready listener).
#pragma once

#include <ntkernel/wdm.h>
#include <ntkernel/usbdi.h>
#include <usb/DeviceModel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace usbbus {

// A failure on demand. The matching requests are counted per device from
// the moment the fault is set: the first `Skip` pass, the next `Count` fail
// (Count 0: every one from then on), later ones pass again.
struct Fault {
    std::uint32_t Skip = 0;
    std::uint32_t Count = 1;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    USBD_STATUS UsbdStatus = USBD_STATUS_STALL_PID;  // URBs only
    // TRUE: the request is completed inside IoCallDriver, which returns
    // Status. FALSE: it is queued like any other and completed from the bus
    // thread with Status (and TransferBufferLength 0).
    bool Synchronous = false;
    // TRUE: the request is held, neither carried out nor completed, as one
    // the device never answers, until it is cancelled (STATUS_CANCELLED) or
    // the device goes. Status and Synchronous are then not used.
    bool Hold = false;
};

// One URB as the bus received it and, once completed, how it ended.
struct UrbRecord {
    USHORT Function = 0;
    USHORT Length = 0;  // Hdr.Length
    ULONG TransferFlags = 0;  // transfers and vendor/class requests
    ULONG RequestedLength = 0;  // TransferBufferLength as submitted
    bool HasMdl = false;  // TransferBufferMDL was set
    bool HasBuffer = false;  // TransferBuffer was set
    USBD_PIPE_HANDLE PipeHandle = nullptr;
    UCHAR EndpointAddress = 0;  // of the pipe named; 0 for the default pipe
    bool IsControl = false;  // went to the device as a control transfer
    usb::SetupPacket Setup;  // its setup packet, when IsControl
    bool Configure = false;  // select configuration with a descriptor
    std::vector<ULONG> MaximumTransferSizes;  // per pipe, as the select request asked
    bool Completed = false;
    NTSTATUS Status = STATUS_PENDING;
    USBD_STATUS UsbdStatus = USBD_STATUS_PENDING;
    ULONG ReturnedLength = 0;  // TransferBufferLength as it came back
};

// The device's PnP state as the PDO saw the requests.
enum class PdoState { Added, Started, Stopped, SurpriseRemoved, Removed };

// The capabilities a PDO reports for IRP_MN_QUERY_CAPABILITIES: a full
// record whose fields (all but Size and Version) are copied into the
// caller's. DefaultCapabilities() is a typical self-powered USB device:
// S0 -> D0, S1 to S3 -> D2, S4 and S5 -> D3, DeviceWake D2, SystemWake S3,
// D2 and wake from D2 supported, removable, surprise removal OK.
DEVICE_CAPABILITIES DefaultCapabilities();

// The host controller whose behaviour the bus models where controllers
// differ: a short control IN data stage.
enum class HostController { Ehci, Ohci, Uhci };

class UsbBus {
public:
    // Loads the bus driver on the kernel and starts the bus thread.
    UsbBus();
    // Completes whatever is still queued, deletes the remaining PDOs and
    // unloads the bus driver. Function drivers' stacks must be gone by then.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    PDRIVER_OBJECT DriverObject() const;

    // --- Devices on the wire. ---

    // A device arrives: a new PDO for it, ready for AddDevice. Null when the
    // kernel cannot create a device object.
    PDEVICE_OBJECT Plug(usb::DeviceModel& model, const DEVICE_CAPABILITIES& capabilities = DefaultCapabilities());
    // The device leaves the wire: the model is not called any more (Unplug
    // waits for a call in progress), every queued request fails with
    // USBD_STATUS_DEVICE_GONE, and later ones fail at once. With `report`
    // the bus then tells the Plug and Play manager that the device is
    // missing (surprise removal, and the removal once no handle is open);
    // without it the test does that itself, for instance with
    // ntpnp::FindNode(pdo)->SurpriseRemove(). The PDO stays until its
    // IRP_MN_REMOVE_DEVICE, after which it is deleted.
    void Unplug(PDEVICE_OBJECT pdo, bool report = true);
    bool IsPresent(PDEVICE_OBJECT pdo) const;
    // A model that answers NoDevice has been unplugged without notice: the
    // bus treats it as Unplug(pdo, true), from a thread of its own, and
    // calls this listener (if set) after the report.
    void SetDeviceGoneListener(std::function<void(PDEVICE_OBJECT)> listener);
    // The PDOs not yet deleted, in the order they were plugged.
    std::vector<PDEVICE_OBJECT> Devices() const;
    // The device records the bus keeps: one per PDO not yet deleted, and a
    // deleted one's only while a thread of the bus still works with it. A
    // bus that sees devices come and go for hours keeps no more than that.
    std::size_t DeviceRecords() const;

    // --- Plug and Play and power. ---

    void SetCapabilities(PDEVICE_OBJECT pdo, const DEVICE_CAPABILITIES& capabilities);
    PdoState State(PDEVICE_OBJECT pdo) const;
    // The device power state last set through IRP_MN_SET_POWER (D0 at plug).
    DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT pdo) const;
    // The device signals remote wake: completes the held wait-wake request
    // with STATUS_SUCCESS. FALSE when none is held.
    bool TriggerWake(PDEVICE_OBJECT pdo);
    bool IsWaitWakeHeld(PDEVICE_OBJECT pdo) const;

    // --- Failure on demand. ---

    void FailUrb(PDEVICE_OBJECT pdo, USHORT urbFunction, const Fault& fault = {});
    void FailResetPort(PDEVICE_OBJECT pdo, const Fault& fault = {});
    // Plug and Play or power requests of this minor function complete with
    // fault.Status without being carried out (the IRP's other fields, such
    // as a capabilities record, are left untouched).
    void FailPnp(PDEVICE_OBJECT pdo, UCHAR minorFunction, const Fault& fault = {});
    void FailPower(PDEVICE_OBJECT pdo, UCHAR minorFunction, const Fault& fault = {});
    void ClearFaults(PDEVICE_OBJECT pdo);
    // Select-configuration requests asking more than this for a pipe's
    // MaximumTransferSize get this instead, as a host controller with a
    // smaller limit does (0: no limit, the default).
    void SetMaximumTransferSizeLimit(PDEVICE_OBJECT pdo, ULONG limit);
    // The controller the bus models from now on (EHCI until set).
    void SetHostController(HostController controller);

    // --- Observation. ---

    // Every URB the PDO received, in order of arrival.
    std::vector<UrbRecord> UrbHistory(PDEVICE_OBJECT pdo) const;
    void ClearUrbHistory(PDEVICE_OBJECT pdo);
    // Called in the submitting thread with every URB the PDO receives, before
    // the bus looks at it; it must not submit requests itself.
    void SetUrbObserver(PDEVICE_OBJECT pdo, std::function<void(const URB&)> observer);
    // Transfers accepted and not yet completed on the pipe of this endpoint
    // address (queued, Nak'ed or being carried out); for endpoint 0, the
    // control requests.
    std::size_t QueuedTransfers(PDEVICE_OBJECT pdo, UCHAR endpointAddress) const;
    // Waits until the endpoint's pipe is held up by a head transfer that the
    // device answered Nak, with at least `count` transfers queued on it in
    // all: from then on nothing on the pipe moves until the model signals
    // data ready. FALSE on time-out.
    bool WaitForQueuedTransfers(PDEVICE_OBJECT pdo, UCHAR endpointAddress, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The configuration value the device was last configured with (0:
    // unconfigured) and the number of port resets it received.
    UCHAR ConfigurationValue(PDEVICE_OBJECT pdo) const;
    // Whether the pipe of this endpoint address is halted.
    bool IsHalted(PDEVICE_OBJECT pdo, UCHAR endpointAddress) const;
    std::uint32_t PortResetCount(PDEVICE_OBJECT pdo) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace usbbus
