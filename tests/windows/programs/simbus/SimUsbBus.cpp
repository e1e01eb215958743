// orvexsimbus.sys: a root-enumerated bus driver for the Wine checks. It
// reports one child, a USB device with the camera's hardware ID, and answers
// the URBs that the child's function driver (orvex.sys) sends to it, so that
// orvex.sys can be installed from its INF, started, used through orvex.dll
// and removed again under Wine, where no real USB camera exists.
//
// The device: one configuration, one interface, a bulk-out endpoint 0x01 and
// a bulk-in endpoint 0x82. Bytes written to the bulk-out pipe are kept and
// come back, in order, from the bulk-in pipe. A vendor request to the device
// is remembered; an IN vendor request returns 8 bytes: its own bRequest, the
// bRequest, wValue and wIndex of the last OUT vendor request, and the number
// of bytes waiting for the bulk-in pipe (16 bits, little-endian).
//
// A camera that does not answer: after an OUT vendor request
// kHoldNextRequest the next vendor request is held, unanswered, until it is
// cancelled (it then ends with STATUS_CANCELLED), the camera goes, or, so
// that a driver host whose only thread waits for it is not held for ever,
// kHoldLimit has passed (it then ends with STATUS_UNSUCCESSFUL, which
// no one could take for a timeout of the caller's). An IN vendor
// request kHeldState answers 8 bytes: kHeldState, 1 while a request is held
// (else 0), how many held requests were cancelled and how many the bus ended
// at kHoldLimit (16 bits each, little-endian).
#include <ntddk.h>

extern "C" {
#include <usb.h>
#include <usbioctl.h>
}

namespace {

constexpr ULONG kPoolTag = 0x42536D53;  // "SmSB"
// Capacity of the bulk loopback. It must stay below 65536, because VendorRequest reports the
// number of waiting bytes in 16 bits.
constexpr ULONG kLoopbackSize = 8192;
constexpr UCHAR kHoldNextRequest = 0xE0;
constexpr UCHAR kHeldState = 0xE1;
constexpr LONGLONG kHoldLimit = -8 * 10000000LL;  // 8 s, relative, in 100 ns

const UCHAR kDeviceDescriptor[18] = {
    18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64, 0x09, 0x12, 0x07, 0x00, 0x00, 0x01, 0, 0, 0, 1,
};

// SelectConfiguration reads the endpoint records by position, from byte 18 in steps of 7, so a
// change of layout must be carried over there. DeviceCheck.cpp compares its own copy of these 32
// bytes with what orvex.dll returns, so the two must change together.
const UCHAR kConfigurationDescriptor[32] = {
    9, 2, 32,   0, 1,  1,    0,    0x80, 50,  // configuration: 1 interface, value 1
    9, 4, 0,    0, 2,  0xFF, 0x00, 0x00, 0,  // interface 0: 2 endpoints, vendor class
    7, 5, 0x01, 2, 64, 0,    0,  // bulk out 0x01
    7, 5, 0x82, 2, 64, 0,    0,  // bulk in 0x82
};

// Both extensions start with IsBus, because the dispatch routines read that field through
// BUS_EXTENSION before they know which kind of device they were given. It must stay first in both.
struct BUS_EXTENSION {
    BOOLEAN IsBus;
    PDEVICE_OBJECT LowerDevice;  // bus: the root PDO's stack below us
    PDEVICE_OBJECT Child;  // bus: the camera PDO
    // Kept apart from Child so that removal can stop listing the camera in bus relations while the
    // device object still exists.
    BOOLEAN ChildReported;
};

struct CAMERA_EXTENSION {
    BOOLEAN IsBus;
    PDEVICE_OBJECT Bus;
    // Taken by BulkTransfer while it moves loopback bytes, and by the hold, cancel and time-limit
    // paths around Held and its counters. It has to be a spin lock because the timer's DPC takes
    // it too.
    KSPIN_LOCK Lock;
    UCHAR* Loopback;  // bulk-out bytes not yet read back
    ULONG LoopbackLength;
    UCHAR LastRequest;
    USHORT LastValue;
    USHORT LastIndex;
    // One-shot: set by kHoldNextRequest and cleared by CameraInternalControl as it picks the
    // request to hold.
    BOOLEAN HoldNext;  // leave the next vendor request unanswered
    PIRP Held;  // the request left unanswered, until cancelled
    // Both counters run from the creation of the camera and are not reset by reading.
    // DeviceCheck.cpp expects exactly one held request in total, either cancelled or ended by the
    // bus.
    USHORT HeldCancelled;
    USHORT HeldEndedByBus;
    KTIMER HoldTimer;
    KDPC HoldDpc;
};

// A hardware ID list ends with two null characters. The written \0 is one and the literal's own
// terminator is the other, and sizeof counts both when the list is copied.
const WCHAR kHardwareIds[] = L"USB\\VID_1209&PID_0007\0";
const WCHAR kDeviceId[] = L"USB\\VID_1209&PID_0007";
const WCHAR kInstanceId[] = L"ORVEXSIM1";

// Answers to ID queries must be pool memory, because the Plug and Play manager frees them. Hence a
// copy and not a pointer to the constant. The byte count includes the terminators.
PWCHAR CopyIdString(const WCHAR* text, SIZE_T bytes)
{
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kPoolTag));
    if (copy != nullptr) RtlCopyMemory(copy, text, bytes);
    return copy;
}

