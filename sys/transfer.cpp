/*
 * Reads and writes on pipe handles: bulk or interrupt transfers.
 *
 * A request of at most MaximumTransferSize bytes goes down as it is, on the
 * caller's own IRP (a whole transfer). A longer one is cut into pieces of
 * that size, each on an IRP of the driver's own with a partial MDL over a
 * window of the caller's locked buffer: no data is copied, and every piece
 * is sent before any is waited for, so the bus driver holds them all queued
 * on the pipe. The caller's request completes when the last piece does,
 * with the bytes the pieces moved. A piece of a read that comes back short
 * (or failed) ends the read, as a short packet ends a USB transfer: the
 * pieces queued after it are cancelled and the read reports the bytes that
 * arrived in order. The caller's request carries a cancel routine while its
 * pieces are out; cancelling it cancels them all and completes the request
 * with STATUS_CANCELLED and the bytes moved so far.
 *
 * A pipe carries one split transfer at a time; its PIPE_CONTEXT holds the
 * piece table and the counts, guarded by the pipe's TransferLock. A second
 * long request on a pipe whose split transfer is still in progress is
 * refused with STATUS_DEVICE_BUSY and leaves the first alone; requests of
 * at most one piece go down beside it as whole transfers, queued behind its
 * pieces by the bus driver.
 *
 * Each request holds the configuration (AcquireConfiguration) while it uses
 * the pipe record, so that a stop, which waits for every holder, never frees
 * the record under it, and sees every piece that will be sent. How the
 * cancel walks (a short piece's, the request's cancel routine, a stop's) and
 * PieceComplete share a piece and its table is described in orvex.h.
 */
#include "orvex.h"

namespace {

NTSTATUS CompleteTransferRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* The pipe a read or write names; NULL for a device handle or a pipe handle
 * that outlived its configuration. The configuration must be held. */
PPIPE_CONTEXT PipeOfRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return FilePipe(DeviceObject, IoGetCurrentIrpStackLocation(Irp)->FileObject);
}

/* No split transfer on the pipe: nothing the lock guards is in use. */
BOOLEAN SplitTransferIdle(PPIPE_CONTEXT Pipe)
{
    return Pipe->TransferIrp == NULL && Pipe->TransferPieces == NULL && Pipe->OutstandingPieces == 0 &&
           Pipe->CancelWalkers == 0;
}

/* A piece of a read that moved less than it asked for, or failed, ends the
 * read: whatever came after it in the buffer would follow a gap. */
BOOLEAN PieceEndsRead(const TRANSFER_PIECE* Piece)
{
    return !Piece->Succeeded || Piece->Moved < Piece->Length;
}

/*
 * Counts the bytes of a read's pieces in order, as far as they have
 * completed, up to and including the first piece that ends the read. Pieces
 * complete in order on a pipe; counting by position keeps the count free of
 * gaps even if completions were to run out of order. Under TransferLock.
 */
void CountReadInOrder(PPIPE_CONTEXT Pipe)
{
    PTRANSFER_PIECE table = Pipe->TransferPieces;
    for (;;) {
        if (Pipe->PiecesInOrder > 0 && PieceEndsRead(&table[Pipe->PiecesInOrder - 1])) {
            return; /* a gap: nothing after it counts */
        }
        PTRANSFER_PIECE next = &table[Pipe->PiecesInOrder];
        if (next->Pipe == NULL || !next->Completed) {
            return;
        }
        Pipe->BytesTransferred += next->Moved;
        Pipe->PiecesInOrder++;
    }
}

/*
 * Sends the pieces of a request longer than one piece. The configuration is
 * held and the pipe is the request's.
 */
