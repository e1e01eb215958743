/*
 * Reads and writes on pipe handles: bulk or interrupt transfers.
 *
 * A request of at most MaximumTransferSize bytes goes down as it is, on the
 * caller's own IRP (a whole transfer). A longer one is a split transfer
 * (splittransfer.cpp): cut into pieces of that size that all go down at
 * once, ended early by a short piece of a read, by the caller's
 * cancellation or by a stop. Requests of at most one piece go down beside a
 * split transfer on the same pipe as whole transfers, queued behind its
 * pieces by the bus driver.
 *
 * Each request holds the configuration (AcquireConfiguration) while it uses
 * the pipe record, so that a stop, which waits for every holder, never frees
 * the record under it, and sees every piece that will be sent.
 */
#include "orvex.h"

/* The completion context of a whole transfer. */
typedef struct _TRANSFER_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    PPIPE_CONTEXT Pipe;
    ULONG Generation; /* the configuration Pipe belongs to */
} TRANSFER_CONTEXT, *PTRANSFER_CONTEXT;

/*
 * Marks the pipe of a whole transfer halted. A stop may have freed the pipe
 * records by now (its abort of the pipe, which would have waited for this
 * transfer, can fail or run out of time), so the record is written only
 * while the tables it belongs to are still in place: under
 * ConfigurationLock, under which FreeConfiguration detaches them.
 */
static VOID MarkPipeHalted(PDEVICE_OBJECT DeviceObject, PPIPE_CONTEXT Pipe, ULONG Generation)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
    if (extension->InterfaceTable != NULL && extension->ConfigurationGeneration == Generation) {
        InterlockedExchange(&Pipe->Halted, 1);
    }
    KeReleaseSpinLock(&extension->ConfigurationLock, irql);
}

static IO_COMPLETION_ROUTINE WholeTransferComplete;

static NTSTATUS NTAPI WholeTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject;
    PTRANSFER_CONTEXT context = (PTRANSFER_CONTEXT)Context;
    PDEVICE_OBJECT device = context->DeviceObject;
    PURB urb = context->Urb;

    /* The dispatch routine marked the IRP pending and returned
     * STATUS_PENDING: the status set here differs from the bus driver's. */
    /* A stall leaves the pipe halted at the bus driver; the next transfer
     * resets it first. */
    if (UrbStatusHaltsPipe(urb->UrbHeader.Status)) {
        MarkPipeHalted(device, context->Pipe, context->Generation);
    }
    /* A stall, a device error or a cancellation in the bus driver reaches
     * the caller as success with the bytes that moved: none, unless it was
     * cancelled while on the wire, when what it moved stays moved (for a
     * read, it has left the device and is in the caller's buffer). */
    ULONG moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    ULONG asked = (Irp->MdlAddress != NULL) ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = (moved < asked) ? moved : asked;
    ExFreePool(urb);
    ExFreePool(context);
    /* The reference goes last: the device object may go once it is back. */
    DecrementPendingIo(device);
    /* Completion carries on up to the caller with the status set here
     * (STATUS_CONTINUE_COMPLETION). */
    return STATUS_SUCCESS;
}

/* The configuration is held by the caller. */
static NTSTATUS TransferWhole(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    Irp->IoStatus.Information = 0;
    PPIPE_CONTEXT pipe = FilePipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (pipe == NULL) {
        return CompleteTransferRequest(Irp, STATUS_INVALID_HANDLE);
    }
    PURB urb = BuildTransferUrb(Irp, &pipe->PipeInformation, Read);
    if (urb == NULL) {
        return CompleteTransferRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    PTRANSFER_CONTEXT context =
        (PTRANSFER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(TRANSFER_CONTEXT), ORVEX_POOL_TAG);
    if (context == NULL) {
        ExFreePool(urb);
        return CompleteTransferRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    context->DeviceObject = DeviceObject;
    context->Urb = urb;
    context->Pipe = pipe;
    context->Generation = DeviceExtensionOf(DeviceObject)->ConfigurationGeneration; /* stable: held */
    IncrementPendingIo(DeviceObject); /* given back by WholeTransferComplete */
    /* The completion routine replaces the bus driver's status with its own,
     * so the status IoCallDriver returns is not the request's: the I/O
     * manager must take it from the IRP, which it does only for a request
     * marked pending. */
    IoMarkIrpPending(Irp);
    (void)SendUrbOnIrp(DeviceExtensionOf(DeviceObject)->LowerDeviceObject, Irp, urb, WholeTransferComplete, context);
    return STATUS_PENDING;
}

static NTSTATUS ReadWritePipe(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    Irp->IoStatus.Information = 0;
    /* CanAcceptIo, and the pipe record kept for as long as it is used. */
    if (!AcquireConfiguration(DeviceObject)) {
        return CompleteTransferRequest(Irp, STATUS_DELETE_PENDING);
    }
    /* A pipe has no position: the byte offset and key are not used. */
    ULONG length = (Irp->MdlAddress != NULL) ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    NTSTATUS status;
    PPIPE_CONTEXT filePipe = FilePipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (filePipe != NULL && InterlockedExchange(&filePipe->Halted, 0) != 0) {
        /* An earlier transfer stalled: nothing moves on the pipe until it
         * is reset. A pipe that cannot be brought back fails the request
         * rather than leaving it queued behind the halt. */
        status = RecoverPipe(DeviceObject, filePipe);
        if (!NT_SUCCESS(status)) {
            InterlockedExchange(&filePipe->Halted, 1);
            ReleaseConfiguration(DeviceObject);
            return CompleteTransferRequest(Irp, status);
        }
    }
    if (length <= DeviceExtensionOf(DeviceObject)->MaximumTransferSize) {
        status = TransferWhole(DeviceObject, Irp, Read);
    } else {
        PPIPE_CONTEXT pipe = FilePipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
        status = (pipe == NULL) ? CompleteTransferRequest(Irp, STATUS_INVALID_HANDLE)
                                : TransferInPieces(DeviceObject, Irp, pipe, Read);
    }
    ReleaseConfiguration(DeviceObject);
    return status;
}

/* Each dispatch routine holds a pending-I/O reference while it works; the
 * request sent down holds its own until its completion. */
NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    IncrementPendingIo(DeviceObject);
    NTSTATUS status = ReadWritePipe(DeviceObject, Irp, TRUE);
    DecrementPendingIo(DeviceObject);
    return status;
}

NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    IncrementPendingIo(DeviceObject);
    NTSTATUS status = ReadWritePipe(DeviceObject, Irp, FALSE);
    DecrementPendingIo(DeviceObject);
    return status;
}