// The IRP may be freed as soon as it is completed, so the status returned is the argument, not a
// value read back from the IRP. Callers must not touch the IRP afterwards either.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here and gives the IRP back to the
// bus. BusPnp therefore has to complete it a second time once ForwardAndWait returns.
extern "C" NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// How long the bus waits for the driver below it to finish a Plug and Play
// request. Wine's root bus answers at once; one that never does is a fault
// of the host, and the check must end, naming it, rather than hang.
const LONGLONG kLowerDriverLimit100ns = -30LL * 10 * 1000 * 1000;

// Sends the IRP down and returns with it still owned by the caller, who must complete it. The
// stack location is copied, not skipped, because a completion routine needs a location of its own
// below the current one.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // Any result other than STATUS_PENDING means that the lower driver has finished and the
    // completion routine has run, so there is nothing to wait for.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        LARGE_INTEGER limit;
        limit.QuadPart = kLowerDriverLimit100ns;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
            // The request still belongs to the lower driver and its completion
            // routine still points at this frame's event: returning would let
            // it write into a stack that is gone. Stop the host instead.
            DbgPrint("orvexsimbus: Plug and Play request 0x%02x never ended in the driver below the bus\n",
                     IoGetCurrentIrpStackLocation(irp)->MinorFunction);
            KeBugCheckEx(0xDEADDEAD, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);
        }
    }
    // The final status is in the IRP. The value returned by IoCallDriver may have been just
    // STATUS_PENDING.
    return irp->IoStatus.Status;
}

// --- the camera (child PDO) -------------------------------------------------

PVOID TransferAddress(PVOID buffer, PMDL mdl)
{
    // A URB may describe its data by address or by MDL, and the address wins when both are given.
    // Null comes back if there is neither or if the mapping fails, so callers check the result
    // before moving bytes.
    if (buffer != nullptr) return buffer;
    if (mdl != nullptr) return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    return nullptr;
}

