/*
 * orvex: the driver's shared records and the routines its units share.
 *
 * The driver is written once against the Windows Driver Model names; it sees
 * the kernel and the USB bus driver only through kernel.h, which takes the
 * platform's headers for the real driver and the user-mode kernel's headers
 * everywhere else.
 *
 * The units call one way only: each calls none but those below it here
 * (the inline helpers below call into no unit).
 *
 *     driver          entry and unload; names every dispatch routine
 *     openclose       opens and closes of the device and its pipes
 *     pnppower        start, stop, removal, power, the idle power policy
 *     devicecontrol   the IOCTL_ORVEX_* codes
 *     transfer        reads and writes
 *     splittransfer   reads and writes longer than one piece
 *     configure       the configuration, its tables and who holds them
 *     device          the device object and the pending-I/O gate
 *     sendwait        every request sent down the stack: its URB built,
 *                     sent, waited for within its time limit, cancelled
 *
 * Whatever several units need goes down to the lowest of them that can
 * hold it, never up: the request plumbing (transfer URBs, aborts, resets,
 * the recovery of a halted pipe) lives in sendwait because every unit that
 * sends requests uses it.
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

/* How long the driver's own requests to the device wait for an answer: the
 * descriptor reads and the configuration at start, the request that
 * unconfigures it at a stop or removal, pipe aborts, and pipe and port
 * resets. A device whose firmware never
 * answers then fails its start (STATUS_IO_TIMEOUT), or is left configured
 * when it is going away or will be started again with a fresh
 * configuration, instead of holding the Plug and Play manager for ever. */
#define ORVEX_DEVICE_REQUEST_TIMEOUT_MS 5000u

/* SymbolicLinkName holds this many WCHARs, the terminating zero included. */
#define ORVEX_SYMBOLIC_LINK_CHARS 256u

/*
 * The driver's decisions, for whoever looks into a misbehaving camera: why a
 * start failed, a split transfer refused or ended early, what a stop
 * cancelled and aborted, idle power changes, a request to the device that
 * ran out of time, a halted pipe put back. orvex.sys sends them to the
 * kernel debugger at the trace level of the IHV driver component; the
 * user-mode kernel shows them with NTK_TRACE=orvex. Each ends with a newline;
 * statuses are printed as (unsigned) %08X.
 */
#define ORVEX_TRACE(...) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "orvex: " __VA_ARGS__)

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

/* The caller holds the spin lock: it runs at dispatch level and the lock is
 * taken (as far as the lock's word can tell, by someone). */
#define ASSERT_LOCK_HELD(Lock) ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL && ORVEX_LOAD(*(Lock)) != 0)

struct _PIPE_CONTEXT;

/*
 * One record per piece of a split transfer, in a zero-filled table of n + 1
 * records for n pieces; the last record stays all zero and ends the table.
 * How the pieces, the cancel walks and the caller's request hand these
 * records over is set out at the top of splittransfer.cpp.
 */
typedef struct _TRANSFER_PIECE {
    PURB Urb;
    PDEVICE_OBJECT DeviceObject;
    struct _PIPE_CONTEXT* Pipe;
    PIRP Irp; /* NULL once the piece has completed */
    PMDL Mdl; /* NULL once the piece has completed */
    LONG CancelHolders; /* cancel walks holding Irp for IoCancelIrp; under the pipe's TransferLock */
    ULONG Length; /* bytes the piece asked for */
    ULONG Moved; /* bytes it moved, once completed, whatever its outcome */
    BOOLEAN Completed; /* PieceComplete has run for it */
    BOOLEAN Succeeded; /* the bus driver reported success */
} TRANSFER_PIECE, *PTRANSFER_PIECE;

/* Where the caller's request of a split transfer stands with its cancel
 * routine (PIPE_CONTEXT.CancelRoutineState, under TransferLock). */
typedef enum _SPLIT_CANCEL_STATE {
    SplitCancelNone, /* no cancel routine is set on the request */
    SplitCancelArmed, /* CancelSplitTransfer is set on the request */
    SplitCancelCalled /* IoCancelIrp has taken the routine, which has not yet run */
} SPLIT_CANCEL_STATE;

