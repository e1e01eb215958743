/*
 * The kernel as a Windows Driver Model driver sees it, on the user-mode
 * kernel of this project: the types, status codes, request packets and
 * routines a WDM function or bus driver calls, with the Windows Driver Kit's
 * names, values, field names and integer widths. Only what drivers here use
 * is declared; a driver written against this header also builds against the
 * real kernel headers.
 *
 * Platform code and tests reach the kernel's own services (loading drivers,
 * the verifier, fault injection) through <ntkernel/harness.h>, never through
 * this header.
 */
#ifndef NTKERNEL_WDM_H
#define NTKERNEL_WDM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifndef NTAPI
#define NTAPI
#endif

/* ------------------------------------------------------------------------
 * Basic types with their Windows widths (LONG and ULONG are 32 bits, not
 * the host's long).
 * ------------------------------------------------------------------------ */

typedef void VOID, *PVOID;
typedef char CHAR, *PCHAR;
typedef char CCHAR;
typedef unsigned char UCHAR, *PUCHAR;
typedef short SHORT, CSHORT;
typedef unsigned short USHORT, *PUSHORT;
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef size_t SIZE_T;
/* One byte wide, so a wider flag test must be compared with zero before it is stored:
   Characteristics & FILE_DEVICE_SECURE_OPEN yields 0x100, which truncates to 0 and reads as false. */
typedef UCHAR BOOLEAN, *PBOOLEAN;
/* 16-bit code units whatever the width of the host's wchar_t, so in C++ string literals for these
   types carry the u prefix. */
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t* PCWSTR;
/* Signed because the top bit carries failure and NT_SUCCESS looks just at the sign. STATUS_PENDING
   (0x103) is positive and passes; 0xC0000001 and also the warning 0x80000005 are negative and do
   not. */
typedef LONG NTSTATUS;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG DEVICE_TYPE;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

/* The halves overlay QuadPart with the low half first, which matches a little-endian machine. A
   QuadPart of 0x100000002 reads as HighPart 1 and LowPart 2; -1 reads as HighPart -1 and LowPart
   0xFFFFFFFF. */
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER, PHYSICAL_ADDRESS;

/* The fields add up to 16 bytes (4 + 2 + 2 + 8) with no padding, so two GUIDs can be compared
   bytewise with RtlEqualMemory. */
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;

/* A counted string: Buffer need not end in a zero, so code must stop at Length. For u"ab" held
   with its terminator, Length is 4 and MaximumLength 6. The 16-bit fields cap a string at 32767
   characters (65534 bytes). */
typedef struct _UNICODE_STRING {
    USHORT Length; /* bytes, without a terminating zero */
    USHORT MaximumLength; /* bytes */
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

/* Serves both as list head and as the link embedded in each queued record. Lists are circular, so
   no link in a list is null and an empty head points to itself. */
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
/* Steps back from an embedded field to the record that holds it: a field at offset 0x10 found at
   0x1010 gives a record at 0x1000. Nothing is checked, so a list head or a null address passed
   here gives a meaningless pointer, not null. */
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define UNREFERENCED_PARAMETER(P) ((void)(P))

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
/* The regions must not overlap, as with memcpy; RtlMoveMemory is the one for overlapping moves. */
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
/* Nonzero means equal, the reverse of memcmp. RtlCompareMemory differs again: it returns the
   number of matching bytes. */
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))

/* ASSERT as the kernel's checked build has it: a failed assertion calls
 * RtlAssert with the expression, the file and the line. Here RtlAssert is a
 * verifier report (rule "driver-assertion"), so every build and test checks
 * a driver's assertions. */
#ifdef __cplusplus
extern "C"
#endif
    VOID NTAPI
    RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message);
#ifndef ASSERT
/* The expression is evaluated once in every build, so a side effect in it is kept. The comma
   before FALSE gives both arms of the conditional an integer value, because RtlAssert returns
   nothing. If RtlAssert returns, execution goes on with the next statement. */
#define ASSERT(exp) ((VOID)((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE))
#endif