// Fills in the interface information as a host controller's driver would. The handles are made-up
// non-null numbers. Of these only the pipe handles are read again, by BulkTransfer.
USBD_STATUS SelectConfiguration(struct _URB_SELECT_CONFIGURATION* select)
{
    if (select->ConfigurationDescriptor == nullptr) return USBD_STATUS_SUCCESS;  // unconfigure
    PUSBD_INTERFACE_INFORMATION info = &select->Interface;
    // The loop below walks the descriptor's endpoint records, of which there are two. A third pipe
    // would read past the end of the table.
    if (info->NumberOfPipes > 2) return USBD_STATUS_INVALID_PARAMETER;
    info->Class = 0xFF;
    info->SubClass = 0;
    info->Protocol = 0;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(static_cast<ULONG_PTR>(0x1000));
    // 18 skips the 9 bytes of the configuration descriptor and the 9 of the interface descriptor.
    // Within a 7-byte endpoint record, byte 2 is the address and byte 4 the low byte of the packet
    // size, which is enough for 64.
    const UCHAR* endpoint = kConfigurationDescriptor + 18;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i, endpoint += 7) {
        info->Pipes[i].EndpointAddress = endpoint[2];
        info->Pipes[i].MaximumPacketSize = endpoint[4];
        info->Pipes[i].Interval = 0;
        info->Pipes[i].PipeType = UsbdPipeTypeBulk;
        // The endpoint address is carried inside the handle: 0x01 gives 0x2001 and 0x82 gives
        // 0x2082. BulkTransfer subtracts 0x2000 to get it back.
        info->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<ULONG_PTR>(0x2000 + endpoint[2]));
    }
    select->ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<ULONG_PTR>(0x3000));
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS GetDescriptor(struct _URB_CONTROL_DESCRIPTOR_REQUEST* request)
{
    const UCHAR* source = nullptr;
    ULONG size = 0;
    if (request->DescriptorType == 1) {
        source = kDeviceDescriptor;
        size = sizeof(kDeviceDescriptor);
    } else if (request->DescriptorType == 2) {
        source = kConfigurationDescriptor;
        size = sizeof(kConfigurationDescriptor);
    } else {
        // A USB device stalls a request for a descriptor it does not have, so the function driver
        // sees the usual error.
        return USBD_STATUS_STALL_PID;
    }
    auto* target = static_cast<UCHAR*>(TransferAddress(request->TransferBuffer, request->TransferBufferMDL));
    if (target == nullptr) return USBD_STATUS_INVALID_PARAMETER;
    // A short buffer gets the beginning of the descriptor and still succeeds. Asking for 9 bytes
    // of the configuration returns 9, including the total length of 32, with which the caller can
    // ask again for the whole.
    if (size > request->TransferBufferLength) size = request->TransferBufferLength;
    RtlCopyMemory(target, source, size);
    request->TransferBufferLength = size;
    return USBD_STATUS_SUCCESS;
}