/* One pipe of the selected configuration. */
typedef struct _PIPE_CONTEXT {
    LONG OpenCount; /* handles open on this pipe, 0 or 1; interlocked */
    USBD_PIPE_INFORMATION PipeInformation; /* as the select-configuration request returned it */
    PIRP TransferIrp; /* the caller's split read or write; NULL when none */
    PTRANSFER_PIECE TransferPieces; /* its piece table; NULL when none */
    ULONG OutstandingPieces; /* pieces not yet completed; 0 when idle */
    ULONG BytesTransferred; /* bytes counted for the request so far */
    KEVENT TransferDoneEvent; /* notification; signalled when a split transfer ends */
    KSPIN_LOCK TransferLock; /* guards the fields above from TransferIrp on */
    /* Ending early and the cancel hand-over (splittransfer.cpp), under TransferLock. */
    ULONG CancelWalkers; /* walks of TransferPieces in progress */
    ULONG PiecesInOrder; /* leading pieces of a read counted so far */
    NTSTATUS TransferStatus; /* the status the request completes with */
    SPLIT_CANCEL_STATE CancelRoutineState;
    BOOLEAN ReadTransfer; /* the split transfer is a read */
    BOOLEAN Sending; /* TransferInPieces is still sending pieces */
    BOOLEAN TransferEnding; /* no further piece is sent; a read counts no further */
    /* A transfer on the pipe ended with a halting status: the bus driver
     * moves nothing on it until it is reset, which the next read or write
     * does first (RecoverPipe). Interlocked. */
    LONG Halted;
} PIPE_CONTEXT, *PPIPE_CONTEXT;

/* Whether a bulk or interrupt transfer that ended with this URB status left
 * its pipe halted at the bus driver: every hardware error does (the top two
 * bits set); a cancellation and a vanished device do not. */
static inline BOOLEAN UrbStatusHaltsPipe(USBD_STATUS Status)
{
    return ((ULONG)Status >> 30) == 3 && Status != USBD_STATUS_CANCELED && Status != USBD_STATUS_DEVICE_GONE;
}

/* The longest data stage of a control request the driver sends: the most a
 * host controller carries for a full-speed device, such as the camera. */
#define ORVEX_MAXIMUM_CONTROL_DATA 4096u

/* One configured interface, in the order of interface numbers 0, 1, 2 ... */
typedef struct _INTERFACE_ENTRY {
    ULONG PipeCount;
    PPIPE_CONTEXT Pipes; /* PipeCount records, pool */
} INTERFACE_ENTRY, *PINTERFACE_ENTRY;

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
    KEVENT ConfigurationIdleEvent; /* notification; signalled while ConfigurationUsers is 0 */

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

/* A block of the driver's pool, zero-filled; NULL when the pool runs out. */
static inline PVOID AllocateZeroedPool(SIZE_T Size)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Size, ORVEX_POOL_TAG);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

/*
 * A walk over every pipe record of an interface table, interface by
 * interface:
 *     PIPE_WALK walk = {0, 0};
 *     for (PPIPE_CONTEXT pipe; (pipe = NextPipe(table, count, &walk)) != NULL;) ...
 * A table that is NULL has no pipes.
 */
typedef struct _PIPE_WALK {
    ULONG Interface;
    ULONG Pipe;
} PIPE_WALK, *PPIPE_WALK;

static inline PPIPE_CONTEXT NextPipe(PINTERFACE_ENTRY Table, ULONG InterfaceCount, PPIPE_WALK Walk)
{
    if (Table == NULL) {
        return NULL;
    }
    while (Walk->Interface < InterfaceCount) {
        PINTERFACE_ENTRY entry = &Table[Walk->Interface];
        if (Walk->Pipe < entry->PipeCount) {
            return &entry->Pipes[Walk->Pipe++];
        }
        Walk->Interface++;
        Walk->Pipe = 0;
    }
    return NULL;
}

/* No split transfer on the pipe: nothing its TransferLock guards is in use.
 * Under TransferLock, or once nothing can start one. Dispatch. */
static inline BOOLEAN SplitTransferIdle(const PIPE_CONTEXT* Pipe)
{
    return Pipe->TransferIrp == NULL && Pipe->TransferPieces == NULL && Pipe->OutstandingPieces == 0 &&
           Pipe->CancelWalkers == 0;
}

/*
 * The routines below are those that more than one unit uses (the tests
 * count as units too); everything else is internal to its unit. Routines
 * the kernel calls are declared by their role, so that the compiler checks
 * each signature.
 *
 * Each states the IRQL it may be called at: "Passive" (PASSIVE_LEVEL: it
 * waits), or "Dispatch" (at or below DISPATCH_LEVEL). Every dispatch routine
 * runs at PASSIVE_LEVEL (the device object is DO_POWER_PAGABLE, so power
 * requests come there too) and asserts it.
 */

