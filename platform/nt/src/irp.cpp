// I/O request packets: allocation, sending down a device stack, completion
// back up through the completion routines, the requests the I/O manager
// builds and finishes itself, and the verifier's checks on all of them.
//
// Each IRP has a kernel record kept apart from the packet, so that the
// kernel can tell a live IRP from a freed one without touching its memory,
// and can check the pending protocol after the packet may already be gone.
#include "brief_lock.h"
#include "address_table.h"
#include "internal.h"
#include "irp_internal.h"
#include "recycler.h"
#include "trace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace ntk::detail {
namespace {

BriefLock g_irpMutex;  // guards the three below
AddressTable<IrpRecord*> g_irps;  // live IRPs; each entry holds a reference
IrpRecord* g_freeRecords = nullptr;  // records ready for reuse
std::uint64_t g_irpsAllocated = 0;

// The completions running on this thread, innermost first: a chain of the
// CompletingScopes on its stack.
struct CompletingScope;
constinit thread_local CompletingScope* t_completing = nullptr;

// The stack locations follow the packet directly, as IoAllocateIrp lays
// them out on Windows. A driver that writes the "next" location of an IRP
// with none left writes over the end of the packet, as it would there:
// copying its own location over it reaches Tail.Overlay's list entry and
// driver context, and setting a completion routine there reaches
// CurrentStackLocation itself. IoCallDriver then reports it, puts
// CurrentStackLocation back from CurrentLocation, and completes the request
// from the caller's own location.
PIO_STACK_LOCATION StackBase(PIRP irp)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

std::size_t BlockSize(CCHAR stackSize)
{
    return sizeof(IRP) + static_cast<std::size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
}

// What IoInitializeIrp sets; the allocation flags are the allocator's.
void InitializePacket(PIRP irp, CCHAR stackSize)
{
    std::memset(irp, 0, BlockSize(stackSize));
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(BlockSize(stackSize));
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = StackBase(irp) + stackSize;
    irp->Tail.Overlay.Thread = ThreadIdentity();
    irp->RequestorMode = KernelMode;
}

struct CompletingScope {
    explicit CompletingScope(PIRP irp) : irp(irp), outer(t_completing) { t_completing = this; }
    ~CompletingScope() { t_completing = outer; }
    CompletingScope(const CompletingScope&) = delete;
    CompletingScope& operator=(const CompletingScope&) = delete;

