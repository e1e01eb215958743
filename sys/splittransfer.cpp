/*
 * The split-transfer protocol: a read or write longer than one piece, cut
 * into pieces that all go down at once, and everything that ends such a
 * transfer (its last piece, a short piece of a read, the caller's
 * cancellation, a stop).
 *
 * A request of more than MaximumTransferSize bytes is cut into pieces of
 * that size, each on an IRP of the driver's own with a partial MDL over a
 * window of the caller's locked buffer: no data is copied, and every piece
 * is sent before any is waited for, so the bus driver holds them all queued
 * on the pipe. The caller's request completes when the last piece does,
 * with the bytes the pieces moved.
 *
 * A pipe carries one split transfer at a time; its PIPE_CONTEXT holds the
 * piece table (TRANSFER_PIECE records, n + 1 for n pieces, the last one all
 * zero) and the counts, guarded by the pipe's TransferLock. A second long
 * request on a pipe whose split transfer is still in progress is refused
 * with STATUS_DEVICE_BUSY and leaves the first alone.
 *
 * Ending early. A split transfer ends early when a piece of a read comes
 * back short or failed (in USB a short packet ends a transfer), when a piece
 * of a write fails (a stalled pipe moves nothing more until reset), when the
 * caller's request is cancelled (CancelSplitTransfer, its cancel routine
 * while pieces are out), and at stop (CancelPipeTransfer). Each sets
 * TransferEnding, so that TransferInPieces sends no further piece, and walks
 * the piece table asking the bus driver to cancel every piece still out (a
 * short read piece walks only the pieces after its own). A read counts only
 * the bytes that arrived in order: the pieces up to and including the first
 * short or failed one; nothing a later piece moved is counted.
 *
 * Ownership rules (the cancel walks run on any thread, up to dispatch level,
 * beside PieceComplete):
 *  - TransferLock is never held across IoCancelIrp: the bus driver may
 *    complete the piece at once, and PieceComplete takes that lock.
 *  - A walk never hands IoCancelIrp an IRP that PieceComplete has freed: for
 *    each record it takes TransferLock, reads Irp (NULL: the piece has
 *    completed, skip it), counts itself in the record's CancelHolders and
 *    keeps the IRP pointer, then releases the lock and calls IoCancelIrp.
 *    Afterwards, under the lock again, it leaves CancelHolders; if the piece
 *    completed meanwhile (Irp is NULL now) and no other walk holds it, the
 *    walk frees the IRP. PieceComplete, under the lock, sets the record's
 *    Irp to NULL and frees the IRP itself only while CancelHolders is 0. So
 *    the IRP is freed by whichever comes last.
 *  - Several walks may run at once (a short piece, a cancelled request, a
 *    stop); each is counted in the pipe's CancelWalkers from before it reads
 *    TransferPieces until it has finished with the table. The transfer is
 *    finished (FinishSplitTransferIfDone) only when no piece is outstanding,
 *    TransferInPieces has finished sending, and no walk is running; so
 *    nobody reads a freed table, and whoever of them comes last finishes it.
 *  - The caller's request is completed exactly once: the finisher takes the
 *    cancel routine back with IoSetCancelRoutine first; when IoCancelIrp has
 *    already taken it, the finisher leaves the request alone
 *    (SplitCancelCalled) and CancelSplitTransfer, a walk like the others,
 *    finishes the transfer when it ends.
 *  - The walks never touch a record's Mdl or Urb: those stay PieceComplete's.
 *  - The request holds the configuration (AcquireConfiguration) from its
 *    pipe lookup until TransferInPieces has returned; StopDevice waits for
 *    every such holder before it cancels, so the walk sees every piece that
 *    will ever be sent for the transfer. It then waits for every split
 *    transfer to end (EndRemainingTransfers), and FreeConfiguration takes
 *    and releases each pipe's TransferLock once before the pipe records are
 *    freed.
 * Order of locks: a pipe's TransferLock, then PendingIoLock, never the reverse.
 */
#include "orvex.h"

