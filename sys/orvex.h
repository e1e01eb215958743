/*
 * orvex: the driver's shared records and the prototypes of all its routines.
 *
 * The driver is written once against the Windows Driver Model names; it sees
 * the kernel and the USB bus driver only through kernel.h, which takes the
 * platform's headers for the real driver and the user-mode kernel's headers
 * everywhere else.
 */
#ifndef ORVEX_H
#define ORVEX_H

#include "kernel.h"
#include "orvexioctl.h"

#ifndef NTAPI
#define NTAPI
#endif

/* Every allocation of the driver: non-paged pool, tag "Wdm " (bytes W, d, m, blank). */
#define ORVEX_POOL_TAG 0x206D6457u

/* The size given to every pipe at configuration and the size of the pieces
 * into which long reads and writes are cut. */
#define ORVEX_MAXIMUM_TRANSFER_SIZE 256u

/* SymbolicLinkName holds this many WCHARs, the terminating zero included. */
#define ORVEX_SYMBOLIC_LINK_CHARS 256u

/* Statuses the driver uses that an older header may lack. */
#ifndef STATUS_NAME_TOO_LONG
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#endif
#ifndef STATUS_NO_SUCH_DEVICE
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#endif

/*
 * Fields that are read without a lock while other threads write them (the
 * four state flags, the open counts, the held power request) are read and
 * written through these, so that the compiler neither tears nor caches them.
 * On x86 they compile to plain moves.
 */
#define ORVEX_LOAD(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define ORVEX_STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)

struct _PIPE_CONTEXT;

/*
 * One record per piece of a split transfer, in a zero-filled table of n + 1
 * records for n pieces; the last record stays all zero and ends the table.
 */
typedef struct _TRANSFER_PIECE {
    PURB Urb;
    PDEVICE_OBJECT DeviceObject;
    struct _PIPE_CONTEXT *Pipe;
    PIRP Irp;             /* NULL once the piece has completed */
    PMDL Mdl;             /* NULL once the piece has completed */
    LONG CancelHolders;   /* cancel walks holding Irp for IoCancelIrp; under the pipe's TransferLock */
    ULONG Length;         /* bytes the piece asked for */
    ULONG Moved;          /* bytes it moved, once completed (0 when it failed) */
    BOOLEAN Completed;    /* PieceComplete has run for it */
    BOOLEAN Succeeded;    /* the bus driver reported success */
} TRANSFER_PIECE, *PTRANSFER_PIECE;

/* Where the caller's request of a split transfer stands with its cancel
 * routine (PIPE_CONTEXT.CancelRoutineState, under TransferLock). */
#define SPLIT_CANCEL_NONE 0   /* no cancel routine is set on the request */
#define SPLIT_CANCEL_ARMED 1  /* CancelSplitTransfer is set on the request */
#define SPLIT_CANCEL_CALLED 2 /* IoCancelIrp has taken the routine, which has not yet run */

/*
 * Ending a split transfer early, and the cancel hand-over between the
 * cancel walks and PieceComplete (any thread, up to dispatch level).
 *
 * A split transfer ends early when a piece of a read comes back short or
 * failed (in USB a short packet ends a transfer), when the caller's request
 * is cancelled (CancelSplitTransfer, its cancel routine while pieces are
 * out), and at stop (CancelPipeTransfer). Each sets TransferEnding, so that
 * ReadWritePipe sends no further piece, and walks the piece table asking the
 * bus driver to cancel every piece still out (a short read piece walks only
 * the pieces after its own). A read counts only the bytes that arrived in
 * order: the pieces up to and including the first short or failed one;
 * nothing a later piece moved is counted.
 *
 * Rules:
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
 *    ReadWritePipe has finished sending, and no walk is running; so nobody
 *    reads a freed table, and whoever of them comes last finishes it.
 *  - The caller's request is completed exactly once: the finisher takes the
 *    cancel routine back with IoSetCancelRoutine first; when IoCancelIrp has
 *    already taken it, the finisher leaves the request alone
 *    (SPLIT_CANCEL_CALLED) and CancelSplitTransfer, a walk like the others,
 *    finishes the transfer when it ends.
 *  - The walks never touch a record's Mdl or Urb: those stay PieceComplete's.
 *  - ReadWritePipe holds the configuration (AcquireConfiguration) from its
 *    pipe lookup until it has finished with the pipe record; StopDevice
 *    waits for every such holder before it cancels, so the walk sees every
 *    piece that will ever be sent for the transfer. It then waits for every
 *    split transfer to end and takes and releases each pipe's TransferLock
 *    once before the pipe records are freed.
 * Order of locks: a pipe's TransferLock, then PendingIoLock, never the reverse.
 */

