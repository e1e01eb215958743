// What the parts of the kernel share among themselves and nobody else sees.
#pragma once

#include <ntkernel/harness.h>
#include <ntkernel/wdm.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ntk::detail {

// --- Per-thread state -------------------------------------------------------

// The current IRQL of the calling thread (threads start at PASSIVE_LEVEL).
// Read on every kernel call, so inline.
extern constinit thread_local KIRQL t_currentIrql;
inline KIRQL CurrentIrql()
{
    return t_currentIrql;
}
inline void SetCurrentIrql(KIRQL irql)
{
    t_currentIrql = irql;
}

// The spin locks the calling thread holds, oldest first (for reports), and
// whether it holds any.
std::vector<PKSPIN_LOCK> HeldSpinLocks();
bool HoldsSpinLock();

// True while the calling thread holds the cancel spin lock.
bool HoldsCancelSpinLock();

// A unique identity of the calling thread, usable as a pointer value.
void* ThreadIdentity();

// --- Drivers ----------------------------------------------------------------

struct DriverRecord;
// The record of a loaded driver object, or null.
DriverRecord* FindDriver(PDRIVER_OBJECT driver);
bool IsUnderTest(PDRIVER_OBJECT driver);
// The driver the calling thread runs for, and whether a library scope is open.
extern constinit thread_local PDRIVER_OBJECT t_contextDriver;
inline PDRIVER_OBJECT ContextDriver()
{
    return t_contextDriver;
}
bool InLibraryScope();

// Runs the enclosed code for a driver (or for nobody with null). Scopes nest
// strictly, so each remembers only the driver it hides. The kernel's own
// form of DriverScope, inline because every request and completion opens
// one; DriverScope is for code outside the kernel.
class ContextScope {
public:
    explicit ContextScope(PDRIVER_OBJECT driver) : outer_(t_contextDriver) { t_contextDriver = driver; }
    ~ContextScope() { t_contextDriver = outer_; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    PDRIVER_OBJECT outer_;
};

// --- Verifier helpers -------------------------------------------------------

std::string Hex(const void* address);
std::string Hex(std::uint64_t value);
std::string DescribeStatus(NTSTATUS status);
// Where an address lives: a pool block (tag, offset), a device extension, or
// nowhere known.
std::string DescribeAddress(const void* address);

// Checks for routines that must run at PASSIVE_LEVEL (or APC_LEVEL) and for
// routines callable up to DISPATCH_LEVEL.
void VerifyPassive(const char* routine);
void ReportIrqlAboveDispatch(const char* routine);
inline void VerifyAtMostDispatch(const char* routine)
{
    if (__builtin_expect(CurrentIrql() > DISPATCH_LEVEL, 0)) ReportIrqlAboveDispatch(routine);
}

// --- Allocation bookkeeping -------------------------------------------------

// Counts an allocation of a driver under test and tells whether fault
// injection fails it. Allocations of others are not counted.
bool ShouldFailAllocation(AllocationKind kind);

// Pool allocation with explicit rules: the "Wdm " rule is applied unless
// libraryTag. Attributed to the context driver.
void* AllocatePool(POOL_TYPE type, SIZE_T size, ULONG tag, bool libraryTag, const char* routine);
void FreePool(void* block, const char* routine);

// Memory being released (a pool block, a device object): locks inside it are
// forgotten by the lock-order graph.
void ForgetLocksInRange(const void* begin, std::size_t size);

// Device extensions, for DescribeAddress.
bool DescribeDeviceAddress(const void* address, std::string* description);
bool DescribePoolAddress(const void* address, std::string* description);
bool PoolTagOf(const void* block, ULONG* tag);

// Pool, IRPs, MDLs and devices still held by a driver at unload are
// reported and released.
void ReleaseDriverPool(PDRIVER_OBJECT driver);
void ReleaseDriverIrps(PDRIVER_OBJECT driver);
void ReleaseDriverMdls(PDRIVER_OBJECT driver);
// Device objects a driver left at unload are taken away without further reports.
void ReleaseDriverDevices(PDRIVER_OBJECT driver);

// Statistics kept by the IRP and MDL parts.
void IrpStats(std::uint64_t* allocated, std::size_t* outstanding);
void MdlStats(std::uint64_t* allocated, std::size_t* outstanding);

// Device interface instances of a physical device object are disabled when
// it is deleted.
void DisableInterfacesOf(PDEVICE_OBJECT physicalDeviceObject);

// The instance path recorded for a device object.
std::u16string InstancePathOf(PDEVICE_OBJECT device);

// True while the device object's memory is valid (deleted or not).
bool DeviceMemoryValid(PDEVICE_OBJECT device);

}  // namespace ntk::detail