/* ------------------------------------------------------------------------
 * Status codes.
 * ------------------------------------------------------------------------ */

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
/* The same value as STATUS_SUCCESS: a wait on one object that was satisfied. */
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
/* Positive, so NT_SUCCESS accepts it; a caller that waits with a timeout has to compare with
   STATUS_TIMEOUT itself. */
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
/* Also passes NT_SUCCESS, though the request is not finished. A dispatch routine that returns it
   must have called IoMarkIrpPending on the packet, and a caller that needs the result must wait
   for completion. */
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
/* A warning, negative as a LONG, so NT_SUCCESS rejects it even though part of the data may have
   been returned. */
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_DEVICE_POWERED_OFF ((NTSTATUS)0x8000000FL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
/* Returned by a completion routine to halt completion at its level. The packet then belongs to
   that driver again, which must complete it later or, if it allocated the packet, free or reuse
   it. */
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)

/* ------------------------------------------------------------------------
 * Interrupt request levels, processor modes, priority increments.
 * ------------------------------------------------------------------------ */

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
/* At this level or above a thread must not block or touch pageable memory. Holding a spin lock
   puts the caller here. */
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

/* Passed as WaitMode and kept in Irp->RequestorMode, where UserMode marks a request whose pointers
   came from user mode and need validation. */
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

/* Priority boosts for a thread that is waiting: the value goes to IoCompleteRequest as
   PriorityBoost or to KeSetEvent as Increment. Zero gives no boost. */
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define IO_USB_INCREMENT 1

/* ------------------------------------------------------------------------
 * Dispatcher objects: events and mutexes. Their state belongs to the kernel;
 * drivers only embed them and pass their addresses.
 * ------------------------------------------------------------------------ */

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest
} KWAIT_REASON;

/* Comes first in both KEVENT and KMUTANT, so the address of either object is also the address of
   its header. That is what lets KeWaitForSingleObject take a plain PVOID for both. */
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    /* A list head holds its own address when empty, so an initialized event or mutex must not be
       copied or moved; it has to stay where it was initialized. */
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

/* KMUTEX and KMUTANT name the same structure. Ownership is by thread, so the thread that acquired
   the mutex is the one that must release it. */
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PVOID OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

/* ------------------------------------------------------------------------
 * Pool.
 * ------------------------------------------------------------------------ */

typedef enum _POOL_TYPE {
    /* The low bit tells paged from nonpaged and 4 asks for cache alignment: 5 is 4 | 1, paged and
       aligned, while 512 has the low bit clear and is nonpaged. Memory touched at DISPATCH_LEVEL
       must come from a nonpaged type. */
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512
} POOL_TYPE;

/* ------------------------------------------------------------------------
 * Forward declarations of the I/O records.
 * ------------------------------------------------------------------------ */

struct _IRP;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IO_STACK_LOCATION;
/* This type, _CM_RESOURCE_LIST, _IO_SECURITY_CONTEXT and _VPB stay incomplete in this header, so
   drivers can hold and pass pointers to them but cannot read their fields. */
struct _DEVOBJ_EXTENSION;
struct _CM_RESOURCE_LIST;
struct _IO_SECURITY_CONTEXT;
struct _VPB;

typedef struct _IRP IRP, *PIRP;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

/* The union makes the status slot as wide as a pointer, so storing Status on a 64-bit host need
   not change the upper half. Information depends on the request: a byte count for transfers, or a
   pointer such as a DEVICE_RELATIONS for some Plug and Play queries. */
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

/* ------------------------------------------------------------------------
 * Memory descriptor lists. In this kernel every buffer is resident and
 * mapped, so a described buffer's system address is its own address.
 * ------------------------------------------------------------------------ */

#define PAGE_SIZE 0x1000
/* Must stay the base-2 logarithm of PAGE_SIZE: 1 << 12 is 0x1000. */
#define PAGE_SHIFT 12

typedef ULONG_PTR PFN_NUMBER, *PPFN_NUMBER;

/* Describes one virtually contiguous buffer as a page-aligned StartVa plus a ByteOffset below
   PAGE_SIZE. A buffer at 0x12345678 has StartVa 0x12345000 and ByteOffset 0x678; with a ByteCount
   of 0x1000 it spans two pages. Next chains further descriptors of the same request. */
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