// Bulk transfers finish at once. A read with nothing stored succeeds with 0 bytes instead of
// waiting for data, and a write takes only what fits.
USBD_STATUS BulkTransfer(CAMERA_EXTENSION* camera, struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer)
{
    auto* buffer = static_cast<UCHAR*>(TransferAddress(transfer->TransferBuffer, transfer->TransferBufferMDL));
    if (buffer == nullptr && transfer->TransferBufferLength != 0) return USBD_STATUS_INVALID_PARAMETER;
    // Both the handle and the direction flag must agree with the endpoint: 0x2082 gives 0x82,
    // accepted only for IN. A null or foreign handle gives some other number and is refused.
    const ULONG_PTR endpoint = reinterpret_cast<ULONG_PTR>(transfer->PipeHandle) - 0x2000;
    const bool in = (transfer->TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if ((in && endpoint != 0x82) || (!in && endpoint != 0x01)) return USBD_STATUS_INVALID_PIPE_HANDLE;

    KIRQL irql;
    KeAcquireSpinLock(&camera->Lock, &irql);
    ULONG moved = transfer->TransferBufferLength;
    if (in) {
        if (moved > camera->LoopbackLength) moved = camera->LoopbackLength;
        RtlCopyMemory(buffer, camera->Loopback, moved);
        // What was not read moves to the front, so the oldest byte is always at offset 0. With 10
        // bytes stored and 4 read, bytes 4 to 9 move down and the length becomes 6. The ranges can
        // overlap, hence RtlMoveMemory.
        RtlMoveMemory(camera->Loopback, camera->Loopback + moved, camera->LoopbackLength - moved);
        camera->LoopbackLength -= moved;
    } else {
        // With 8000 bytes stored, a write of 512 is cut to the 192 still free. The caller learns
        // this from TransferBufferLength, since the status is success all the same.
        if (moved > kLoopbackSize - camera->LoopbackLength) moved = kLoopbackSize - camera->LoopbackLength;
        RtlCopyMemory(camera->Loopback + camera->LoopbackLength, buffer, moved);
        camera->LoopbackLength += moved;
    }
    KeReleaseSpinLock(&camera->Lock, irql);
    transfer->TransferBufferLength = moved;
    return USBD_STATUS_SUCCESS;
}

// Answers vendor and class requests alike, in either direction. An OUT request leaves its code,
// wValue and wIndex behind for the next IN request to report, which lets a test see what reached
// the device.
USBD_STATUS VendorRequest(CAMERA_EXTENSION* camera, struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request)
{
    if (!(request->TransferFlags & USBD_TRANSFER_DIRECTION_IN)) {
        // Returns before the Last fields are written, so arming the hold does not hide the
        // previous OUT request from later answers.
        if (request->Request == kHoldNextRequest) {
            camera->HoldNext = TRUE;
            request->TransferBufferLength = 0;
            return USBD_STATUS_SUCCESS;
        }
        camera->LastRequest = request->Request;
        camera->LastValue = request->Value;
        camera->LastIndex = request->Index;
        request->TransferBufferLength = 0;
        return USBD_STATUS_SUCCESS;
    }
    auto* buffer = static_cast<UCHAR*>(TransferAddress(request->TransferBuffer, request->TransferBufferMDL));
    // After OUT 0x4F with wValue 0x0001 and wIndex 0x2340, an IN request 0x53 gets 53 4F 01 00 40
    // 23 and then the loopback count. DeviceCheck.cpp compares exactly these bytes.
    UCHAR answer[8] = {
        request->Request,
        camera->LastRequest,
        static_cast<UCHAR>(camera->LastValue),
        static_cast<UCHAR>(camera->LastValue >> 8),
        static_cast<UCHAR>(camera->LastIndex),
        static_cast<UCHAR>(camera->LastIndex >> 8),
        static_cast<UCHAR>(camera->LoopbackLength),
        static_cast<UCHAR>(camera->LoopbackLength >> 8),
    };
    if (request->Request == kHeldState) {
        KIRQL irql;
        KeAcquireSpinLock(&camera->Lock, &irql);
        // Copied under the lock so that the held flag and the two counters belong to the same
        // moment, even if a cancel or the time limit is running on another processor.
        const UCHAR state[8] = {
            kHeldState,
            static_cast<UCHAR>(camera->Held != nullptr ? 1 : 0),
            static_cast<UCHAR>(camera->HeldCancelled),
            static_cast<UCHAR>(camera->HeldCancelled >> 8),
            static_cast<UCHAR>(camera->HeldEndedByBus),
            static_cast<UCHAR>(camera->HeldEndedByBus >> 8),
            0,
            0,
        };
        KeReleaseSpinLock(&camera->Lock, irql);
        RtlCopyMemory(answer, state, sizeof(answer));
    }
    // A buffer shorter than 8 bytes receives the first part of the answer, and the length is set
    // to what was copied.
    ULONG size = request->TransferBufferLength < sizeof(answer) ? request->TransferBufferLength : sizeof(answer);
    if (size != 0 && buffer == nullptr) return USBD_STATUS_INVALID_PARAMETER;
    RtlCopyMemory(buffer, answer, size);
    request->TransferBufferLength = size;
    return USBD_STATUS_SUCCESS;
}

// Decides both which URBs SubmitUrb hands to VendorRequest and which ones can use up HoldNext. The
// functions listed share one URB layout, on which CompleteUnanswered relies as well.
bool IsVendorOrClassRequest(PURB urb)
{
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return true;
    default:
        return false;
    }
}