    PIRP irp;
    CompletingScope* outer;
};

bool CompletingOnThisThread(PIRP irp)
{
    for (const CompletingScope* scope = t_completing; scope; scope = scope->outer)
        if (scope->irp == irp) return true;
    return false;
}

// A completion routine that signals another thread and returns
// STATUS_MORE_PROCESSING_REQUIRED hands its IRP back the moment it signals,
// but the record says so only once the routine has returned. A second
// completion or a free from the signalled thread in between is legitimate:
// give the completing thread a moment (at most 2 s) to finish before
// judging. The wait is rare and short, so it looks again now and then
// rather than being woken. Called and returns with the record's lock held.
// It stays on real time, not the chain's clock: the thread polls (busy in
// the clock's eyes) while another one finishes a routine, which needs no
// time of the clock to pass.
[[gnu::noinline]] void AwaitHandBackSlowly(PIRP irp, IrpRecord& record, std::unique_lock<BriefLock>& lock)
{
    auto handedBack = [&] { return record.state != IrpRecord::State::Completing || CompletingOnThisThread(irp); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (unsigned look = 0; !handedBack() && std::chrono::steady_clock::now() < deadline; ++look) {
        lock.unlock();
        if (look < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        lock.lock();
    }
}

inline void AwaitHandBack(PIRP irp, IrpRecord& record, std::unique_lock<BriefLock>& lock)
{
    if (record.state != IrpRecord::State::Completing || CompletingOnThisThread(irp)) return;
    AwaitHandBackSlowly(irp, record, lock);
}

std::string DriverText(PDRIVER_OBJECT driver)
{
    if (!driver) return "the platform";
    return "driver " +
           Narrow(std::u16string_view(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)));
}

void ReleasePacket(PIRP irp, const IrpRef& record)
{
    IrpRecord* entry = nullptr;
    {
        std::lock_guard lock(g_irpMutex);
        g_irps.Erase(irp, &entry);
    }
    std::size_t blockSize;
    {
        std::lock_guard lock(record->mutex);
        record->freed = true;
        blockSize = record->blockSize;
    }
    GiveBlock(irp, blockSize);
    if (entry) ReleaseIrpRecord(entry);  // the table's reference
}

PDRIVER_OBJECT AllocatorOf(const IrpRef& record)
{
    std::lock_guard lock(record->mutex);
    return record->allocator;
}

bool IsError(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// The end of a request the kernel owns: what the I/O manager does when
// completion has passed the top of the stack.
void FinishKernelRequest(PIRP irp, const IrpRef& record)
{
    if (record->copyBackTo && !IsError(irp->IoStatus.Status)) {
        std::size_t count = std::min<std::size_t>(irp->IoStatus.Information, record->copyBackLength);
        std::memcpy(record->copyBackTo, record->systemBuffer, count);
    }
    if (record->systemBuffer) {
        ContextScope scope(AllocatorOf(record));
        FreePool(record->systemBuffer, "the I/O manager");
        record->systemBuffer = nullptr;
    }
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        FreeMdlQuietly(mdl);
    }
    if (record->onCompleted) record->onCompleted(irp);
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = record->doneEvent ? record->doneEvent : irp->UserEvent;
    {
        std::lock_guard lock(record->mutex);
        record->finishing = true;
        if (record->pins > 0) {
            // A cancellation of the file's I/O still holds the packet: the
            // last one to let go releases it.
            record->releaseWhenUnpinned = true;
            record->pendingEvent = event;
            return;
        }
    }
    // The packet goes before the event is signalled, so that a waiter woken
    // by it finds nothing of the request left.
    ReleasePacket(irp, record);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// --- Completion -------------------------------------------------------------
//
// IoCompleteRequest walks up the stack, location by location, calling the
// completion routines that asked for the outcome (WalkCompletionRoutines).
// What the verifier checks on the way sits in the Verify and Note routines
// next to it: that a completion may start, what each location said about
// pending, and what a completion routine did with the IRP.

// Checks a completion about to start: the status, a forgotten cancel
// routine, and a second completion. Marks the record Completing and gives
// the completion's generation; false when the completion must not go on.
bool VerifyCompletionStart(PIRP irp, IrpRecord& record, unsigned* generation)
{
    if (irp->IoStatus.Status == STATUS_PENDING)
        ReportViolation(rule::IrpCompletedPending,
                        "IoCompleteRequest of IRP " + Hex(irp) + " with status STATUS_PENDING");
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
        ReportViolation(rule::IrpCompletedWithCancelRoutine,
                        "IoCompleteRequest of IRP " + Hex(irp) +
                            " while a cancel routine is still set (IoSetCancelRoutine(Irp, NULL) first)");
    std::unique_lock lock(record.mutex);
    AwaitHandBack(irp, record, lock);
    if (record.state == IrpRecord::State::Completed ||
        (record.state == IrpRecord::State::Completing && !CompletingOnThisThread(irp))) {
        bool concurrent = record.state == IrpRecord::State::Completing;
        lock.unlock();
        ReportViolation(rule::IrpCompletedTwice, "IoCompleteRequest of IRP " + Hex(irp) +
                                                     (concurrent ? " while another thread is completing it"
                                                                 : ", whose completion has already finished"));
        return false;
    }
    record.state = IrpRecord::State::Completing;
    *generation = ++record.generation;
    return true;
}

// Completion reaches a stack location: records whether its driver marked it
// pending and the status it passed with, for IoCallDriver's checks when the
// dispatch routine returns later, and reports a dispatch routine that has
// already returned STATUS_PENDING without the mark. Returns the mark.
bool NotePassedLocation(PIRP irp, IrpRecord& record, const IO_STACK_LOCATION& location)
{
    auto index = static_cast<std::size_t>(irp->CurrentLocation);
    bool marked;
    bool unmarkedPending;
    {
        std::lock_guard lock(record.mutex);
        marked = (location.Control & SL_PENDING_RETURNED) != 0;
        IrpRecord::Location& entry = record.locations[index];
        entry.passed = true;
        entry.markedPending = marked;
        entry.passedWith = irp->IoStatus.Status;
        unmarkedPending = entry.pendingReturned && !marked;
    }
    if (unmarkedPending)
        ReportViolation(rule::IrpPendingNotMarked, "a dispatch routine for device " + Hex(location.DeviceObject) +
                                                       " returned STATUS_PENDING for IRP " + Hex(irp) +
                                                       " without marking it pending (IoMarkIrpPending)");
    return marked;
}

// A dispatch routine that did not return STATUS_PENDING returns the status
// its IRP was completed with (as completion passed its location, after the
// completion routines it set below had run), whoever completed it. The
// packet may be gone by now, so only the record is read; a location that
// completion has not passed yet, or that another send has taken over since,
// tells nothing.
void VerifyReturnedStatus(IrpRecord& record, std::size_t index, unsigned sentAt, NTSTATUS returned,
                          PDRIVER_OBJECT driver, PDEVICE_OBJECT device, PIRP irp, UCHAR major)
{
    NTSTATUS completedWith;
    {
        std::lock_guard lock(record.mutex);
        const IrpRecord::Location& entry = record.locations[index];
        if (!entry.passed || entry.sentAt != sentAt || entry.passedWith == returned) return;
        completedWith = entry.passedWith;
    }
    ReportViolation(rule::DispatchStatusMismatch,
                    "a dispatch routine of " + DriverText(driver) + " for device " + Hex(device) + " returned " +
                        DescribeStatus(returned) + " for IRP " + Hex(irp) + " (major " + std::to_string(major) +
                        "), which was completed with " + DescribeStatus(completedWith) +
                        "; a dispatch routine returns the status it completed the IRP with, or "
                        "STATUS_PENDING after IoMarkIrpPending");
}

// A completion routine has returned `result`. The IRP stays with its owner
// if it returned STATUS_MORE_PROCESSING_REQUIRED; otherwise completion goes
// on, unless the routine freed, completed or re-sent the IRP, which is
// reported. True when the walk goes on.
bool VerifyRoutineResult(PIRP irp, IrpRecord& record, unsigned generation, NTSTATUS result, PDRIVER_OBJECT ownerDriver)
{
    bool freed;
    bool restarted;
    {
        std::lock_guard lock(record.mutex);
        freed = record.freed;
        restarted = record.generation != generation;
        if (result == STATUS_MORE_PROCESSING_REQUIRED && !freed && !restarted) record.state = IrpRecord::State::Stopped;
    }
    if (result == STATUS_MORE_PROCESSING_REQUIRED) return false;
    if (restarted) {
        ReportViolation(rule::IrpCompletedTwice, "a completion routine of " + DriverText(ownerDriver) +
                                                     " completed or sent IRP " + Hex(irp) +
                                                     " again and did not return STATUS_MORE_PROCESSING_REQUIRED");
        return false;
    }
    if (freed) {
        ReportViolation(rule::IrpFreedInUse, "a completion routine of " + DriverText(ownerDriver) + " freed IRP " +
                                                 Hex(irp) + " and did not return STATUS_MORE_PROCESSING_REQUIRED");
        return false;
    }
    return true;
}

// Whether a location's completion routine is called for this outcome.
bool RoutineWanted(PIO_COMPLETION_ROUTINE routine, UCHAR control, NTSTATUS status, bool cancelled)
{
    return routine &&
           ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
            (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) || (cancelled && (control & SL_INVOKE_ON_CANCEL)));
}

// Walks up from the current stack location, calling each completion
// routine that asked for this outcome with the device of the location above
// (none above the top: the allocator's routine), and carrying the pending
// mark up past locations without one. True when completion passed the top
// location; false when a routine kept the IRP or the walk was cut short.
bool WalkCompletionRoutines(PIRP irp, const IrpRef& record, unsigned generation)
{
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = NotePassedLocation(irp, *record, *location) ? TRUE : FALSE;

        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        UCHAR control = location->Control;
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        location->Control = 0;
        IoSkipCurrentIrpStackLocation(irp);

        const NTSTATUS status = irp->IoStatus.Status;
        const bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0;
        if (!RoutineWanted(routine, control, status, cancelled)) {
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
            continue;
        }

        bool atTop = irp->CurrentLocation > irp->StackCount;
        PDEVICE_OBJECT owner = atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        PDRIVER_OBJECT ownerDriver = owner ? owner->DriverObject : AllocatorOf(record);
        NTSTATUS result;
        {
            ContextScope scope(ownerDriver);
            result = routine(owner, irp, context);
        }
        if (!VerifyRoutineResult(irp, *record, generation, result, ownerDriver)) return false;
    }
    return true;
}

// Completion passed the top location: the I/O manager finishes a request
// of its own; any other IRP should have been kept by its allocator.
void FinishCompletion(PIRP irp, const IrpRef& record)
{
    {
        std::lock_guard lock(record->mutex);
        record->state = IrpRecord::State::Completed;
    }
    if (record->kernelOwned) {
        FinishKernelRequest(irp, record);
        return;
    }
    ReportViolation(rule::IrpCompletedPastOwner,
                    "IRP " + Hex(irp) + " allocated by " + DriverText(AllocatorOf(record)) +
                        " was completed past its top stack location: the allocator's completion "
                        "routine must return STATUS_MORE_PROCESSING_REQUIRED and free it");
}

}  // namespace