/* MdlFlags bits that record how the descriptor was prepared, and so how it must be undone: pages
   locked by MmProbeAndLockPages need MmUnlockPages before IoFreeMdl, while a descriptor built by
   MmBuildMdlForNonPagedPool was never locked. */
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020

/* Named from the device's side of the memory: IoWriteAccess is for a buffer that will be written
   to, as in a device read, and IoReadAccess for one that is just read, as in a device write. */
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

typedef enum _MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;

/* The cast comes before the subtraction and the complement, so the mask is pointer-wide and keeps
   the upper address bits. 0x12345678 gives 0x12345000 here and 0x678 from BYTE_OFFSET. */
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & ((ULONG_PTR)PAGE_SIZE - 1)))

/* Rejoins the two parts of the split address. It is the base from which a driver computes the
   VirtualAddress argument of IoBuildPartialMdl; to access the data, use
   MmGetSystemAddressForMdlSafe. */
static inline PVOID MmGetMdlVirtualAddress(PMDL Mdl)
{
    return (PVOID)((PCHAR)Mdl->StartVa + Mdl->ByteOffset);
}
/* Counts this descriptor alone; for a chain the caller has to walk Next and add up the counts. */
static inline ULONG MmGetMdlByteCount(PMDL Mdl)
{
    return Mdl->ByteCount;
}
static inline ULONG MmGetMdlByteOffset(PMDL Mdl)
{
    return Mdl->ByteOffset;
}

/* ------------------------------------------------------------------------
 * Power.
 * ------------------------------------------------------------------------ */