// Carries out a URB on the spot and records the USB status in its header. The caller completes the
// IRP with the returned NTSTATUS, which says only success or failure, so the reason for a failure
// must be read from the URB.
NTSTATUS SubmitUrb(CAMERA_EXTENSION* camera, PURB urb)
{
    USBD_STATUS status;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        status = SelectConfiguration(&urb->UrbSelectConfiguration);
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        status = GetDescriptor(&urb->UrbControlDescriptorRequest);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        status = BulkTransfer(camera, &urb->UrbBulkOrInterruptTransfer);
        break;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        auto* buffer = static_cast<UCHAR*>(TransferAddress(urb->UrbControlGetStatusRequest.TransferBuffer,
                                                           urb->UrbControlGetStatusRequest.TransferBufferMDL));
        // GET_STATUS always transfers two bytes, so a smaller buffer is an error here, not a short
        // transfer. Zeros mean that no status bit is set.
        if (buffer != nullptr && urb->UrbControlGetStatusRequest.TransferBufferLength >= 2) {
            buffer[0] = 0;
            buffer[1] = 0;
            urb->UrbControlGetStatusRequest.TransferBufferLength = 2;
            status = USBD_STATUS_SUCCESS;
        } else {
            status = USBD_STATUS_INVALID_PARAMETER;
        }
        break;
    }
    // The simulated pipes never stall and bulk transfers never stay pending, so there is nothing
    // to abort or reset. Stored loopback bytes survive both calls.
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        status = USBD_STATUS_SUCCESS;
        break;
    default:
        status = IsVendorOrClassRequest(urb) ? VendorRequest(camera, &urb->UrbControlVendorClassRequest)
                                             : USBD_STATUS_INVALID_URB_FUNCTION;
        break;
    }
    urb->UrbHeader.Status = status;
    return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Ends a held request without data. The URB belongs to the sender and may be gone once the IRP
// completes, so it is filled in first. Only vendor and class requests are held, which makes this
// URB member the right one.
NTSTATUS CompleteUnanswered(PIRP irp, USBD_STATUS usbStatus, NTSTATUS status)
{
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    urb->UrbHeader.Status = usbStatus;
    urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
    return CompleteIrp(irp, status, 0);
}

NTSTATUS CompleteCancelled(PIRP irp)
{
    return CompleteUnanswered(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// Timer DPC for kHoldLimit. It competes with cancellation for the same IRP, and IoSetCancelRoutine
// decides the winner: whoever takes the routine out completes the request, so it is completed once
// only.
extern "C" VOID NTAPI EndHeldRequest(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* camera = static_cast<CAMERA_EXTENSION*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&camera->Lock, &irql);
    PIRP irp = camera->Held;
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr)
        irp = nullptr;  // its cancel routine runs, or has run, and completes it
    if (irp != nullptr) {
        camera->Held = nullptr;
        ++camera->HeldEndedByBus;
    }
    KeReleaseSpinLock(&camera->Lock, irql);
    // Completed after the lock is released, because completion can run the sender's code, which
    // may send the camera another request and need the same lock.
    if (irp != nullptr) CompleteUnanswered(irp, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL);
}

extern "C" VOID NTAPI CancelHeldRequest(PDEVICE_OBJECT device, PIRP irp)
{
    // The system calls a cancel routine with the cancel spin lock held, and the routine must
    // release it at the saved IRQL. Doing so first means it is never held together with the
    // camera's lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* camera = static_cast<CAMERA_EXTENSION*>(device->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&camera->Lock, &irql);
    // ReleaseHeldRequest may have cleared Held already while this routine was waiting for the
    // lock, hence the comparison.
    if (camera->Held == irp) camera->Held = nullptr;
    ++camera->HeldCancelled;
    KeReleaseSpinLock(&camera->Lock, irql);
    KeCancelTimer(&camera->HoldTimer);
    CompleteCancelled(irp);
}