/* ---- Driver entry and unload (driver.cpp) ---- */
/* Passive, both. */
extern "C" DRIVER_INITIALIZE DriverEntry;
DRIVER_UNLOAD DriverUnload;

/* ---- Device object and the I/O gate (device.cpp) ---- */
/* Passive, both. */
DRIVER_ADD_DEVICE AddDevice;
DRIVER_DISPATCH DispatchSystemControl;
/* Disables the interface, detaches and deletes the device object. Passive. */
NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject);
/* The pending-I/O count: every dispatch routine and every request the driver
 * has sent down holds a reference while it runs. Dispatch. */
VOID IncrementPendingIo(PDEVICE_OBJECT DeviceObject);
VOID DecrementPendingIo(PDEVICE_OBJECT DeviceObject);
/* Started, and neither removed nor about to be stopped or removed. Dispatch. */
BOOLEAN CanAcceptIo(PDEVICE_OBJECT DeviceObject);

/* ---- Requests sent down the stack (sendwait.cpp) ---- */
/* Hands a URB to the bus driver on an IRP, with a completion routine that
 * runs whatever the outcome. Dispatch. */
NTSTATUS SendUrbOnIrp(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Completion,
                      PVOID Context);
/*
 * Sends Irp, its next stack location filled in, to LowerDeviceObject and
 * waits until it has completed; the status it completed with. Irp stays the
 * caller's afterwards (completion stops at the driver): the caller frees it
 * or, for a request it passed down, completes it. Passive level.
 * CallerIrp (or NULL): cancelling it while Irp is out cancels Irp; the
 * caller still owns CallerIrp and completes it.
 * TimeoutMilliseconds (0: none): when Irp has not completed by then it is
 * cancelled, its completion waited for, and a cancelled Irp is reported as
 * STATUS_IO_TIMEOUT.
 */
NTSTATUS SendIrpAndWait(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp, PIRP CallerIrp, ULONG TimeoutMilliseconds);
/* An internal device control request to the bus driver (a URB or a port
 * reset) on an IRP of the driver's own, sent with SendIrpAndWait; and the
 * same for a URB. Passive. */
NTSTATUS CallBusAndWait(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PURB Urb, PIRP CallerIrp,
                        ULONG TimeoutMilliseconds);
NTSTATUS SubmitUrbAndWait(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP CallerIrp, ULONG TimeoutMilliseconds);
/*
 * Waits for Done, which something the driver sent down signals when it has
 * ended (a split transfer's last piece). When it has not come within
 * ORVEX_DEVICE_REQUEST_TIMEOUT_MS, Cancel(Context) asks again for whatever
 * is still out to be cancelled, and the wait goes on until Done comes: what
 * the request uses is freed only after its end. STATUS_IO_TIMEOUT when the
 * time limit ran out, STATUS_SUCCESS otherwise. Passive.
 */
typedef VOID SENT_REQUEST_CANCEL(PVOID Context);
NTSTATUS WaitForSentRequestEnd(PKEVENT Done, SENT_REQUEST_CANCEL* Cancel, PVOID Context);
/* Completes a read or write with Status; returns Status. Dispatch. */
NTSTATUS CompleteTransferRequest(PIRP Irp, NTSTATUS Status);
/* A bulk or interrupt transfer URB over Irp's MDL (none: no data). Dispatch. */
PURB BuildTransferUrb(PIRP Irp, PUSBD_PIPE_INFORMATION PipeInformation, BOOLEAN Read);
/* A pipe abort: every transfer queued on the pipe completes (cancelled)
 * before it returns; within ORVEX_DEVICE_REQUEST_TIMEOUT_MS. MayUseReserved:
 * without pool the request block reserved at start (ReservedAbortUrb)
 * serves. Passive. */
NTSTATUS SendAbortPipe(PDEVICE_OBJECT DeviceObject, PPIPE_CONTEXT Pipe, BOOLEAN MayUseReserved);
/* Recovery after a failed transfer: the pipe's reset, the port's reset,
 * each within ORVEX_DEVICE_REQUEST_TIMEOUT_MS. Passive. */