typedef enum _SYSTEM_POWER_STATE {
    /* Values are one above the ACPI S-number: working (S0) is 1, PowerSystemSleeping3 (S3) is 4,
       hibernate (S4) is 5 and shutdown (S5) is 6. Larger means deeper, which is what allows range
       comparisons. */
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;
/* Sizes the DeviceState array in DEVICE_CAPABILITIES and must equal PowerSystemMaximum. */
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE {
    /* D0 is 1 and D3 is 4, so a larger value means less power and a test such as state >
       PowerDeviceD0 means "not fully on". Zero is "unspecified", not D0. */
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

/* Nothing in the union tells which member is valid; the POWER_STATE_TYPE passed beside it, or the
   minor function, decides. The value 4 is PowerSystemSleeping3 as a system state but PowerDeviceD3
   as a device state. */
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION;

/* Counters of how often the device has entered each state. A driver compares two snapshots: an
   unchanged SequenceD3 means the device did not go through D3 in between. */
typedef struct _POWER_SEQUENCE {
    ULONG SequenceD1;
    ULONG SequenceD2;
    ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

/* The one-bit fields and the 14 reserved bits fill exactly one ULONG (18 + 14 = 32), so a new flag
   must be taken from Reserved to keep the layout. The sender of the query fills Size and Version
   first, and drivers then adjust the fields they know about. */
typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    /* Indexed by SYSTEM_POWER_STATE: DeviceState[PowerSystemSleeping3] is element 4, the
       highest-powered device state allowed while the system is in S3. Valid indexes are 0 to 6, so
       PowerSystemMaximum lies past the end. */
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    /* The deepest system state from which the device can wake the machine, with DeviceWake as its
       device counterpart; the unspecified value 0 means no wake support. */
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    /* Latencies back to D0 in units of 100 microseconds, so 10 means 1 ms. */
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

/* ------------------------------------------------------------------------
 * Plug and Play.
 * ------------------------------------------------------------------------ */

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE;

/* Variable length: Objects continues past its declared element up to Count. With 8-byte pointers
   one object takes 16 bytes and three take 32. Size an empty list from FIELD_OFFSET, since Count -
   1 wraps when Count is 0. The bus driver allocates it from pool and references each object; the
   receiver frees it and drops the references. */
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    /* Hardware and compatible IDs are lists of zero-terminated strings closed by an extra zero.
       Device and instance IDs are single strings. Each answer is returned in pool memory through
       IoStatus.Information. */
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

/* ------------------------------------------------------------------------
 * Routine types.
 * ------------------------------------------------------------------------ */

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
/* Each routine has a function type and a pointer type. The function type lets a driver declare its
   routine in one line, as in "DRIVER_INITIALIZE DriverEntry;", and have the compiler check the
   later definition against it. */
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
/* PhysicalDeviceObject is the bus driver's device at the bottom of the stack. The routine creates
   its own device, attaches it above, and must delete it again if it returns a failure. */
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
/* The return value must agree with what happened to the packet: the final status if it was
   completed here, STATUS_PENDING if it was marked pending and kept, or whatever IoCallDriver
   returned if it was passed down. */
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
/* Entered with the cancel spin lock held. It must release the lock with
   IoReleaseCancelSpinLock(Irp->CancelIrql) and then complete the packet with STATUS_CANCELLED. */
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
/* Runs as the packet travels back up, possibly at DISPATCH_LEVEL. A routine that lets completion
   continue must call IoMarkIrpPending when Irp->PendingReturned is set, or the pending state is
   lost for the drivers above. */
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

/* ------------------------------------------------------------------------
 * Driver, device and file objects.
 * ------------------------------------------------------------------------ */

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
/* The highest code, not a count: MajorFunction needs one element more, 0x1b + 1 = 28. */
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_EJECT 0x11
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

/* Power minor codes reuse numbers of the Plug and Play ones: 0x02 is IRP_MN_SET_POWER under
   IRP_MJ_POWER but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP. Code must check the major function
   before it switches on the minor one. */
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define DO_VERIFY_VOLUME 0x00000002
/* Chooses how read and write buffers arrive: in AssociatedIrp.SystemBuffer with this flag, through
   MdlAddress with DO_DIRECT_IO, or as the raw UserBuffer with neither. An upper driver copies the
   choice from the device below so that both read the packet alike. Device controls follow their
   METHOD_ value instead. */
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
/* Set on a new device by IoCreateDevice. An AddDevice routine clears it as its last step, after
   attaching and setting the other flags, because the device accepts no attachments or opens until
   then. */
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
/* Asks for power requests at PASSIVE_LEVEL. It must not be combined with DO_POWER_INRUSH, whose
   power handling has to work at DISPATCH_LEVEL. */
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_UNKNOWN 0x00000022

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

/* Occupies the low two bits of a control code. Buffered uses SystemBuffer for both input and
   output; the direct methods put input there and describe the output buffer by MdlAddress; neither
   passes the raw Type3InputBuffer and UserBuffer. */
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

/* Packs device type (bits 16 up), access (14-15), function (2-13) and method (0-1). Type 0x22,
   function 0x800, METHOD_BUFFERED and FILE_ANY_ACCESS give 0x222000. Fields are not masked, so a
   function above 0xFFF would spill into the access bits. */
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode)&3))
/* Masks before shifting: 0x222000 gives 0x220000 and then 0x22. */
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)((ctrlCode)&0xffff0000)) >> 16)

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    /* Set by DriverEntry through DriverObject->DriverExtension; it is not part of the
       MajorFunction table. */
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject; /* the driver's device objects, linked by NextDevice */
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    /* Indexed by the MajorFunction code of the stack location, so its size follows
       IRP_MJ_MAXIMUM_FUNCTION. DriverEntry fills in the entries the driver handles. */
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    /* Links devices of the same driver. AttachedDevice is a different chain: it points to the
       device directly above in the stack and is null at the top. No field here points downward, so
       a driver must save the lower device that IoAttachDeviceToDeviceStack returns. */
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    struct _VPB* Vpb;
    /* The driver's own per-device storage, of the DeviceExtensionSize given to IoCreateDevice. It
       lives as long as the device, so nothing may use it after the device is gone. */
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    /* Stack locations a packet needs when sent to this device, one for each driver from here down.
       Attaching makes it the lower device's value plus one, and senders pass it to IoAllocateIrp. */
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
    PVOID Reserved;
};

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    struct _VPB* Vpb;
    /* FsContext and FsContext2 are left to the driver that handles the create request, which can
       keep per-open state there. */
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    PFILE_OBJECT RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
};

/* ------------------------------------------------------------------------
 * I/O request packets and their stack locations.
 * ------------------------------------------------------------------------ */

#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
/* These three bits match the InvokeOnCancel, InvokeOnSuccess and InvokeOnError arguments of
   IoSetCompletionRoutine and decide whether the routine in the same stack location is called. */
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