/* Called by the kernel, so declared by their role: the compiler checks each
 * signature against it. */
static DRIVER_CANCEL CancelSplitTransfer;
static IO_COMPLETION_ROUTINE PieceComplete;

static BOOLEAN FinishSplitTransferIfDone(PPIPE_CONTEXT Pipe, NTSTATUS* Status);

/* A piece of a read that moved less than it asked for, or failed, ends the
 * read: whatever came after it in the buffer would follow a gap. */
static BOOLEAN PieceEndsRead(const TRANSFER_PIECE* Piece)
{
    return !Piece->Succeeded || Piece->Moved < Piece->Length;
}

/*
 * Counts the bytes of a read's pieces in order, as far as they have
 * completed, up to and including the first piece that ends the read. Pieces
 * complete in order on a pipe; counting by position keeps the count free of
 * gaps even if completions were to run out of order. Under TransferLock.
 */
static VOID CountReadInOrder(PPIPE_CONTEXT Pipe)
{
    ASSERT_LOCK_HELD(&Pipe->TransferLock);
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

/* ---- Finishing the transfer and the cancel hand-over ---- */

/* Under TransferLock: marks the piece completed (its Irp becomes NULL) and
 * returns the IRP for the caller to free with IoFreeIrp, or NULL when a
 * cancel walk holds it and will free it. */
static PIRP ClaimCompletedPieceIrp(PTRANSFER_PIECE Piece)
{
    ASSERT_LOCK_HELD(&Piece->Pipe->TransferLock);
    ASSERT(Piece->CancelHolders >= 0);
    PIRP irp = Piece->Irp;
    Piece->Irp = NULL;
    if (Piece->CancelHolders > 0) {
        /* A walk is about to hand, or is handing, this IRP to IoCancelIrp:
         * the last walk to let go of it frees it. */
        return NULL;
    }
    return irp;
}

/*
 * The walk, from record First to the end of Table, asking the bus driver to
 * cancel every piece still out. The caller has counted itself in the pipe's
 * CancelWalkers under TransferLock (so the table stays) and calls
 * EndCancelWalk afterwards, which finishes the transfer when it was the last
 * thing outstanding. Cancelled: the pieces whose cancellation was accepted;
 * Refused: one was refused (the bus driver holds it where it cannot cancel
 * it now; it still completes). Passive or dispatch level, without
 * TransferLock.
 */
static VOID CancelPieces(PPIPE_CONTEXT Pipe, PTRANSFER_PIECE Table, ULONG First, PULONG Cancelled, PBOOLEAN Refused)
{
    ULONG cancelled = 0;
    BOOLEAN refused = FALSE;
    KIRQL irql;
    for (PTRANSFER_PIECE piece = Table + First;; ++piece) {
        KeAcquireSpinLock(&Pipe->TransferLock, &irql);
        if (piece->Pipe == NULL) {
            /* The closing record, or a record no piece was ever sent for. */
            KeReleaseSpinLock(&Pipe->TransferLock, irql);
            break;
        }
        PIRP irp = piece->Irp;
        if (irp == NULL) {
            /* Already completed; the pieces after it may still be out. */
            KeReleaseSpinLock(&Pipe->TransferLock, irql);
            continue;
        }
        piece->CancelHolders++;
        KeReleaseSpinLock(&Pipe->TransferLock, irql);

        BOOLEAN accepted = IoCancelIrp(irp);

        KeAcquireSpinLock(&Pipe->TransferLock, &irql);
        ASSERT(piece->CancelHolders > 0);
        piece->CancelHolders--;
        BOOLEAN completed = piece->Irp == NULL;
        BOOLEAN last = completed && piece->CancelHolders == 0;
        KeReleaseSpinLock(&Pipe->TransferLock, irql);
        if (last) {
            /* PieceComplete ran meanwhile and left the IRP to us. */
            IoFreeIrp(irp);
        }

        if (accepted) {
            ++cancelled;
        } else if (!completed) {
            /* The holder cannot cancel it now (it is moving its data, or it
             * is not yet queued); its cancel flag is set, so it still ends.
             * The pieces after it are cancelled all the same. */
            refused = TRUE;
        }
    }
    if (Cancelled != NULL) {
        *Cancelled = cancelled;
    }
    if (Refused != NULL) {
        *Refused = refused;
    }
}

static VOID EndCancelWalk(PPIPE_CONTEXT Pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&Pipe->TransferLock, &irql);
    ASSERT(Pipe->CancelWalkers > 0);
    Pipe->CancelWalkers--;
    FinishSplitTransferIfDone(Pipe, NULL);
    /* Nothing of the pipe is touched once the lock is given back: a stop
     * waiting for the transfer's end may free the record next. */
    KeReleaseSpinLock(&Pipe->TransferLock, irql);
}