NTSTATUS TransferInPieces(PDEVICE_OBJECT DeviceObject, PIRP Irp, PPIPE_CONTEXT Pipe, BOOLEAN Read)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PMDL callerMdl = Irp->MdlAddress;
    ULONG length = MmGetMdlByteCount(callerMdl);
    ULONG pieceSize = extension->MaximumTransferSize;

    ULONG pieceCount = length / pieceSize + ((length % pieceSize) != 0 ? 1 : 0);
    SIZE_T tableSize = ((SIZE_T)pieceCount + 1) * sizeof(TRANSFER_PIECE);
    PTRANSFER_PIECE table = (PTRANSFER_PIECE)ExAllocatePoolWithTag(NonPagedPool, tableSize, ORVEX_POOL_TAG);
    if (table == NULL) {
        return CompleteTransferRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(table, tableSize);

    KIRQL irql;
    KeAcquireSpinLock(&Pipe->TransferLock, &irql);
    if (!SplitTransferIdle(Pipe)) {
        /* The record holds one split transfer; this one must not disturb it. */
        KeReleaseSpinLock(&Pipe->TransferLock, irql);
        ExFreePool(table);
        return CompleteTransferRequest(Irp, STATUS_DEVICE_BUSY);
    }
    Pipe->TransferPieces = table;
    Pipe->BytesTransferred = 0;
    Pipe->TransferIrp = Irp;
    /* Starts at n, not 0, and Sending holds the finish back too, so that
     * fast completions cannot finish the request before every piece has
     * been sent. */
    Pipe->OutstandingPieces = pieceCount;
    Pipe->PiecesInOrder = 0;
    Pipe->TransferStatus = STATUS_SUCCESS;
    Pipe->ReadTransfer = Read;
    Pipe->Sending = TRUE;
    Pipe->TransferEnding = FALSE;
    KeClearEvent(&Pipe->TransferDoneEvent);
    /* The request can be cancelled while its pieces are out. */
    Irp->Tail.Overlay.DriverContext[0] = Pipe;
    Pipe->CancelRoutineState = SPLIT_CANCEL_ARMED;
    IoSetCancelRoutine(Irp, CancelSplitTransfer);
    if (ORVEX_LOAD(Irp->Cancel) && IoSetCancelRoutine(Irp, NULL) != NULL) {
        /* Cancelled before the routine was in place: nothing is sent. */
        Pipe->CancelRoutineState = SPLIT_CANCEL_NONE;
        Pipe->TransferStatus = STATUS_CANCELLED;
        Pipe->TransferEnding = TRUE;
    }
    KeReleaseSpinLock(&Pipe->TransferLock, irql);

    PDEVICE_OBJECT lower = extension->LowerDeviceObject;
    PUCHAR base = (PUCHAR)MmGetMdlVirtualAddress(callerMdl);
    ULONG offset = 0;
    ULONG sent = 0;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN endedEarly = FALSE;
    for (;;) {
        if (!CanAcceptIo(DeviceObject)) {
            status = STATUS_DELETE_PENDING;
            break;
        }
        ULONG size = pieceSize;
        if (size > length - offset) {
            size = length - offset;
        }
        PIRP pieceIrp = IoAllocateIrp((CCHAR)(lower->StackSize + 1), FALSE);
        PMDL pieceMdl = NULL;
        PURB pieceUrb = NULL;
        if (pieceIrp != NULL) {
            /* Sized for the piece's own window; it becomes the piece IRP's MDL. */
            pieceMdl = IoAllocateMdl(base + offset, size, FALSE, FALSE, pieceIrp);
        }
        if (pieceMdl != NULL) {
            /* A window of the caller's locked buffer: nothing is copied. */
            IoBuildPartialMdl(callerMdl, pieceMdl, base + offset, size);
            pieceUrb = BuildTransferUrb(DeviceObject, pieceIrp, &Pipe->PipeInformation, Read);
        }
        if (pieceUrb == NULL) {
            if (pieceMdl != NULL) {
                pieceIrp->MdlAddress = NULL;
                IoFreeMdl(pieceMdl);
            }
            if (pieceIrp != NULL) {
                IoFreeIrp(pieceIrp);
            }
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }

        PTRANSFER_PIECE piece = &table[sent];
        /* A cancel walk reads the table under the lock: the record appears
         * to it whole or not at all. A transfer that has ended meanwhile (a
         * short piece, a cancellation) gets no further piece. */
        KeAcquireSpinLock(&Pipe->TransferLock, &irql);
        endedEarly = Pipe->TransferEnding;
        if (!endedEarly) {
            piece->Urb = pieceUrb;
            piece->DeviceObject = DeviceObject;
            piece->Pipe = Pipe;
            piece->Irp = pieceIrp;
            piece->Mdl = pieceMdl;
            piece->Length = size;
        }
        KeReleaseSpinLock(&Pipe->TransferLock, irql);
        if (endedEarly) {
            ExFreePool(pieceUrb);
            pieceIrp->MdlAddress = NULL;
            IoFreeMdl(pieceMdl);
            IoFreeIrp(pieceIrp);
            break;
        }
        offset += size;

        IncrementPendingIo(DeviceObject); /* the piece's own, given back by PieceComplete */
        status = SendUrbOnIrp(lower, pieceIrp, pieceUrb, PieceComplete, piece);
        /* Sent whatever the call returned: its completion runs in every case. */
        sent++;
        if (offset >= length || !NT_SUCCESS(status)) {
            break;
        }
    }

    if (!endedEarly && !NT_SUCCESS(status) && CanAcceptIo(DeviceObject)) {
        /* The bus driver refused a piece or none could be built: put the
         * pipe, or failing that the port, back into a state that works. */
        if (!NT_SUCCESS(ResetPipe(DeviceObject, &Pipe->PipeInformation))) {
            ResetPort(DeviceObject);
        }
    }

    KeAcquireSpinLock(&Pipe->TransferLock, &irql);
    Pipe->OutstandingPieces -= pieceCount - sent;
    Pipe->Sending = FALSE;
    if (sent == 0 && Pipe->TransferStatus == STATUS_SUCCESS) {
        /* Nothing went down: the request fails with the reason. */
        Pipe->TransferStatus = NT_SUCCESS(status) ? STATUS_CANCELLED : status;
    }
    NTSTATUS completed = STATUS_SUCCESS;
    if (FinishSplitTransferIfDone(Pipe, &completed)) {
        /* Every piece sent has completed: finished here, synchronously. */
        KeReleaseSpinLock(&Pipe->TransferLock, irql);
        return completed;
    }
    /* The last piece's completion or the last cancel walk finishes the
     * request; it is marked pending before the lock lets them. */
    IoMarkIrpPending(Irp);
    KeReleaseSpinLock(&Pipe->TransferLock, irql);
    return STATUS_PENDING;
}

} // namespace