/* The WDK aligns some parameters to pointer size; nothing here depends on it. */
#define POINTER_ALIGNMENT

/* One driver's share of a request. The packet carries an array of these, and MajorFunction with
   MinorFunction tells which member of Parameters is valid. The completion routine and context in a
   location were put there by the driver above, which sets them in its "next" location. */
struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            struct _IO_SECURITY_CONTEXT* SecurityContext;
            ULONG Options;
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        /* InputBufferLength and OutputBufferLength come from the caller and must be checked before
           the buffers are used. Type3InputBuffer has meaning just for METHOD_NEITHER codes. */
        struct {
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            ULONG POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        /* Type selects the valid member of State; ShutdownType tells why the system is changing
           state, which lets a driver tell hibernation from a plain shutdown. */
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        /* The first list is in bus-relative terms, the second in the terms the processor uses for
           the same resources. Either may be null for a device without hardware resources. */
        struct {
            struct _CM_RESOURCE_LIST* AllocatedResources;
            struct _CM_RESOURCE_LIST* AllocatedResourcesTranslated;
        } StartDevice;
        /* An untyped view of the same storage for requests with no member of their own, such as
           private internal controls between two drivers. */
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    /* This field and Context must stay last: IoCopyCurrentIrpStackLocationToNext copies just the
       bytes before CompletionRoutine. */
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    /* One slot, three uses. For buffered I/O SystemBuffer holds the input on entry and the output
       on completion, so output written too early destroys input that is still needed. */
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    /* The outcome of the request. The completing driver sets Status and Information before
       IoCompleteRequest; for buffered output Information also decides how many bytes go back to
       the caller. */
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    /* Reflects SL_PENDING_RETURNED of the location just completed, for the completion routine to
       test. */
    BOOLEAN PendingReturned;
    CHAR StackCount;
    /* Moves in step with Tail.Overlay.CurrentStackLocation. A new packet starts at StackCount + 1,
       above the whole array; the value falls by one with each driver entered and 1 is the lowest
       location. */
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    /* The level saved when the cancel lock was taken for a cancel routine, which hands it back to
       IoReleaseCancelSpinLock. */
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine; /* changed only through IoSetCancelRoutine */
    PVOID UserBuffer;
    union {
        struct {
            /* Scratch space for the driver that currently owns the packet; the contents do not
               survive passing it on. CompletionKey overlays the first slot. */
            PVOID DriverContext[4];
            PVOID Thread;
            PCHAR AuxiliaryBuffer;
            /* Free for the owning driver to queue the packet. CONTAINING_RECORD(entry, IRP,
               Tail.Overlay.ListEntry) leads back from the link to the packet. */
            LIST_ENTRY ListEntry;
            struct _IO_STACK_LOCATION* CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
};

#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
/* SystemBuffer is in use. IRP_DEALLOCATE_BUFFER adds that completion must free it, and
   IRP_INPUT_OPERATION that data must first be copied back to the requester. */
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
/* Belongs to Irp->Flags. IRP_ALLOCATED_FIXED_SIZE has the same value but lives in AllocationFlags,
   so the two must not be mixed. */
#define IRP_SYNCHRONOUS_API 0x00000004

/* Irp->AllocationFlags: how the packet was allocated. */
#define IRP_ALLOCATED_FIXED_SIZE 0x04

/* ------------------------------------------------------------------------
 * Stack-location helpers (inline in the platform too).
 * ------------------------------------------------------------------------ */

static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}

/* The stack is used from the high end down, so the next lower driver's location is one element
   before the current one. There is no bounds check: the lowest driver has no next location and
   must not write through this pointer. */
static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

/* Gives the allocator of a packet a location of its own, for which it must have asked one extra in
   IoAllocateIrp. With StackSize 3, CurrentLocation goes from 4 to 3. Counter and pointer have to
   move together. */
static inline VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

/* Cancels out the step down that IoCallDriver makes, so the lower driver gets this same location.
   After it, "next" is the caller's own location: IoSetCompletionRoutine would overwrite the
   routine of the driver above. Use it just before passing a packet on with no completion routine
   and no pending mark. */
static inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

static inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    /* Stops before CompletionRoutine and Context. Copying them would make the routine of the
       driver above run a second time, at the wrong level. */
    memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    /* Control lies inside the copied range, so the pending and invoke bits inherited from this
       driver's location must be cleared. */
    next->Control = 0;
}