// Leaves the request unanswered until it is cancelled.
NTSTATUS HoldRequest(PDEVICE_OBJECT device, CAMERA_EXTENSION* camera, PIRP irp)
{
    // Must come before the IRP is published in Held with a cancel routine, since from then on
    // another thread may complete it. Once it is marked, every path out of this function has to
    // return STATUS_PENDING.
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&camera->Lock, &irql);
    // Held is set before the cancel routine, and both under the lock. A cancel that arrives right
    // away waits for the lock and then finds the request in place.
    camera->Held = irp;
    (void)IoSetCancelRoutine(irp, CancelHeldRequest);
    // IoCancelIrp sets Cancel before it takes the routine. If the routine is still there to be
    // removed, nobody else will complete the IRP and it ends here. If it is already gone,
    // CancelHeldRequest is waiting for the lock, and execution simply carries on below.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // cancelled before the routine was set: it will not run
        camera->Held = nullptr;
        ++camera->HeldCancelled;
        KeReleaseSpinLock(&camera->Lock, irql);
        CompleteCancelled(irp);
        return STATUS_PENDING;
    }
    LARGE_INTEGER due;
    due.QuadPart = kHoldLimit;
    // Started while the lock is held, so CancelHeldRequest cannot reach its KeCancelTimer before
    // the timer is running.
    KeSetTimer(&camera->HoldTimer, due, &camera->HoldDpc);
    KeReleaseSpinLock(&camera->Lock, irql);
    (void)device;
    return STATUS_PENDING;
}

// The camera goes: a request it still holds ends, cancelled.
void ReleaseHeldRequest(CAMERA_EXTENSION* camera)
{
    KeCancelTimer(&camera->HoldTimer);
    KIRQL irql;
    KeAcquireSpinLock(&camera->Lock, &irql);
    PIRP irp = camera->Held;
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr)
        irp = nullptr;  // its cancel routine runs, or has run, and completes it
    // Cleared even when the cancel routine has taken the IRP. That routine checks Held before
    // clearing it and completes its own IRP regardless.
    camera->Held = nullptr;
    KeReleaseSpinLock(&camera->Lock, irql);
    if (irp != nullptr) CompleteCancelled(irp);
}

// Handles what orvex.sys sends down to the camera. Everything is completed before returning,
// except a request chosen to be held, which stays pending.
NTSTATUS CameraInternalControl(PDEVICE_OBJECT device, PIRP irp)
{
    auto* camera = static_cast<CAMERA_EXTENSION*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // Bulk and descriptor URBs pass without using up the flag. It is cleared before the hold,
        // so one kHoldNextRequest holds one request and the following one is answered normally.
        if (camera->HoldNext && IsVendorOrClassRequest(urb)) {
            camera->HoldNext = FALSE;
            return HoldRequest(device, camera, irp);
        }
        return CompleteIrp(irp, SubmitUrb(camera, urb), 0);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        if (stack->Parameters.Others.Argument1 != nullptr)
            *static_cast<PULONG>(stack->Parameters.Others.Argument1) = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    default:
        return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
    }
}