void ReleaseIrpRecord(IrpRecord* record)
{
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Nobody can reach it any more: back to its first state, kept for reuse.
    record->state = IrpRecord::State::Idle;
    record->freed = false;
    record->generation = 0;
    record->allocator = nullptr;
    record->kernelOwned = false;
    record->blockSize = 0;
    record->systemBuffer = nullptr;
    record->copyBackTo = nullptr;
    record->copyBackLength = 0;
    record->onCompleted = nullptr;
    record->file = nullptr;
    record->pins = 0;
    record->finishing = false;
    record->releaseWhenUnpinned = false;
    record->pendingEvent = nullptr;
    record->doneEvent = nullptr;
    std::lock_guard lock(g_irpMutex);
    record->nextFree = g_freeRecords;
    g_freeRecords = record;
}

IrpRef FindIrp(PIRP irp)
{
    std::lock_guard lock(g_irpMutex);
    IrpRecord** entry = g_irps.Find(irp);
    if (!entry) return IrpRef();
    (*entry)->references.fetch_add(1, std::memory_order_relaxed);
    return IrpRef(*entry);
}

namespace {

// When none is ready for reuse: a batch of records, the first for the
// caller and the rest ready for reuse. How many IRPs are alive at once
// depends on how far the sender runs ahead of the bus, so the records grow
// in batches rather than one allocation per IRP.
IrpRecord* NewIrpRecords()
{
    constexpr std::size_t Batch = 32;
    auto* records = new IrpRecord[Batch];
    std::lock_guard lock(g_irpMutex);
    for (std::size_t i = 1; i < Batch; ++i) {
        records[i].nextFree = g_freeRecords;
        g_freeRecords = &records[i];
    }
    return &records[0];
}

}  // namespace