/* Writes into the next location, so there must be a driver below. Call it after
   IoCopyCurrentIrpStackLocationToNext, which clears Control and would otherwise disable the
   routine. With all three flags true Control becomes 0xE0; with all false the routine is stored
   but not invoked. */
static inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                          BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

/* Sets the bit in the current location, so it must run while the driver still owns the packet:
   before it is queued or handed to anything that may complete it. The dispatch routine must then
   return STATUS_PENDING. */
static inline VOID IoMarkIrpPending(PIRP Irp)
{
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

/* The exchange settles the race between completion and cancellation. A driver removes its routine
   by passing NULL: if the old routine comes back, the driver may complete the packet; if NULL
   comes back, cancellation has already claimed it and the cancel routine will complete it. */
static inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

/* ------------------------------------------------------------------------
 * Interlocked operations: atomic, full barrier, returning the new value
 * (Increment, Decrement) or the old one (Exchange, CompareExchange, Add).
 * ------------------------------------------------------------------------ */

static inline LONG InterlockedIncrement(LONG volatile* Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
/* A result of 0 tells exactly one caller that it dropped the last count, which makes it the place
   to free or signal. Rereading the variable instead would lose that guarantee. */
static inline LONG InterlockedDecrement(LONG volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
/* Stores Exchange only if the target equals Comparand, and the caller detects success by comparing
   the result with the comparand. With 5 in the target and comparand 5, 9 is stored and 5 returned;
   with 7 in the target nothing is stored and 7 is returned. */
static inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    /* On a mismatch the builtin writes the value it found into the local Comparand; on a match
       Comparand already equals the old value. Returning it is therefore right in both cases. The
       false argument selects the strong form, which does not fail spuriously. */
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
static inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

/* ------------------------------------------------------------------------
 * Doubly linked lists.
 * ------------------------------------------------------------------------ */

static inline VOID InitializeListHead(PLIST_ENTRY ListHead)
{
    /* Must run before any other list operation: a zeroed head is not an empty list, and
       IsListEmpty would report it as filled. */
    ListHead->Flink = ListHead->Blink = ListHead;
}
static inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
    return (BOOLEAN)(ListHead->Flink == ListHead);
}
/* Returns TRUE when the list is now empty: the neighbours are equal when both are the head. With A
   and B queued, removing A sees the head and B and returns FALSE. The entry keeps its old links,
   so removing it twice corrupts the list unless it was reinitialized with InitializeListHead. */
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY blink = Entry->Blink;
    PLIST_ENTRY flink = Entry->Flink;
    blink->Flink = flink;
    flink->Blink = blink;
    return (BOOLEAN)(flink == blink);
}
/* On an empty list this returns ListHead itself, never null, so test IsListEmpty first. As with
   the other list helpers there is no locking; the caller holds whatever lock guards the list. */
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY entry = ListHead->Flink;
    RemoveEntryList(entry);
    return entry;
}
/* The old tail is read before any link changes, and on an empty list it is the head itself, so no
   special case is needed. Paired with RemoveHeadList it gives first-in, first-out order. */
static inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = blink;
    blink->Flink = Entry;
    ListHead->Blink = Entry;
}
/* Puts the entry in front, so RemoveHeadList returns it next. This suits putting back a request
   that could not be started. */
static inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY flink = ListHead->Flink;
    Entry->Flink = flink;
    Entry->Blink = ListHead;
    flink->Blink = Entry;
    ListHead->Flink = Entry;
}

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * I/O manager.
 * ------------------------------------------------------------------------ */

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject);
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
/* Returns the device that was on top of the stack before, which may not be TargetDevice if others
   were attached. Save it as the target for IoCallDriver and IoDetachDevice; null means the attach
   failed. */
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
/* Takes the lower device saved from the attach, not the caller's own. Detach before
   IoDeleteDevice. */
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