// The camera is the bottom of its device stack, so each request is completed here and none is
// passed on. Requests not handled keep the status and information they arrived with, as Plug and
// Play requires of a bus driver.
NTSTATUS CameraPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // The bus deletes the camera when the bus itself goes.
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID: {
        const WCHAR* text = nullptr;
        SIZE_T bytes = 0;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            text = kDeviceId, bytes = sizeof(kDeviceId);
            break;
        case BusQueryHardwareIDs:
            text = kHardwareIds, bytes = sizeof(kHardwareIds);
            break;
        case BusQueryCompatibleIDs:
            text = L"\0", bytes = 2 * sizeof(WCHAR);
            break;
        case BusQueryInstanceID:
            text = kInstanceId, bytes = sizeof(kInstanceId);
            break;
        default:
            break;
        }
        if (text != nullptr) {
            PWCHAR copy = CopyIdString(text, bytes);
            status = copy != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            // On success the pool copy passes to the Plug and Play manager, which frees it. After
            // a failed allocation this is null, matching the error status.
            information = reinterpret_cast<ULONG_PTR>(copy);
        }
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
        capabilities->Removable = TRUE;
        capabilities->SurpriseRemovalOK = TRUE;
        // Declares the instance ID unique across the whole system, so it is used as it stands. It
        // fits a bus that reports just one camera under a fixed ID.
        capabilities->UniqueID = TRUE;
        capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleeping state maps to D3, so orvex keeps the camera at full
        // power between handles: Wine 8 has no PoRequestPowerIrp for its
        // idle policy to call.
        for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state)
            capabilities->DeviceState[state] = PowerDeviceD3;
        capabilities->DeviceWake = PowerDeviceUnspecified;
        capabilities->SystemWake = PowerSystemUnspecified;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // The device at the bottom of the stack answers this query with itself. DEVICE_RELATIONS
        // already has room for one pointer, so no extra space is added.
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* relations =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                relations->Count = 1;
                relations->Objects[0] = device;
                // Each device in a relations list must carry a reference, which the Plug and Play
                // manager drops when it has finished with the list.
                ObReferenceObject(device);
                status = STATUS_SUCCESS;
                information = reinterpret_cast<ULONG_PTR>(relations);
            }
        }
        break;
    default:
        break;
    }
    return CompleteIrp(irp, status, information);
}

// Accepts every power change without doing anything, as the simulated camera has no power state.
// Wait-wake is refused, in line with the capabilities, which name no wake state.
NTSTATUS CameraPower(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        status = STATUS_SUCCESS;
    else if (stack->MinorFunction == IRP_MN_WAIT_WAKE)
        status = STATUS_NOT_SUPPORTED;
    // Must be called while the IRP is still owned, that is before completion.
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status, irp->IoStatus.Information);
}

