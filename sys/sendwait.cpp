/*
 * Requests sent down the stack: a URB handed to the bus driver on an IRP,
 * and a request sent down and waited for, with the two ways such a wait may
 * end early; and the requests that more than one unit sends (the URB of a
 * bulk or interrupt transfer, pipe aborts, pipe and port resets, the
 * recovery of a halted pipe), so that every one of them is built and
 * bounded here, in one way.
 *
 * A wait on behalf of a caller's request (a control code from user mode)
 * ends when that request is cancelled: its cancel routine cancels the
 * request sent down. A wait with a time limit cancels the request sent down
 * when the limit runs out; the driver's own requests at a stop or removal
 * have one, so that a device that never answers cannot hold the Plug and
 * Play manager for ever. Either way the wait goes on until the request sent
 * down has completed: its IRP and the caller's record are freed only then.
 */
#include "orvex.h"

/*
 * The wait's record, on the waiting thread's stack, which outlives both the
 * completion of the request sent down and any run of the caller's cancel
 * routine.
 */
typedef struct _SEND_WAIT {
    PIRP Irp; /* the request sent down */
    KEVENT Done; /* it has completed */
    KEVENT CancelDone; /* the caller's cancel routine has let go of the record */
} SEND_WAIT, *PSEND_WAIT;

static IO_COMPLETION_ROUTINE SentIrpComplete;
static DRIVER_CANCEL CancelSentIrp;

NTSTATUS SendUrbOnIrp(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Completion,
                      PVOID Context)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Completion, Context, TRUE, TRUE, TRUE);
    return IoCallDriver(LowerDeviceObject, Irp);
}

static NTSTATUS NTAPI SentIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent(&((PSEND_WAIT)Context)->Done, IO_NO_INCREMENT, FALSE);
    /* The IRP goes back to the waiting thread, which frees or completes it. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID NTAPI CancelSentIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    PSEND_WAIT wait = (PSEND_WAIT)Irp->Tail.Overlay.DriverContext[0];
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    /* The driver below completes the request cancelled; the waiting thread
     * wakes from that completion. */
    IoCancelIrp(wait->Irp);
    KeSetEvent(&wait->CancelDone, IO_NO_INCREMENT, FALSE);
}

NTSTATUS SendIrpAndWait(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp, PIRP CallerIrp, ULONG TimeoutMilliseconds)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    SEND_WAIT wait;
    wait.Irp = Irp;
    KeInitializeEvent(&wait.Done, NotificationEvent, FALSE);
    KeInitializeEvent(&wait.CancelDone, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, SentIrpComplete, &wait, TRUE, TRUE, TRUE);
    /* Read before the request is out: from then on it is the lower driver's. */
    const ULONG code = IoGetNextIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        (void)PoCallDriver(LowerDeviceObject, Irp);
    } else {
        (void)IoCallDriver(LowerDeviceObject, Irp);
    }

    if (CallerIrp != NULL) {
        /* Armed only once the request is out, so that the routine always
         * has an IRP to cancel (the completion keeps it allocated); a
         * cancel that came before is carried out here. */
        CallerIrp->Tail.Overlay.DriverContext[0] = &wait;
        IoSetCancelRoutine(CallerIrp, CancelSentIrp);
        if (ORVEX_LOAD(CallerIrp->Cancel) && IoSetCancelRoutine(CallerIrp, NULL) != NULL) {
            IoCancelIrp(Irp);
            KeSetEvent(&wait.CancelDone, IO_NO_INCREMENT, FALSE);
        }
    }

    BOOLEAN timedOut = FALSE;
    if (TimeoutMilliseconds != 0) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)TimeoutMilliseconds * 10000; /* relative, in 100 ns */
        if (KeWaitForSingleObject(&wait.Done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            timedOut = TRUE;
            ORVEX_TRACE("a request to the device (ioctl %08X) had no answer within %u ms: cancelled\n", (unsigned)code,
                        (unsigned)TimeoutMilliseconds);
            IoCancelIrp(Irp);
        }
    }
    /* Whatever ended the wait, the request is the driver below's until it
     * completes. */
    KeWaitForSingleObject(&wait.Done, Executive, KernelMode, FALSE, NULL);

    if (CallerIrp != NULL) {
        if (IoSetCancelRoutine(CallerIrp, NULL) != NULL) {
            KeSetEvent(&wait.CancelDone, IO_NO_INCREMENT, FALSE); /* never called */
        }
        /* Taken by IoCancelIrp: the routine runs, or has run, and uses the
         * record and the request until it signals. */
        KeWaitForSingleObject(&wait.CancelDone, Executive, KernelMode, FALSE, NULL);
        CallerIrp->Tail.Overlay.DriverContext[0] = NULL;
    }

    NTSTATUS status = Irp->IoStatus.Status;
    if (timedOut && status == STATUS_CANCELLED) {
        status = STATUS_IO_TIMEOUT;
    }
    return status;
}