/* Hands a URB to the bus driver on an IRP, with a completion routine that
 * runs whatever the outcome. */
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

PURB BuildTransferUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUSBD_PIPE_INFORMATION PipeInformation, BOOLEAN Read)
{
    (void)DeviceObject;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           ORVEX_POOL_TAG);
    if (urb == NULL) {
        return NULL;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &urb->UrbBulkOrInterruptTransfer;
    transfer->Hdr.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer->PipeHandle = PipeInformation->PipeHandle;
    transfer->TransferFlags = Read ? (USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN) : USBD_SHORT_TRANSFER_OK;
    transfer->TransferBufferMDL = Irp->MdlAddress;
    transfer->TransferBufferLength = (Irp->MdlAddress != NULL) ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    transfer->TransferBuffer = NULL;
    transfer->UrbLink = NULL;
    return urb;
}

NTSTATUS NTAPI WholeTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject;
    PTRANSFER_CONTEXT context = (PTRANSFER_CONTEXT)Context;
    PDEVICE_OBJECT device = context->DeviceObject;
    PURB urb = context->Urb;

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    /* A stall, a device error or a cancellation in the bus driver reaches
     * the caller as success with nothing moved. */
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information =
        (urb->UrbHeader.Status == USBD_STATUS_SUCCESS) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    ExFreePool(urb);
    ExFreePool(context);
    /* The reference goes last: the device object may go once it is back. */
    DecrementPendingIo(device);
    /* Completion carries on up to the caller with the status set here
     * (STATUS_CONTINUE_COMPLETION). */
    return STATUS_SUCCESS;
}

/* The configuration is held by the caller. */
NTSTATUS TransferWhole(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    Irp->IoStatus.Information = 0;
    PPIPE_CONTEXT pipe = PipeOfRequest(DeviceObject, Irp);
    if (pipe == NULL) {
        return CompleteTransferRequest(Irp, STATUS_INVALID_HANDLE);
    }
    PURB urb = BuildTransferUrb(DeviceObject, Irp, &pipe->PipeInformation, Read);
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
    IncrementPendingIo(DeviceObject); /* given back by WholeTransferComplete */
    return SendUrbOnIrp(DeviceExtensionOf(DeviceObject)->LowerDeviceObject, Irp, urb, WholeTransferComplete,
                        context);
}

BOOLEAN FinishSplitTransferIfDone(PPIPE_CONTEXT Pipe, NTSTATUS *Status)
{
    PIRP irp = Pipe->TransferIrp;
    if (irp == NULL || Pipe->Sending || Pipe->OutstandingPieces != 0 || Pipe->CancelWalkers != 0) {
        return FALSE;
    }
    if (Pipe->CancelRoutineState == SPLIT_CANCEL_CALLED) {
        return FALSE; /* CancelSplitTransfer is on its way and finishes */
    }
    if (Pipe->CancelRoutineState == SPLIT_CANCEL_ARMED) {
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            /* IoCancelIrp has taken the routine and is about to call it:
             * the request is the routine's to finish. */
            Pipe->CancelRoutineState = SPLIT_CANCEL_CALLED;
            return FALSE;
        }
        Pipe->CancelRoutineState = SPLIT_CANCEL_NONE;
    }

    NTSTATUS status = Pipe->TransferStatus;
    PTRANSFER_PIECE table = Pipe->TransferPieces;
    Pipe->TransferPieces = NULL;
    Pipe->TransferIrp = NULL;
    Pipe->TransferEnding = FALSE;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = Pipe->BytesTransferred;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (table != NULL) {
        ExFreePool(table);
    }
    KeSetEvent(&Pipe->TransferDoneEvent, 1, FALSE);
    if (Status != NULL) {
        *Status = status;
    }
    return TRUE;
}