/*
 * Under TransferLock: when nothing of the split transfer is outstanding any
 * more, completes the caller's request (with TransferStatus and the bytes
 * counted) unless its cancel routine is about to run, clears TransferPieces
 * and TransferIrp, frees the table and signals TransferDoneEvent. TRUE when
 * it completed the request; *Status (if given) is then the status it
 * completed it with.
 */
static BOOLEAN FinishSplitTransferIfDone(PPIPE_CONTEXT Pipe, NTSTATUS* Status)
{
    ASSERT_LOCK_HELD(&Pipe->TransferLock);
    PIRP irp = Pipe->TransferIrp;
    if (irp == NULL || Pipe->Sending || Pipe->OutstandingPieces != 0 || Pipe->CancelWalkers != 0) {
        return FALSE;
    }
    if (Pipe->CancelRoutineState == SplitCancelCalled) {
        return FALSE; /* CancelSplitTransfer is on its way and finishes */
    }
    if (Pipe->CancelRoutineState == SplitCancelArmed) {
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            /* IoCancelIrp has taken the routine and is about to call it:
             * the request is the routine's to finish. */
            Pipe->CancelRoutineState = SplitCancelCalled;
            return FALSE;
        }
        Pipe->CancelRoutineState = SplitCancelNone;
    }

    /* The pieces never report more than the caller's buffer holds. */
    ASSERT(Pipe->BytesTransferred <= MmGetMdlByteCount(irp->MdlAddress));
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

/* The caller's request was cancelled while its pieces were out. */
static VOID NTAPI CancelSplitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    /* The request stays uncompleted until this routine's walk has ended:
     * whoever else finds nothing outstanding leaves it to this routine. */
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)Irp->Tail.Overlay.DriverContext[0];
    KIRQL irql;
    KeAcquireSpinLock(&pipe->TransferLock, &irql);
    /* The transfer waits for this routine: it cannot have finished. */
    ASSERT(pipe->TransferIrp == Irp && pipe->CancelRoutineState != SplitCancelNone);
    pipe->CancelRoutineState = SplitCancelNone;
    if (pipe->OutstandingPieces != 0 || pipe->Sending) {
        /* Cut short: the request fails, with the bytes moved so far. */
        pipe->TransferStatus = STATUS_CANCELLED;
    }
    pipe->TransferEnding = TRUE;
    pipe->CancelWalkers++;
    PTRANSFER_PIECE table = pipe->TransferPieces;
    KeReleaseSpinLock(&pipe->TransferLock, irql);

    ORVEX_TRACE("pipe %02X: the caller cancelled its split transfer: its pieces are cancelled\n",
                (unsigned)pipe->PipeInformation.EndpointAddress);
    CancelPieces(pipe, table, 0, NULL, NULL);
    EndCancelWalk(pipe);
}

