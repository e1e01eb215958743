// The user-mode kernel's own services, for the platform code that stands in
// for the rest of Windows (the Plug and Play and power managers, the bus
// driver, the user-mode side of opens) and for tests: loading drivers, the
// device tree and device interfaces as the I/O manager sees them, requests
// that the kernel finishes itself, the verifier, fault injection and pool
// statistics. Drivers never include this header.
#pragma once

#include <ntkernel/wdm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ntk {

// The pool tag "Wdm " (bytes 'W','d','m',' ' in memory).
constexpr ULONG PoolTagWdm = 0x206D6457;

// ---------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

struct DriverOptions {
    // Service name; the driver object is named \Driver\<name> and the entry
    // routine gets the service's registry path.
    std::u16string name = u"driver";
    // A driver under test must tag all its pool "Wdm ", and fault injection
    // counts only its allocations (and those made on its behalf by kernel
    // library routines it calls). Platform drivers such as the bus driver
    // are loaded with false.
    bool underTest = true;
};

// Creates a driver object and calls the entry routine at PASSIVE_LEVEL.
// On failure the driver object is gone again, *driver is null, and pool the
// entry routine left behind is reported.
NTSTATUS LoadDriver(DriverEntryRoutine entry, PDRIVER_OBJECT* driver, const DriverOptions& options = {});

// Calls DriverUnload, reports what the driver still holds (device objects,
// pool by tag and size, IRPs, MDLs), releases it and frees the driver object.
void UnloadDriver(PDRIVER_OBJECT driver);

// Calls the driver's AddDevice routine for a physical device object, as the
// Plug and Play manager does. STATUS_NOT_SUPPORTED without one.
NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject);

// Code that runs on a driver's behalf outside the kernel's own calls into it
// (a power-request completion function, a bus driver's worker thread) runs
// inside a DriverScope, so that what it allocates is counted against it.
class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT outer_;
};

// The driver the calling thread currently runs for, or null.
PDRIVER_OBJECT CurrentDriver();

// Kernel library routines called by a driver (the USBD routines, for one)
// allocate the driver's pool with their own tag; inside this scope the
// "Wdm " rule is not applied, but the allocation still belongs to the
// driver and still counts for fault injection.
class LibraryPoolScope {
public:
    LibraryPoolScope();
    ~LibraryPoolScope();
    LibraryPoolScope(const LibraryPoolScope&) = delete;
    LibraryPoolScope& operator=(const LibraryPoolScope&) = delete;
};

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

// The device object at the top of the stack that holds the given one.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
// The device object at the bottom of that stack (the physical device object).
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);

// Object references on a device object (ObReferenceObject and
// ObDereferenceObject). A device deleted while referenced is reported by the
// verifier, and its memory stays until the last reference is given back.
void ReferenceDevice(PDEVICE_OBJECT device);
void DereferenceDevice(PDEVICE_OBJECT device);

// True while the device object exists and IoDeleteDevice has not been called.
bool DeviceExists(PDEVICE_OBJECT device);

// The instance path of a physical device object (its Plug and Play device
// instance, e.g. USB\VID_xxxx&PID_xxxx\5&1a2b3c&0&1), from which its device
// interfaces' symbolic link names are made. A default unique path is given
// at creation; a bus driver sets its own before the function driver's
// AddDevice registers interfaces.
void SetDeviceInstancePath(PDEVICE_OBJECT physicalDeviceObject, std::u16string_view path);

// ---------------------------------------------------------------------------
// Device interfaces
// ---------------------------------------------------------------------------

// Symbolic link names (\??\...) of the enabled instances of a class, in the
// order they were registered.
std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass);

// Resolves a path that begins with the symbolic link name of an enabled
// interface instance, in its kernel form (\??\...) or a user-mode form
// (\\?\... or \\.\...), compared without regard to case. The link name must
// be followed by the end of the path or a backslash. Returns the device at
// the top of the instance's device stack with a reference taken (give it
// back with DereferenceDevice), and the rest of the path after the link name
// in *remainder (empty, or beginning with a backslash). Null when no enabled
// instance matches.
PDEVICE_OBJECT OpenSymbolicLink(std::u16string_view path, std::u16string* remainder);

// ---------------------------------------------------------------------------
// Requests of the I/O manager
// ---------------------------------------------------------------------------