/* On success the buffer of SymbolicLinkName is allocated for the caller, who frees it with
   RtlFreeUnicodeString. The interface stays disabled until IoSetDeviceInterfaceState enables it. */
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

/* Returns null when memory runs out. The caller owns the packet and ends it with IoFreeIrp, so its
   completion routine must return STATUS_MORE_PROCESSING_REQUIRED to keep completion from going on
   with a freed packet. */
PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
VOID NTAPI IoFreeIrp(PIRP Irp);
VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Status);
/* Steps to the next stack location and calls that driver's dispatch routine. The packet may be
   completed and freed before this returns, so do not touch it afterwards unless a completion
   routine holds it back. */
NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
/* The packet is freed by its completion, so the caller must not call IoFreeIrp on it. Event and
   IoStatusBlock must stay valid until then: if IoCallDriver returns STATUS_PENDING, wait on the
   event before leaving the function that holds them. */
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock);
/* Only requests cancellation: TRUE means a cancel routine was called. The packet still has to
   complete, and its memory must remain valid until it does. */
BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
VOID NTAPI IoFreeMdl(PMDL Mdl);
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
/* May return null when no mapping can be made, so callers have to check the result. */
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

/* ------------------------------------------------------------------------
 * Power manager (the Plug and Play and power managers provide these).
 * ------------------------------------------------------------------------ */

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* Called once for each power packet, while the current stack location is still the driver's own,
   hence before IoSkipCurrentIrpStackLocation or completion. */
VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
/* Success is reported as STATUS_PENDING, not STATUS_SUCCESS; the outcome reaches
   CompletionFunction through its IoStatus argument. */
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);

/* ------------------------------------------------------------------------
 * Executive pool.
 * ------------------------------------------------------------------------ */

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID NTAPI ExFreePool(PVOID P);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

/* ------------------------------------------------------------------------
 * Kernel: events, mutexes, spin locks, IRQL, delays.
 * ------------------------------------------------------------------------ */

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
/* Returns the previous state. Wait may be TRUE only when a wait call follows at once. */
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID NTAPI KeClearEvent(PRKEVENT Event);
LONG NTAPI KeResetEvent(PRKEVENT Event);
LONG NTAPI KeReadStateEvent(PRKEVENT Event);
/* A null Timeout waits without limit, zero just tests the object, and a negative value is relative
   in 100-nanosecond units, so -10000 is 1 ms. Blocking is not allowed at DISPATCH_LEVEL. */
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);
VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
/* Raises to DISPATCH_LEVEL and stores the former level in OldIrql, which must go back to
   KeReleaseSpinLock. The lock is not recursive: taking it again on the same thread deadlocks. */
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
/* Leaves the level alone, so the caller must already be at DISPATCH_LEVEL; pair it with
   KeReleaseSpinLockFromDpcLevel. */
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
KIRQL NTAPI KeGetCurrentIrql(void);
VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID NTAPI KeLowerIrql(KIRQL NewIrql);

/* Marks a routine that may run only at PASSIVE_LEVEL or APC_LEVEL; the
 * verifier reports a call at a raised level or under a spin lock. */
VOID NTAPI NtkVerifyPagedCode(const char* Routine);
/* Passes the enclosing function's name, so it belongs inside the routine it guards, as the first
   statement. */
#define PAGED_CODE() NtkVerifyPagedCode(__func__)

/* ------------------------------------------------------------------------
 * Run-time library: counted strings.
 * ------------------------------------------------------------------------ */

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
/* Copies at most the destination's MaximumLength, so a longer source is cut short without an error
   status. */
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

ULONG DbgPrint(const char* Format, ...);
/* Needs doubled parentheses, since the inner pair becomes the argument list: KdPrint(("n=%d\n",
   n)) expands to DbgPrint ("n=%d\n", n). */
#define KdPrint(_x_) DbgPrint _x_

/* A debug message of a component at a level; the user-mode kernel shows a
 * driver's messages when NTK_TRACE names the driver. */
#define DPFLTR_IHVDRIVER_ID 77
/* Lower numbers are more severe. */
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
/* The attribute makes the compiler check the arguments from the fourth on against the format in
   the third, as for printf. */
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, const char* Format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* NTKERNEL_WDM_H */