/* One pipe of the selected configuration. */
typedef struct _PIPE_CONTEXT {
    LONG OpenCount;                       /* handles open on this pipe, 0 or 1; interlocked */
    USBD_PIPE_INFORMATION PipeInformation; /* as the select-configuration request returned it */
    PIRP TransferIrp;                     /* the caller's split read or write; NULL when none */
    PTRANSFER_PIECE TransferPieces;       /* its piece table; NULL when none */
    ULONG OutstandingPieces;              /* pieces not yet completed; 0 when idle */
    ULONG BytesTransferred;               /* bytes counted for the request so far */
    KEVENT TransferDoneEvent;             /* notification; signalled when a split transfer ends */
    KSPIN_LOCK TransferLock;              /* guards the fields above from TransferIrp on */
    /* Ending early and the cancel hand-over (see above), under TransferLock. */
    ULONG CancelWalkers;                  /* walks of TransferPieces in progress */
    ULONG PiecesInOrder;                  /* leading pieces of a read counted so far */
    NTSTATUS TransferStatus;              /* the status the request completes with */
    LONG CancelRoutineState;              /* SPLIT_CANCEL_* */
    BOOLEAN ReadTransfer;                 /* the split transfer is a read */
    BOOLEAN Sending;                      /* ReadWritePipe is still sending pieces */
    BOOLEAN TransferEnding;               /* no further piece is sent; a read counts no further */
} PIPE_CONTEXT, *PPIPE_CONTEXT;

/* One configured interface, in the order of interface numbers 0, 1, 2 ... */
typedef struct _INTERFACE_ENTRY {
    ULONG PipeCount;
    PPIPE_CONTEXT Pipes;                  /* PipeCount records, pool */
} INTERFACE_ENTRY, *PINTERFACE_ENTRY;

/* The completion context of a whole transfer. */
typedef struct _TRANSFER_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
} TRANSFER_CONTEXT, *PTRANSFER_CONTEXT;

/* The device object's extension: the driver's per-device state. */
typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    DEVICE_POWER_STATE DevicePowerState;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    ULONG InterfaceCount;
    PINTERFACE_ENTRY InterfaceTable;
    DEVICE_CAPABILITIES DeviceCapabilities;
    PIRP HeldSystemPowerIrp;
    KEVENT NoPendingIoEvent;
    KEVENT IdleEvent;
    KEVENT PowerUpEvent;
    KSPIN_LOCK PendingIoLock;
    LONG PendingIoCount;
    LONG PipeOpenCount;
    WCHAR SymbolicLinkName[ORVEX_SYMBOLIC_LINK_CHARS];
    BOOLEAN DeviceRemoved;
    BOOLEAN RemovePending;
    BOOLEAN StopPending;
    BOOLEAN DeviceStarted;
    BOOLEAN WaitWakeActive;
    BOOLEAN SelfPowerIrpPending;
    DEVICE_POWER_STATE IdlePowerState;
    ULONG MaximumTransferSize;
    LONG DeviceOpenCount;

    /*
     * The lifetime of the interface and pipe tables and of the configuration
     * descriptor. Opens and closes look pipes up under ConfigurationLock;
     * routines that use the tables for longer (transfers, control requests)
     * hold the configuration with AcquireConfiguration. StopDevice closes the
     * gate (TablesClosing), waits until nobody holds the configuration, and
     * only then tears the tables down. ConfigurationGeneration counts the
     * configurations built; a pipe handle keeps the generation it was opened
     * under in FsContext2, so a handle that outlived its tables is known.
     */
    KSPIN_LOCK ConfigurationLock;
    ULONG ConfigurationGeneration;
    LONG ConfigurationUsers;
    BOOLEAN TablesClosing;
    KEVENT ConfigurationIdleEvent;        /* notification; signalled while ConfigurationUsers is 0 */

    /* Device power requests of the driver's own not yet completed (at most
     * one: each waits for the one before, so that a late power-down can never
     * overtake the power-up after it), and the event signalled while none is. */
    LONG SelfPowerRequestsInFlight;
    KEVENT SelfPowerIdleEvent;

    /* An abort-pipe request block taken at start, so that a stop can abort
     * a pipe even when no pool is left (AbortPipe); freed with the
     * configuration. */
    PURB ReservedAbortUrb;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