// An IRP that the kernel owns and finishes, as the I/O manager does with the
// requests it builds for user-mode calls: when completion passes its top
// stack location, the kernel frees the MDLs chained at MdlAddress, calls
// onCompleted (if any) with the IRP, copies IoStatus to *ioStatus (if any),
// frees the IRP and signals *event (if any). The event is the caller's
// alone: as for a request on a synchronous handle, Irp->UserEvent is null.
// The next stack location is ready for the caller to fill (MajorFunction,
// FileObject, Parameters) and IoCallDriver sends it; what IoCallDriver
// returns, unless STATUS_PENDING, is the request's result.
PIRP BuildRequest(PDEVICE_OBJECT target, UCHAR majorFunction, PKEVENT event, PIO_STATUS_BLOCK ioStatus,
                  std::function<void(PIRP)> onCompleted = {});

// A METHOD_BUFFERED system buffer as the I/O manager hands it to a driver:
// the input at its start and, beyond the input, whatever the pool held. The
// kernel fills that part with SystemBufferPoison rather than zeros, so that
// a driver reporting output it never wrote is caught.
inline constexpr std::uint8_t SystemBufferPoison = 0xA5;
void FillSystemBuffer(void* systemBuffer, std::size_t systemLength, const void* input, std::size_t inputLength);

// Cancels the requests in progress that the kernel built (BuildRequest) and
// sent for this file object, as CancelIoEx does for a handle: IoCancelIrp
// on each, from any thread, while each stays safe to cancel even if it
// completes meanwhile (its packet is released after the cancellation, by
// whichever comes last). Returns how many cancellations a driver accepted;
// `found` (if given) receives how many requests were asked to cancel,
// accepted or not.
std::size_t CancelFileIo(PFILE_OBJECT file, std::size_t* found = nullptr);

// A file object for a device, as an open on it creates: FileName is a copy
// of the given name (the part of the path after the device), FsContext and
// FsContext2 are null. It holds a reference on the device until freed.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, std::u16string_view fileName);
void FreeFileObject(PFILE_OBJECT file);

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

// Whether NTK_TRACE names this word (a kind of line that platform code such
// as the USB bus prints itself, e.g. "urb"); read once at start-up.
bool TraceRequested(std::string_view word);
// One line of the trace on standard error, in the kernel's own form:
// "ntk:<thread>:<source> <text>".
void TraceLine(std::string_view source, std::string_view text);

// ---------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------

// The rules the verifier checks, as named in its reports.
namespace rule {
inline constexpr std::string_view PoolLeak = "pool-leak";
inline constexpr std::string_view PoolTag = "pool-tag";
inline constexpr std::string_view PoolDoubleFree = "pool-double-free";
inline constexpr std::string_view IrpCompletedTwice = "irp-completed-twice";
inline constexpr std::string_view IrpCompletedPending = "irp-completed-with-pending";
inline constexpr std::string_view IrpCompletedWithCancelRoutine = "irp-completed-with-cancel-routine";
inline constexpr std::string_view IrpFreedInUse = "irp-freed-in-use";
inline constexpr std::string_view IrpPendingNotMarked = "irp-pending-not-marked";
inline constexpr std::string_view DispatchStatusMismatch = "dispatch-status-mismatch";
inline constexpr std::string_view IrpUnknown = "irp-unknown";
inline constexpr std::string_view IrpStackOverflow = "irp-stack-overflow";
inline constexpr std::string_view IrpCompletedPastOwner = "irp-completed-past-owner";
inline constexpr std::string_view IrpLeak = "irp-leak";
inline constexpr std::string_view MdlLeak = "mdl-leak";
inline constexpr std::string_view MdlDoubleFree = "mdl-double-free";
inline constexpr std::string_view MdlRange = "mdl-range";
inline constexpr std::string_view WaitAtRaisedIrql = "wait-at-raised-irql";
inline constexpr std::string_view PageableAtRaisedIrql = "pageable-at-raised-irql";
inline constexpr std::string_view IrqlTooHigh = "irql-too-high";
inline constexpr std::string_view IrqlMismatch = "irql-mismatch";
inline constexpr std::string_view SpinLockOrder = "spin-lock-order";
inline constexpr std::string_view SpinLockRecursion = "spin-lock-recursion";
inline constexpr std::string_view SpinLockNotHeld = "spin-lock-not-held";
inline constexpr std::string_view CancelLockHeld = "cancel-lock-held";
inline constexpr std::string_view MutexNotOwned = "mutex-not-owned";
inline constexpr std::string_view UnknownObject = "unknown-object";
inline constexpr std::string_view DriverAssertion = "driver-assertion";
inline constexpr std::string_view DeviceDeletedReferenced = "device-deleted-referenced";
inline constexpr std::string_view DeviceDeletedAttached = "device-deleted-attached";
inline constexpr std::string_view DeviceUnknown = "device-unknown";
inline constexpr std::string_view DeviceLeak = "device-leak";
inline constexpr std::string_view DetachNotAttached = "detach-not-attached";
}  // namespace rule