NTSTATUS CallBusAndWait(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PURB Urb, PIRP CallerIrp,
                        ULONG TimeoutMilliseconds)
{
    PDEVICE_OBJECT lower = DeviceExtensionOf(DeviceObject)->LowerDeviceObject;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.Others.Argument1 = Urb;
    NTSTATUS status = SendIrpAndWait(lower, irp, CallerIrp, TimeoutMilliseconds);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS SubmitUrbAndWait(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP CallerIrp, ULONG TimeoutMilliseconds)
{
    return CallBusAndWait(DeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, CallerIrp, TimeoutMilliseconds);
}

NTSTATUS WaitForSentRequestEnd(PKEVENT Done, SENT_REQUEST_CANCEL* Cancel, PVOID Context)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)ORVEX_DEVICE_REQUEST_TIMEOUT_MS * 10000; /* relative, in 100 ns */
    if (KeWaitForSingleObject(Done, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT) {
        return STATUS_SUCCESS;
    }
    Cancel(Context);
    /* As for a request sent down and waited for: whatever the time limit,
     * what the transfer uses stays until it has ended. */
    KeWaitForSingleObject(Done, Executive, KernelMode, FALSE, NULL);
    return STATUS_IO_TIMEOUT;
}

/* ---- The requests more than one unit sends ---- */

NTSTATUS CompleteTransferRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

PURB BuildTransferUrb(PIRP Irp, PUSBD_PIPE_INFORMATION PipeInformation, BOOLEAN Read)
{
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    if (urb == NULL) {
        return NULL;
    }
    const ULONG flags = Read ? (USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN) : USBD_SHORT_TRANSFER_OK;
    const ULONG length = (Irp->MdlAddress != NULL) ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           PipeInformation->PipeHandle, NULL, Irp->MdlAddress, length, flags, NULL);
    return urb;
}

/* The usb headers offer no builder for a request on a pipe (abort, reset):
 * this is the one place such a request is filled in. */
static VOID BuildPipeRequest(PURB Urb, USHORT Function, USBD_PIPE_HANDLE PipeHandle)
{
    Urb->UrbPipeRequest.Hdr.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    Urb->UrbPipeRequest.Hdr.Function = Function;
    Urb->UrbPipeRequest.PipeHandle = PipeHandle;
}

NTSTATUS SendAbortPipe(PDEVICE_OBJECT DeviceObject, PPIPE_CONTEXT Pipe, BOOLEAN MayUseReserved)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_PIPE_REQUEST));
    BOOLEAN reserved = FALSE;
    if (urb == NULL) {
        if (!MayUseReserved) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        /* Stops run one at a time, and a stop's aborts one after the other:
         * the block reserved at start serves whichever finds no pool. */
        urb = extension->ReservedAbortUrb;
        if (urb == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        reserved = TRUE;
        RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    }
    BuildPipeRequest(urb, URB_FUNCTION_ABORT_PIPE, Pipe->PipeInformation.PipeHandle);
    /* Bounded: a stop aborts every open pipe, and an abort the bus driver
     * never completes would hold the stop, and the removal after it, for
     * ever. A split transfer the abort did not end is still waited for
     * (EndRemainingTransfers); a whole transfer touches no pipe record once
     * the tables are gone. */
    NTSTATUS status = SubmitUrbAndWait(DeviceObject, urb, NULL, ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
    if (!reserved) {
        ExFreePool(urb);
    }
    return status;
}

NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION PipeInformation)
{
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_PIPE_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildPipeRequest(urb, URB_FUNCTION_RESET_PIPE, PipeInformation->PipeHandle);
    /* Bounded: the reset waits for the device's answer to CLEAR_FEATURE, and
     * its caller holds the configuration, which a stop waits for. */
    NTSTATUS status = SubmitUrbAndWait(DeviceObject, urb, NULL, ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
    ExFreePool(urb);
    return status;
}

NTSTATUS ResetPort(PDEVICE_OBJECT DeviceObject)
{
    /* Bounded for the same reason as a pipe reset. */
    return CallBusAndWait(DeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, NULL, NULL, ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
}

NTSTATUS RecoverPipe(PDEVICE_OBJECT DeviceObject, PPIPE_CONTEXT Pipe)
{
    /* Whatever the abort returns, the reset tells whether the pipe is idle. */
    (void)SendAbortPipe(DeviceObject, Pipe, FALSE);
    NTSTATUS status = ResetPipe(DeviceObject, &Pipe->PipeInformation);
    if (!NT_SUCCESS(status)) {
        status = ResetPort(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&Pipe->Halted, 0);
    }
    ORVEX_TRACE("pipe %02X: aborted and reset after a failed transfer, status %08X\n",
                (unsigned)Pipe->PipeInformation.EndpointAddress, (unsigned)status);
    return status;
}