NTSTATUS CreateCamera(PDEVICE_OBJECT bus, PDEVICE_OBJECT* camera)
{
    NTSTATUS status = IoCreateDevice(bus->DriverObject, sizeof(CAMERA_EXTENSION), nullptr, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, camera);
    if (!NT_SUCCESS(status)) return status;
    auto* extension = static_cast<CAMERA_EXTENSION*>((*camera)->DeviceExtension);
    // Zeroing also leaves IsBus FALSE, which is what sends this device's requests to the camera
    // routines.
    RtlZeroMemory(extension, sizeof(*extension));
    extension->Bus = bus;
    KeInitializeSpinLock(&extension->Lock);
    KeInitializeTimer(&extension->HoldTimer);
    KeInitializeDpc(&extension->HoldDpc, EndHeldRequest, extension);
    // Nonpaged, because BulkTransfer touches it while holding a spin lock, where a page fault
    // cannot be served.
    extension->Loopback = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kLoopbackSize, kPoolTag));
    if (extension->Loopback == nullptr) {
        // The caller's pointer is bus->Child. Setting it back to null after the delete keeps the
        // bus from using a dead device and lets a later start try again.
        IoDeleteDevice(*camera);
        *camera = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    (*camera)->Flags |= DO_POWER_PAGABLE;
    (*camera)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void DeleteCamera(PDEVICE_OBJECT camera)
{
    auto* extension = static_cast<CAMERA_EXTENSION*>(camera->DeviceExtension);
    // First of all, because ending the request uses the lock and the timer in the extension, which
    // IoDeleteDevice releases.
    ReleaseHeldRequest(extension);
    ExFreePool(extension->Loopback);
    extension->Loopback = nullptr;
    IoDeleteDevice(camera);
}

// --- the bus (FDO over the root PDO) -----------------------------------------

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* bus = static_cast<BUS_EXTENSION*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The device below must have started before the bus does anything of its own, so the start
        // is waited for on the way back up. It is then completed here, since SignalCompletion
        // stopped its completion.
        NTSTATUS status = ForwardAndWait(bus->LowerDevice, irp);
        // The Child test makes a restart after a stop keep the existing camera instead of creating
        // a second one.
        if (NT_SUCCESS(status) && bus->Child == nullptr) {
            status = CreateCamera(device, &bus->Child);
            if (NT_SUCCESS(status)) {
                bus->ChildReported = TRUE;
                // Prompts the Plug and Play manager to ask for bus relations again, which is how
                // it discovers the camera. ChildReported is set beforehand, as that query could
                // otherwise find an empty list.
                IoInvalidateDeviceRelations(bus->LowerDevice, BusRelations);
            }
        }
        return CompleteIrp(irp, status, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            ULONG count = bus->ChildReported ? 1 : 0;
            auto* relations =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
            // A failed query ends here. A successful one has its list stored in the IRP and goes
            // on to the driver below at the end of the function.
            if (relations == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            relations->Count = count;
            if (count != 0) {
                relations->Objects[0] = bus->Child;
                ObReferenceObject(bus->Child);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        }
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        bus->ChildReported = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        bus->ChildReported = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        // The removal goes down first, then the camera is deleted, then the bus leaves the stack
        // and deletes itself. The IRP must not be touched after this call, and bus lies in the
        // device's extension, so it is gone after IoDeleteDevice; only the local status is used.
        NTSTATUS status = IoCallDriver(bus->LowerDevice, irp);
        if (bus->Child != nullptr) {
            DeleteCamera(bus->Child);
            bus->Child = nullptr;
        }
        IoDetachDevice(bus->LowerDevice);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // A driver that agrees to one of these requests sets success before passing it down.
        // Requests under default go down with their status unchanged.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->LowerDevice, irp);
}

NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto* bus = static_cast<BUS_EXTENSION*>(device->DeviceExtension);
    // Has to come before the stack location is skipped, while the current location is still the
    // bus's own. The request then goes down without a completion routine, as the bus keeps no
    // power state.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(bus->LowerDevice, irp);
}

// --- dispatch ---------------------------------------------------------------

bool IsBus(PDEVICE_OBJECT device)
{
    return static_cast<BUS_EXTENSION*>(device->DeviceExtension)->IsBus;
}

extern "C" NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    return IsBus(device) ? BusPnp(device, irp) : CameraPnp(device, irp);
}

extern "C" NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    return IsBus(device) ? BusPower(device, irp) : CameraPower(device, irp);
}

extern "C" NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp)
{
    // URBs are meant for the camera's stack. One sent to the bus itself is refused, because its
    // extension has none of the camera's fields.
    if (IsBus(device)) return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
    return CameraInternalControl(device, irp);
}

// Opens and closes succeed for both devices, and nothing is recorded per handle.
extern "C" NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

// Called by the Plug and Play manager for the root device that DeviceCheck.cpp registers. It only
// builds the bus device and attaches it; the camera follows when the bus is started.
extern "C" NTSTATUS NTAPI AddBus(PDRIVER_OBJECT driver, PDEVICE_OBJECT rootPdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(BUS_EXTENSION), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* bus = static_cast<BUS_EXTENSION*>(device->DeviceExtension);
    RtlZeroMemory(bus, sizeof(*bus));
    bus->IsBus = TRUE;
    bus->LowerDevice = IoAttachDeviceToDeviceStack(device, rootPdo);
    if (bus->LowerDevice == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices created in DriverEntry. One made here has
    // to clear it itself, after attaching, or it cannot be opened or attached to.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing is left to free, as BusPnp deletes the devices on removal. The routine must exist all
// the same, since a driver without one cannot be unloaded.
extern "C" VOID NTAPI UnloadBus(PDRIVER_OBJECT) {}

}  // namespace

// Creates no device and just registers entry points. Major functions not listed keep the system's
// default handler, which fails the request.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->DriverExtension->AddDevice = AddBus;
    driver->DriverUnload = UnloadBus;
    return STATUS_SUCCESS;
}