struct Violation {
    std::string rule;  // one of the names above, or a rule of the platform code
    std::string message;  // what happened, with the objects involved
};

// Reports a violation. The Plug and Play and power managers report their own
// rules through it too.
void ReportViolation(std::string_view rule, std::string message);

// What happens to a violation that no capture takes: the handler is called
// (on the thread that broke the rule). Without a handler the kernel prints
// the violation and aborts. The test support library installs a handler
// that fails the running test.
using ViolationHandler = std::function<void(const Violation&)>;
void SetViolationHandler(ViolationHandler handler);

// While alive, takes every violation (from any thread) for inspection
// instead of handing it to the handler: the tests of the verifier itself
// use it. Captures nest; the innermost takes them.
class ViolationCapture {
public:
    ViolationCapture();
    ~ViolationCapture();
    ViolationCapture(const ViolationCapture&) = delete;
    ViolationCapture& operator=(const ViolationCapture&) = delete;

    std::vector<Violation> Violations() const;
    // How many violations of the rule were captured.
    std::size_t Count(std::string_view rule) const;
    bool Saw(std::string_view rule) const { return Count(rule) != 0; }
};

// How many violations were reported since the process started, captured or
// not.
std::size_t ViolationsReported();

// ---------------------------------------------------------------------------
// Fault injection
// ---------------------------------------------------------------------------

enum class AllocationKind { Pool, Irp, Mdl };

// Makes the n-th allocation of the kind (n >= 1, counted from this call) by
// a driver under test fail: ExAllocatePoolWithTag (and the pool behind
// IoCreateDevice and IoRegisterDeviceInterface's link name) returns null or
// fails with STATUS_INSUFFICIENT_RESOURCES; IoAllocateIrp and
// IoBuildDeviceIoControlRequest return null; IoAllocateMdl returns null.
// n = 0 disarms the kind. Each kind is armed and counted on its own.
void FailNthAllocation(AllocationKind kind, unsigned n);
// The same, but the n-th and every later allocation of the kind fail, until
// the kind is armed anew or reset: a system out of that resource.
void FailAllocationsFrom(AllocationKind kind, unsigned n);
// Disarms every kind and restarts the counts.
void ResetFaultInjection();
// Allocations of the kind by drivers under test since the kind was last
// armed or reset; failed ones included. A run with injection disarmed tells
// how many allocations a path makes, so that each can be failed in turn.
unsigned AllocationCount(AllocationKind kind);

// ---------------------------------------------------------------------------
// Pool and object statistics
// ---------------------------------------------------------------------------

struct PoolStats {
    std::uint64_t poolAllocations = 0;  // successful ExAllocatePool* since start
    std::uint64_t poolFrees = 0;
    std::size_t outstandingBlocks = 0;
    std::size_t outstandingBytes = 0;
    std::size_t peakBytes = 0;
    std::uint64_t irpAllocations = 0;  // IRPs allocated since start (any way)
    std::size_t outstandingIrps = 0;
    std::uint64_t mdlAllocations = 0;
    std::size_t outstandingMdls = 0;
};
PoolStats GetPoolStats();

struct PoolBlock {
    const void* address;
    ULONG tag;
    std::size_t size;
    PDRIVER_OBJECT owner;  // null for the platform's own
};
// Outstanding pool blocks of one driver, or of everyone when owner is null.
std::vector<PoolBlock> OutstandingPool(PDRIVER_OBJECT owner = nullptr);

// A tag as text ("Wdm "), with unprintable bytes as '.'.
std::string TagText(ULONG tag);

// Narrow text of a wide string (ASCII; other units as '?'), for messages.
std::string Narrow(std::u16string_view text);

}  // namespace ntk