static inline PDEVICE_EXTENSION DeviceExtensionOf(PDEVICE_OBJECT DeviceObject)
{
    return (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
}

/* The driver-wide mutex that serialises the driver's own device power requests. */
extern PKMUTEX PowerPolicyMutex;

/* ---- Driver entry, device object and device extension (device.cpp) ---- */
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS CreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PDEVICE_OBJECT *DeviceObject);
NTSTATUS RegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING SymbolicLinkName);
NTSTATUS QueryCapabilities(PDEVICE_OBJECT LowerDeviceObject, PDEVICE_CAPABILITIES Capabilities);
NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID IncrementPendingIo(PDEVICE_OBJECT DeviceObject);
VOID DecrementPendingIo(PDEVICE_OBJECT DeviceObject);
BOOLEAN CanAcceptIo(PDEVICE_OBJECT DeviceObject);
NTSTATUS NTAPI SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

/* The idle power state the capabilities call for (0 when none). */
DEVICE_POWER_STATE ComputeIdlePowerState(const DEVICE_CAPABILITIES *Capabilities);

/* ---- URB submission and device configuration (configure.cpp) ---- */
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb);
/* The same on behalf of a caller's request: cancelling CallerIrp while the
 * URB is out cancels the URB, and the call returns STATUS_CANCELLED. The
 * caller still owns CallerIrp and completes it. */
NTSTATUS SubmitUrbSyncForRequest(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP CallerIrp);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);
NTSTATUS UnconfigureDevice(PDEVICE_OBJECT DeviceObject);
VOID FreeConfiguration(PDEVICE_OBJECT DeviceObject);
BOOLEAN CancelPipeTransfer(PPIPE_CONTEXT Pipe);
BOOLEAN CancelAllPipeTransfers(PDEVICE_OBJECT DeviceObject);
NTSTATUS AbortPipe(PDEVICE_OBJECT DeviceObject, PPIPE_CONTEXT Pipe);
NTSTATUS AbortOpenPipes(PDEVICE_OBJECT DeviceObject);

/*
 * Holding the configuration: TRUE when CanAcceptIo holds and the device is
 * not being stopped; the interface table, the pipe records and the
 * configuration descriptor then stay until ReleaseConfiguration. FALSE: the
 * caller treats the device as unable to accept I/O (STATUS_DELETE_PENDING).
 * Passive or dispatch level. A holder may wait for the bus driver (a pipe
 * reset); a stop then waits for it in turn.
 */
BOOLEAN AcquireConfiguration(PDEVICE_OBJECT DeviceObject);
VOID ReleaseConfiguration(PDEVICE_OBJECT DeviceObject);
/* StopDevice's side: close the gate and wait for every holder to leave. */
VOID DrainConfigurationUsers(PDEVICE_OBJECT DeviceObject);