PIRP NewIrp(CCHAR stackSize, bool kernelOwned)
{
    auto irp = static_cast<PIRP>(TakeBlock(BlockSize(stackSize)));
    if (!irp) return nullptr;
    InitializePacket(irp, stackSize);
    irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE;
    IrpRecord* record;
    {
        std::lock_guard lock(g_irpMutex);
        record = g_freeRecords;
        if (record) g_freeRecords = record->nextFree;
    }
    if (!record) record = NewIrpRecords();
    record->nextFree = nullptr;
    record->allocator = ContextDriver();
    record->kernelOwned = kernelOwned;
    record->blockSize = BlockSize(stackSize);
    record->locations.Reset(static_cast<std::size_t>(stackSize) + 2);
    record->references.store(1, std::memory_order_relaxed);  // the table's
    std::lock_guard lock(g_irpMutex);
    g_irps.Insert(irp, record);
    ++g_irpsAllocated;
    return irp;
}

void FreeUnsentIrp(PIRP irp)
{
    if (auto record = FindIrp(irp)) {
        if (record->systemBuffer) {
            ContextScope scope(record->allocator);
            FreePool(record->systemBuffer, "the I/O manager");
        }
        while (PMDL mdl = irp->MdlAddress) {
            irp->MdlAddress = mdl->Next;
            FreeMdlQuietly(mdl);
        }
        ReleasePacket(irp, record);
    }
}