VOID NTAPI CancelSplitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    /* The request stays uncompleted until this routine's walk has ended:
     * whoever else finds nothing outstanding leaves it to this routine. */
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)Irp->Tail.Overlay.DriverContext[0];
    KIRQL irql;
    KeAcquireSpinLock(&pipe->TransferLock, &irql);
    pipe->CancelRoutineState = SPLIT_CANCEL_NONE;
    if (pipe->OutstandingPieces != 0 || pipe->Sending) {
        /* Cut short: the request fails, with the bytes moved so far. */
        pipe->TransferStatus = STATUS_CANCELLED;
    }
    pipe->TransferEnding = TRUE;
    pipe->CancelWalkers++;
    PTRANSFER_PIECE table = pipe->TransferPieces;
    KeReleaseSpinLock(&pipe->TransferLock, irql);

    CancelPieces(pipe, table, 0, NULL, NULL);
    EndCancelWalk(pipe);
}

NTSTATUS NTAPI PieceComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject; /* a piece IRP has no stack location of ours: NULL */
    PTRANSFER_PIECE piece = (PTRANSFER_PIECE)Context;
    PPIPE_CONTEXT pipe = piece->Pipe;
    PDEVICE_OBJECT device = piece->DeviceObject;
    PURB urb = piece->Urb;
    KIRQL irql;

    KeAcquireSpinLock(&pipe->TransferLock, &irql);
    PMDL mdl = piece->Mdl;
    pipe->OutstandingPieces--;
    piece->Completed = TRUE;
    piece->Succeeded = urb->UrbHeader.Status == USBD_STATUS_SUCCESS;
    piece->Moved = piece->Succeeded ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    PTRANSFER_PIECE table = pipe->TransferPieces;
    ULONG index = (ULONG)(piece - table);
    BOOLEAN walk = FALSE;
    if (pipe->ReadTransfer) {
        CountReadInOrder(pipe);
        if (PieceEndsRead(piece) && !pipe->TransferEnding) {
            /* A short or failed piece ends the read: the pieces queued
             * after it are cancelled. */
            pipe->TransferEnding = TRUE;
            pipe->CancelWalkers++;
            walk = TRUE;
        }
    } else {
        /* A failed, stalled or cancelled piece of a write moves nothing and
         * ends nothing: the others go on. */
        pipe->BytesTransferred += piece->Moved;
    }
    /* The IRP is freed here unless a cancel walk holds it; then the last
     * walk to let go of it frees it. */
    PIRP irpToFree = ClaimCompletedPieceIrp(piece);
    Irp->MdlAddress = NULL;
    piece->Mdl = NULL;
    if (irpToFree != NULL) {
        IoFreeIrp(irpToFree);
    }
    IoFreeMdl(mdl);
    if (!walk) {
        FinishSplitTransferIfDone(pipe, NULL);
    }
    KeReleaseSpinLock(&pipe->TransferLock, irql);
    ExFreePool(urb);
    if (walk) {
        CancelPieces(pipe, table, index + 1, NULL, NULL);
        EndCancelWalk(pipe);
    }
    /* The piece's reference goes last, once nothing of the device is
     * touched any more. */
    DecrementPendingIo(device);
    /* The piece IRP is the driver's own: completion stops here. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ReadWritePipe(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read)
{
    Irp->IoStatus.Information = 0;
    /* CanAcceptIo, and the pipe record kept for as long as it is used. */
    if (!AcquireConfiguration(DeviceObject)) {
        return CompleteTransferRequest(Irp, STATUS_DELETE_PENDING);
    }
    /* A pipe has no position: the byte offset and key are not used. */
    ULONG length = (Irp->MdlAddress != NULL) ? MmGetMdlByteCount(Irp->MdlAddress) : 0;
    NTSTATUS status;
    if (length <= DeviceExtensionOf(DeviceObject)->MaximumTransferSize) {
        status = TransferWhole(DeviceObject, Irp, Read);
    } else {
        PPIPE_CONTEXT pipe = PipeOfRequest(DeviceObject, Irp);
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
    IncrementPendingIo(DeviceObject);
    NTSTATUS status = ReadWritePipe(DeviceObject, Irp, TRUE);
    DecrementPendingIo(DeviceObject);
    return status;
}

NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IncrementPendingIo(DeviceObject);
    NTSTATUS status = ReadWritePipe(DeviceObject, Irp, FALSE);
    DecrementPendingIo(DeviceObject);
    return status;
}