/*
 * The cancel hand-over (see above).
 * ClaimCompletedPieceIrp, under TransferLock: marks the piece completed (its
 * Irp becomes NULL) and returns the IRP for the caller to free with
 * IoFreeIrp, or NULL when a cancel walk holds it and will free it.
 * CancelPieces: the walk, from record First to the end of Table, asking the
 * bus driver to cancel every piece still out. The caller has counted itself
 * in the pipe's CancelWalkers under TransferLock (so the table stays) and
 * calls EndCancelWalk afterwards, which finishes the transfer when it was
 * the last thing outstanding. Cancelled: the pieces whose cancellation was
 * accepted; Refused: one was refused (the bus driver holds it where it
 * cannot cancel it now; it still completes). Passive or dispatch level,
 * without TransferLock.
 * FinishSplitTransferIfDone, under TransferLock: when nothing of the split
 * transfer is outstanding any more, completes the caller's request (with
 * TransferStatus and the bytes counted) unless its cancel routine is about
 * to run, clears TransferPieces and TransferIrp, frees the table and
 * signals TransferDoneEvent. TRUE when it completed the request; *Status
 * (if given) is then the status it completed it with.
 */
PIRP ClaimCompletedPieceIrp(PTRANSFER_PIECE Piece);
VOID CancelPieces(PPIPE_CONTEXT Pipe, PTRANSFER_PIECE Table, ULONG First, PULONG Cancelled, PBOOLEAN Refused);
VOID EndCancelWalk(PPIPE_CONTEXT Pipe);
BOOLEAN FinishSplitTransferIfDone(PPIPE_CONTEXT Pipe, NTSTATUS *Status);
VOID NTAPI CancelSplitTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* ---- Plug and Play, power and I/O accounting (pnppower.cpp) ---- */
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS StopDevice(PDEVICE_OBJECT DeviceObject, BOOLEAN Deconfigure);
ULONG CountOutstandingPieces(PDEVICE_EXTENSION Extension);
NTSTATUS ApplyIdlePowerPolicy(PDEVICE_OBJECT DeviceObject, BOOLEAN PowerDown);
NTSTATUS RequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
BOOLEAN RecordDevicePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
NTSTATUS NTAPI PowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID NTAPI SystemPowerDeviceComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                     PVOID Context, PIO_STATUS_BLOCK IoStatus);
VOID NTAPI SelfPowerComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                             PVOID Context, PIO_STATUS_BLOCK IoStatus);

/* ---- Open, close and pipe selection (openclose.cpp) ---- */
NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN LookUpPipe(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING FileName, PULONG InterfaceIndex,
                   PULONG PipeIndex);
/* LookUpPipe's second half: whether the two numbers name a pipe of the
 * current tables. Touches nothing but the tables, so it may run under
 * ConfigurationLock; the name (possibly paged memory) is parsed before. */
BOOLEAN PipeIndexesValid(PDEVICE_OBJECT DeviceObject, ULONG InterfaceIndex, ULONG PipeIndex);
BOOLEAN ParsePipeName(PUNICODE_STRING Name, PULONG First, PULONG Second);
BOOLEAN IsDecimalDigit(WCHAR Unit);

/*
 * The pipe a file object names, for reads, writes and pipe resets. Call only
 * while holding the configuration (AcquireConfiguration). NULL for a device
 * handle (FsContext NULL) and for a pipe handle opened under an earlier
 * configuration (its record is gone): both are refused by the caller.
 */
PPIPE_CONTEXT FilePipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject);

/* ---- Device control interface (devicecontrol.cpp) ---- */
NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ControlRequestIn(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                          ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp);
NTSTATUS ControlRequestOut(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                           ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp);
NTSTATUS GetDescriptor(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                       ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp);
NTSTATUS QueryCanAcceptIo(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                          ULONG OutputLength, PULONG_PTR ByteCount);
NTSTATUS GetStatus(PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                   ULONG OutputLength, PULONG_PTR ByteCount, PIRP Irp);
NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION PipeInformation);
NTSTATUS ResetPort(PDEVICE_OBJECT DeviceObject);

/* ---- Bulk and interrupt transfers (transfer.cpp) ---- */
NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ReadWritePipe(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read);
NTSTATUS TransferWhole(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Read);
NTSTATUS SendUrbOnIrp(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Completion,
                      PVOID Context);
PURB BuildTransferUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUSBD_PIPE_INFORMATION PipeInformation, BOOLEAN Read);
NTSTATUS NTAPI WholeTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI PieceComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

#endif /* ORVEX_H */