void IrpStats(std::uint64_t* allocated, std::size_t* outstanding)
{
    std::lock_guard lock(g_irpMutex);
    *allocated = g_irpsAllocated;
    *outstanding = g_irps.size();
}

void ReleaseDriverIrps(PDRIVER_OBJECT driver)
{
    std::vector<std::pair<PIRP, IrpRef>> left;
    {
        std::lock_guard lock(g_irpMutex);
        g_irps.ForEach([&](const void* irp, IrpRecord* record) {
            if (record->allocator == driver) {
                record->references.fetch_add(1, std::memory_order_relaxed);
                left.emplace_back(static_cast<PIRP>(const_cast<void*>(irp)), IrpRef(record));
            }
        });
    }
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [irp, record] : left) {
        IrpRecord::State state;
        {
            std::lock_guard lock(record->mutex);
            state = record->state;
        }
        bool held = state == IrpRecord::State::Sent || state == IrpRecord::State::Completing;
        ReportViolation(rule::IrpLeak, "IRP " + Hex(irp) + " of " + DriverText(driver) +
                                           (held ? " is still held by a driver below" : " is still allocated") +
                                           " when the driver unloaded");
        // One still held below stays: its holder will complete it, and then
        // it belongs to nobody (the driver object is about to go).
        if (!held) {
            FreeUnsentIrp(irp);
        } else {
            std::lock_guard lock(record->mutex);
            record->allocator = nullptr;
        }
    }
}

}  // namespace ntk::detail