NTSTATUS ResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION PipeInformation);
NTSTATUS ResetPort(PDEVICE_OBJECT DeviceObject);
/* Brings a pipe back into a state in which transfers move: aborts what is
 * still queued on it and waits for that to complete (the bus driver resets
 * only an idle pipe), resets the pipe, and resets the port when the pipe
 * reset fails. Clears the pipe's Halted mark on success. Passive level; the
 * caller holds the configuration. */
NTSTATUS RecoverPipe(PDEVICE_OBJECT DeviceObject, PPIPE_CONTEXT Pipe);

/* ---- Device configuration (configure.cpp) ---- */
/* Reads the descriptors, selects the first configuration and builds the
 * interface and pipe tables; a second start of a started device does nothing.
 * A request the device does not answer within ORVEX_DEVICE_REQUEST_TIMEOUT_MS
 * fails the start with STATUS_IO_TIMEOUT. Passive, as are the routines of
 * this unit below down to AbortOpenPipes. */
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject);
/* Selects no configuration. A device that does not answer within
 * ORVEX_DEVICE_REQUEST_TIMEOUT_MS is left as it is (STATUS_IO_TIMEOUT). */
NTSTATUS UnconfigureDevice(PDEVICE_OBJECT DeviceObject);
/* Frees the descriptors, the tables and the reserved request block. */
VOID FreeConfiguration(PDEVICE_OBJECT DeviceObject);
/* Aborts the pipe at the bus driver and gives its handle's open back. */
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
/* StopDevice's side: close the gate and wait for every holder to leave.
 * Passive. */
VOID DrainConfigurationUsers(PDEVICE_OBJECT DeviceObject);
/*
 * The pipe a file object names, for reads, writes and pipe resets. Call only
 * while holding the configuration (AcquireConfiguration) or under
 * ConfigurationLock. NULL for a device handle (FsContext NULL) and for a
 * pipe handle opened under an earlier configuration (its record is gone):
 * both are refused by the caller. Dispatch.
 */
PPIPE_CONTEXT FilePipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject);

/* ---- Split transfers (splittransfer.cpp) ---- */
/* Sends a read or write longer than one piece as a split transfer on Pipe,
 * the request's own; the configuration is held. Completes Irp, or marks it
 * pending and returns STATUS_PENDING. Passive. */
NTSTATUS TransferInPieces(PDEVICE_OBJECT DeviceObject, PIRP Irp, PPIPE_CONTEXT Pipe, BOOLEAN Read);
/* At a stop, with the configuration drained: cancels the pieces of every
 * split transfer and waits for those it could end. TRUE when any piece was
 * cancelled. Passive. */
BOOLEAN CancelAllPipeTransfers(PDEVICE_OBJECT DeviceObject);
/* After the aborts of a stop: ends whatever split transfer is still in
 * progress and waits for its end, so that no piece outlives the tables.
 * Passive. */
VOID EndRemainingTransfers(PDEVICE_OBJECT DeviceObject);
/* The pieces not yet completed on all pipes. Dispatch. */
ULONG CountOutstandingPieces(PDEVICE_EXTENSION Extension);

/* ---- Bulk and interrupt transfers (transfer.cpp) ---- */
DRIVER_DISPATCH DispatchRead;
DRIVER_DISPATCH DispatchWrite;

/* ---- Device control interface (devicecontrol.cpp) ---- */
DRIVER_DISPATCH DispatchDeviceControl;

/* ---- Plug and Play and power (pnppower.cpp) ---- */
DRIVER_DISPATCH DispatchPnp;
DRIVER_DISPATCH DispatchPower;
/* The driver-wide mutex that serialises the driver's own device power
 * requests; NULL while the driver is not loaded. Created at driver entry
 * (STATUS_INSUFFICIENT_RESOURCES without pool) and freed at unload. Passive. */
extern PKMUTEX PowerPolicyMutex;
NTSTATUS CreatePowerPolicyMutex(VOID);
VOID DeletePowerPolicyMutex(VOID);
/* Powers the device down when nothing is open any more (PowerDown), or up
 * for an open, as the idle state the capabilities call for allows. Passive. */
NTSTATUS ApplyIdlePowerPolicy(PDEVICE_OBJECT DeviceObject, BOOLEAN PowerDown);

/* ---- Open, close and pipe handles (openclose.cpp) ---- */
DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchClose;
/* The two numbers of a pipe name (interface, pipe), the first two runs of
 * decimal digits in it. Dispatch. */
BOOLEAN ParsePipeName(PUNICODE_STRING Name, PULONG First, PULONG Second);

#endif /* ORVEX_H */