static NTSTATUS NTAPI PieceComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject; /* a piece IRP has no stack location of ours: NULL */
    PTRANSFER_PIECE piece = (PTRANSFER_PIECE)Context;
    PPIPE_CONTEXT pipe = piece->Pipe;
    PDEVICE_OBJECT device = piece->DeviceObject;
    PURB urb = piece->Urb;
    KIRQL irql;

    KeAcquireSpinLock(&pipe->TransferLock, &irql);
    ASSERT(piece->Irp == Irp && !piece->Completed);
    ASSERT(pipe->OutstandingPieces > 0);
    PMDL mdl = piece->Mdl;
    pipe->OutstandingPieces--;
    piece->Completed = TRUE;
    const USBD_STATUS usbdStatus = urb->UrbHeader.Status;
    piece->Succeeded = usbdStatus == USBD_STATUS_SUCCESS;
    /* The bytes that moved count whatever the outcome: a piece cancelled
     * while it was on the wire keeps what it moved, and for a read those
     * bytes have left the device and are in the buffer. */
    piece->Moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (piece->Moved > piece->Length) {
        piece->Moved = piece->Length;
    }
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
        pipe->BytesTransferred += piece->Moved;
        if (!piece->Succeeded && !pipe->TransferEnding) {
            /* A failed piece of a write ends it too: after a stall the bus
             * driver moves nothing more on the pipe until it is reset, so
             * the pieces queued behind it would wait for ever. They are
             * cancelled; the request counts the bytes of the pieces that
             * succeeded. */
            pipe->TransferEnding = TRUE;
            pipe->CancelWalkers++;
            walk = TRUE;
        }
    }
    if (UrbStatusHaltsPipe(usbdStatus)) {
        /* The next transfer on the pipe resets it first. */
        InterlockedExchange(&pipe->Halted, 1);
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
        ORVEX_TRACE("pipe %02X: piece %u %s (usbd %08X, %u of %u bytes): the pieces after it are cancelled\n",
                    (unsigned)pipe->PipeInformation.EndpointAddress, (unsigned)index,
                    piece->Succeeded ? "came short" : "failed", (unsigned)usbdStatus, (unsigned)piece->Moved,
                    (unsigned)piece->Length);
        CancelPieces(pipe, table, index + 1, NULL, NULL);
        EndCancelWalk(pipe);
    }
    /* The piece's reference goes last, once nothing of the device is
     * touched any more. */
    DecrementPendingIo(device);
    /* The piece IRP is the driver's own: completion stops here. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* ---- Sending ---- */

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
    PTRANSFER_PIECE table = (PTRANSFER_PIECE)AllocateZeroedPool(tableSize);
    if (table == NULL) {
        return CompleteTransferRequest(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }

    KIRQL irql;
    KeAcquireSpinLock(&Pipe->TransferLock, &irql);
    if (!SplitTransferIdle(Pipe)) {
        /* The record holds one split transfer; this one must not disturb it. */
        KeReleaseSpinLock(&Pipe->TransferLock, irql);
        ORVEX_TRACE("pipe %02X: a split transfer of %u bytes refused, another is in progress\n",
                    (unsigned)Pipe->PipeInformation.EndpointAddress, (unsigned)length);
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
    Pipe->CancelRoutineState = SplitCancelArmed;
    IoSetCancelRoutine(Irp, CancelSplitTransfer);
    if (ORVEX_LOAD(Irp->Cancel) && IoSetCancelRoutine(Irp, NULL) != NULL) {
        /* Cancelled before the routine was in place: nothing is sent. */
        Pipe->CancelRoutineState = SplitCancelNone;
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
            pieceUrb = BuildTransferUrb(pieceIrp, &Pipe->PipeInformation, Read);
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
         * pipe, or failing that the port, back into a state that works. The
         * bus driver resets only an idle pipe, so the pieces already sent
         * are aborted, and have completed, before the reset. */
        (void)RecoverPipe(DeviceObject, Pipe);
    }

    KeAcquireSpinLock(&Pipe->TransferLock, &irql);
    /* The pieces never sent were counted at the start and never completed. */
    ASSERT(Pipe->OutstandingPieces >= pieceCount - sent);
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

/* ---- Ending every split transfer at a stop ---- */

/* A stop's walk over the pipe's split transfer, if there is one (FALSE
 * when there is none): every piece still out is asked to be cancelled. */
static BOOLEAN WalkPipeTransfer(PPIPE_CONTEXT Pipe, PULONG Cancelled, PBOOLEAN Refused)
{
    KIRQL irql;
    KeAcquireSpinLock(&Pipe->TransferLock, &irql);
    PTRANSFER_PIECE table = Pipe->TransferPieces;
    if (table == NULL) {
        KeReleaseSpinLock(&Pipe->TransferLock, irql);
        return FALSE;
    }
    Pipe->TransferEnding = TRUE;
    Pipe->CancelWalkers++;
    KeReleaseSpinLock(&Pipe->TransferLock, irql);

    CancelPieces(Pipe, table, 0, Cancelled, Refused);
    EndCancelWalk(Pipe);
    return TRUE;
}

/* The stop's wait for a split transfer's end ran out of time: its pieces
 * are asked once more (a refused piece keeps its cancel flag, and its
 * holder may look at it again). */
static VOID CancelPipeTransferAgain(PVOID Context)
{
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)Context;
    ORVEX_TRACE("pipe %02X: a split transfer did not end within %u ms of the stop: its pieces are cancelled again\n",
                (unsigned)pipe->PipeInformation.EndpointAddress, (unsigned)ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
    (void)WalkPipeTransfer(pipe, NULL, NULL);
}

/* A stop's walk over the pipe's split transfer: TRUE when pieces were
 * cancelled; it then waits for the transfer's end unless a piece refused
 * the cancel. */
static BOOLEAN CancelPipeTransfer(PPIPE_CONTEXT Pipe)
{
    ULONG cancelled = 0;
    BOOLEAN refused = FALSE;
    if (!WalkPipeTransfer(Pipe, &cancelled, &refused)) {
        return FALSE;
    }
    if (cancelled > 0 && !refused) {
        (void)WaitForSentRequestEnd(&Pipe->TransferDoneEvent, CancelPipeTransferAgain, Pipe);
    }
    return cancelled > 0 ? TRUE : FALSE;
}

BOOLEAN CancelAllPipeTransfers(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    BOOLEAN any = FALSE;
    PIPE_WALK walk = {0, 0};
    for (PPIPE_CONTEXT pipe; (pipe = NextPipe(extension->InterfaceTable, extension->InterfaceCount, &walk)) != NULL;) {
        if (CancelPipeTransfer(pipe)) {
            any = TRUE;
        }
    }
    return any;
}

/* A split transfer that neither its cancellation nor the aborts of the open
 * pipes ended (its pipe's handle was already closed, a piece refused the
 * cancel, or an abort failed) would complete into freed pipe records: abort
 * its pipe too (the request block is reserved, so this needs no pool), ask
 * again for its pieces to be cancelled (a refused piece keeps its cancel
 * flag, so it ends when its holder looks again), and wait for its end,
 * whatever the abort and the cancellations returned. */
VOID EndRemainingTransfers(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PIPE_WALK walk = {0, 0};
    for (PPIPE_CONTEXT pipe; (pipe = NextPipe(extension->InterfaceTable, extension->InterfaceCount, &walk)) != NULL;) {
        KIRQL irql;
        KeAcquireSpinLock(&pipe->TransferLock, &irql);
        BOOLEAN busy = pipe->TransferIrp != NULL;
        KeReleaseSpinLock(&pipe->TransferLock, irql);
        if (!busy) {
            continue;
        }
        AbortPipe(DeviceObject, pipe);
        CancelPipeTransfer(pipe);
        (void)WaitForSentRequestEnd(&pipe->TransferDoneEvent, CancelPipeTransferAgain, pipe);
    }
}

ULONG CountOutstandingPieces(PDEVICE_EXTENSION Extension)
{
    ULONG total = 0;
    PIPE_WALK walk = {0, 0};
    for (PPIPE_CONTEXT pipe; (pipe = NextPipe(Extension->InterfaceTable, Extension->InterfaceCount, &walk)) != NULL;) {
        KIRQL irql;
        KeAcquireSpinLock(&pipe->TransferLock, &irql);
        total += pipe->OutstandingPieces;
        KeReleaseSpinLock(&pipe->TransferLock, irql);
    }
    return total;
}