namespace ntk {

using namespace detail;

PIRP BuildRequest(PDEVICE_OBJECT target, UCHAR majorFunction, PKEVENT event, PIO_STATUS_BLOCK ioStatus,
                  std::function<void(PIRP)> onCompleted)
{
    PIRP irp = NewIrp(target->StackSize, true);
    if (!irp) return nullptr;
    IrpRef record = FindIrp(irp);
    record->onCompleted = std::move(onCompleted);
    record->doneEvent = event;
    irp->UserIosb = ioStatus;
    IoGetNextIrpStackLocation(irp)->MajorFunction = majorFunction;
    return irp;
}

void FillSystemBuffer(void* systemBuffer, std::size_t systemLength, const void* input, std::size_t inputLength)
{
    inputLength = std::min(inputLength, systemLength);
    if (inputLength) std::memcpy(systemBuffer, input, inputLength);
    std::memset(static_cast<std::uint8_t*>(systemBuffer) + inputLength, SystemBufferPoison, systemLength - inputLength);
}

std::size_t CancelFileIo(PFILE_OBJECT file, std::size_t* found)
{
    if (found) *found = 0;
    if (!file) return 0;
    std::vector<std::pair<PIRP, IrpRef>> pinned;
    {
        std::lock_guard lock(g_irpMutex);
        g_irps.ForEach([&](const void* irp, IrpRecord* record) {
            std::lock_guard recordLock(record->mutex);
            if (record->kernelOwned && record->file == file && !record->finishing &&
                record->state != IrpRecord::State::Idle) {
                ++record->pins;
                record->references.fetch_add(1, std::memory_order_relaxed);
                pinned.emplace_back(static_cast<PIRP>(const_cast<void*>(irp)), IrpRef(record));
            }
        });
    }
    if (found) *found = pinned.size();
    std::size_t accepted = 0;
    for (auto& [irp, record] : pinned) {
        if (IoCancelIrp(irp)) ++accepted;
        PKEVENT event = nullptr;
        bool release = false;
        {
            std::lock_guard lock(record->mutex);
            release = --record->pins == 0 && record->releaseWhenUnpinned;
            event = record->pendingEvent;
        }
        if (release) {
            ReleasePacket(irp, record);
            if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
    }
    return accepted;
}

}  // namespace ntk

using namespace ntk;
using namespace ntk::detail;

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN)
{
    VerifyAtMostDispatch("IoAllocateIrp");
    if (StackSize < 0) return nullptr;
    if (ShouldFailAllocation(AllocationKind::Irp)) return nullptr;
    return NewIrp(StackSize, false);
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    VerifyAtMostDispatch("IoFreeIrp");
    IrpRef record = FindIrp(Irp);
    if (!record) {
        ReportViolation(rule::IrpUnknown,
                        "IoFreeIrp of " + Hex(Irp) + ", which is not an allocated IRP (freed already?)");
        return;
    }
    std::string problem;
    {
        std::unique_lock lock(record->mutex);
        AwaitHandBack(Irp, *record, lock);
        if (record->kernelOwned)
            problem = "it belongs to the I/O manager, which frees it when it completes";
        else if (record->state == IrpRecord::State::Sent)
            problem = "it has been sent with IoCallDriver and not completed yet";
        else if (record->state == IrpRecord::State::Completing && !CompletingOnThisThread(Irp))
            problem = "its completion is running on another thread";
    }
    if (!problem.empty()) {
        // Left allocated: whoever holds it will still use it.
        ReportViolation(rule::IrpFreedInUse, "IoFreeIrp of " + Hex(Irp) + " while " + problem);
        return;
    }
    ReleasePacket(Irp, record);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    IrpRef record = FindIrp(Irp);
    if (!record) {
        ReportViolation(rule::IrpUnknown, "IoReuseIrp of " + Hex(Irp) + ", which is not an allocated IRP");
        return;
    }
    {
        std::lock_guard lock(record->mutex);
        if (record->state == IrpRecord::State::Sent || record->state == IrpRecord::State::Completing) {
            ReportViolation(rule::IrpFreedInUse, "IoReuseIrp of " + Hex(Irp) + " while it is in use");
            return;
        }
        record->state = IrpRecord::State::Idle;
        record->locations.Reset(static_cast<std::size_t>(Irp->StackCount) + 2);
    }
    CCHAR stackSize = Irp->StackCount;
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitializePacket(Irp, stackSize);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Status;
}

NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    VerifyAtMostDispatch("IoCallDriver");
    IrpRef record = FindIrp(Irp);
    if (!record) {
        ReportViolation(rule::IrpUnknown,
                        "IoCallDriver with " + Hex(Irp) + ", which is not an allocated IRP (freed already?)");
        return STATUS_INVALID_PARAMETER;
    }
    if (!DeviceMemoryValid(DeviceObject)) {
        ReportViolation(rule::DeviceUnknown, "IoCallDriver to " + Hex(DeviceObject) + ", which is no device object");
        return STATUS_INVALID_PARAMETER;
    }
    if (Irp->CurrentLocation <= 1) {
        ReportViolation(rule::IrpStackOverflow, "IoCallDriver of IRP " + Hex(Irp) + " to device " + Hex(DeviceObject) +
                                                    ": no stack location is left for it (StackCount " +
                                                    std::to_string(Irp->StackCount) + ")");
        // The request fails as if the device had failed it, from the
        // caller's own location, so that nothing of it is lost.
        Irp->Tail.Overlay.CurrentStackLocation = StackBase(Irp) + (Irp->CurrentLocation - 1);
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    location->DeviceObject = DeviceObject;
    auto index = static_cast<std::size_t>(Irp->CurrentLocation);
    unsigned sentAt;
    {
        std::lock_guard lock(record->mutex);
        record->state = IrpRecord::State::Sent;
        sentAt = ++record->generation;
        record->locations[index] = IrpRecord::Location{};
        record->locations[index].sentAt = sentAt;
        if (record->kernelOwned && !record->file) record->file = location->FileObject;
    }
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    UCHAR major = location->MajorFunction;
    const bool tracing = Tracing();
    TracedFunction traced{};
    if (tracing) traced = TraceCall(DeviceObject, Irp);
    NTSTATUS status;
    {
        ContextScope scope(driver);
        if (major > IRP_MJ_MAXIMUM_FUNCTION || !driver->MajorFunction[major]) {
            Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            Irp->IoStatus.Information = 0;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            status = driver->MajorFunction[major](DeviceObject, Irp);
        }
    }
    if (tracing) TraceReturn(driver, Irp, traced, status);
    if (status != STATUS_PENDING) {
        VerifyReturnedStatus(*record, index, sentAt, status, driver, DeviceObject, Irp, major);
    } else {
        // The packet may be gone by now; the record tells whether the
        // location was marked pending, now or when completion passes it.
        bool violated = false;
        {
            std::lock_guard lock(record->mutex);
            IrpRecord::Location& entry = record->locations[index];
            if (entry.passed)
                violated = !entry.markedPending;
            else
                entry.pendingReturned = true;
        }
        if (violated)
            ReportViolation(rule::IrpPendingNotMarked, "a dispatch routine of " + DriverText(driver) + " for device " +
                                                           Hex(DeviceObject) + " returned STATUS_PENDING for IRP " +
                                                           Hex(Irp) + " (major " + std::to_string(major) +
                                                           ") without marking it pending (IoMarkIrpPending)");
    }
    return status;
}

VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR)
{
    VerifyAtMostDispatch("IoCompleteRequest");
    IrpRef record = FindIrp(Irp);
    if (!record) {
        ReportViolation(rule::IrpCompletedTwice, "IoCompleteRequest of " + Hex(Irp) +
                                                     ", which is not a live IRP (completed and freed already?)");
        return;
    }
    if (Tracing()) TraceCompletion(Irp);
    unsigned generation;
    if (!VerifyCompletionStart(Irp, *record, &generation)) return;
    CompletingScope completing(Irp);
    if (WalkCompletionRoutines(Irp, record, generation)) FinishCompletion(Irp, record);
}

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    VerifyPassive("IoBuildDeviceIoControlRequest");
    if (ShouldFailAllocation(AllocationKind::Irp)) return nullptr;
    PIRP irp = NewIrp(DeviceObject->StackSize, true);
    if (!irp) return nullptr;
    IrpRef record = FindIrp(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;

    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    } else {
        ULONG systemLength = InputBufferLength;
        if (method == METHOD_BUFFERED) systemLength = std::max(InputBufferLength, OutputBufferLength);
        if (systemLength) {
            void* buffer = AllocatePool(NonPagedPool, systemLength, 0x74636F49 /* "Ioct" */, true,
                                        "IoBuildDeviceIoControlRequest");
            if (!buffer) {
                FreeUnsentIrp(irp);
                return nullptr;
            }
            FillSystemBuffer(buffer, systemLength, InputBuffer, InputBuffer ? InputBufferLength : 0);
            record->systemBuffer = buffer;
            irp->AssociatedIrp.SystemBuffer = buffer;
        }
        if (method == METHOD_BUFFERED) {
            if (OutputBuffer && OutputBufferLength) {
                record->copyBackTo = OutputBuffer;
                record->copyBackLength = OutputBufferLength;
            }
        } else if (OutputBuffer && OutputBufferLength) {
            PMDL mdl = AllocateMdlQuietly(OutputBuffer, OutputBufferLength);
            if (!mdl) {
                FreeUnsentIrp(irp);
                return nullptr;
            }
            irp->MdlAddress = mdl;
        }
        irp->UserBuffer = OutputBuffer;
    }
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    return irp;
}

}  // extern "C"
