// The verifier catches each rule it checks, names it, and says what broke
// it; correct code next to the broken one is not reported.
#include "KernelFixture.h"

#include <gtest/gtest-spi.h>
#include <watchdog/Join.h>

#include <thread>

using namespace nttest;

namespace {

// This status stops completion at the routine, so the IRP stays allocated and whoever allocated it
// has to free it.
NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Frees the IRP inside its own completion. The status returned is then essential, as it keeps
// completion from going on with a packet that is gone.
NTSTATUS NTAPI FreeAndKeep(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI CompleteAgainAndContinue(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // Completion resumes above this routine and runs to its end inside this call, so the outer
    // completion has nothing left to finish when the routine returns.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;  // should have been STATUS_MORE_PROCESSING_REQUIRED
}

// A cancel routine is called with the cancel spin lock held and has to release it with
// IoReleaseCancelSpinLock; the empty body leaves it held. The case that completes an IRP with a
// routine still set uses this only as a pointer that is not null.
VOID NTAPI CancelKeepingTheLock(PDEVICE_OBJECT, PIRP) {}

// A named function of its own, because the case that calls it expects "PagedRoutine" in the
// report.
VOID NTAPI PagedRoutine()
{
    PAGED_CODE();
}

struct RuleCase {
    const char* name;
    std::string_view rule;
    // Takes the base fixture, since VerifierRule needs RuleCase as its parameter type and so can
    // only be declared after it. Fixture() casts back.
    std::function<void(KernelTest*)> breakRule;
    const char* messagePart;  // a part of the message that names the objects
};

// googletest finds this function by the argument's type and prints the case's name where it would
// otherwise dump the bytes of the object.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class VerifierRule : public KernelTest, public ::testing::WithParamInterface<RuleCase> {
public:
    // Public for the cases.
    PDRIVER_OBJECT Driver() const { return driver_; }
    PDEVICE_OBJECT Device(Handler handler = {}, PDEVICE_OBJECT lower = nullptr)
    {
        return CreateDevice(std::move(handler), lower);
    }
    void Delete(PDEVICE_OBJECT device) { DeleteDevice(device); }
};

// The cast is unchecked. It holds because IsReportedByName passes its own `this`, which is a
// VerifierRule; calling a case from another fixture would break it.
VerifierRule* Fixture(KernelTest* test)
{
    return static_cast<VerifierRule*>(test);
}

// A device of the test driver on top of a second one: it passes every
// request down with `routine` as its completion routine.
PDEVICE_OBJECT UpperWithRoutine(KernelTest* test, PIO_COMPLETION_ROUTINE routine)
{
    // Having no handler, the lower device completes each request at once with STATUS_SUCCESS, so
    // `routine` runs before the upper device's IoCallDriver returns.
    PDEVICE_OBJECT lower = Fixture(test)->Device();
    return Fixture(test)->Device(
        [routine](PDEVICE_OBJECT device, PIRP irp) {
            // The completion routine is stored in the next stack location, so this one has to be
            // copied and not skipped as in PassDown. The copy must come first, as it clears the
            // control flags that IoSetCompletionRoutine sets.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(Extension(device)->lower, irp);
        },
        lower);
}

// Sends a fresh IRP of the test driver's own to `device`, with a top
// routine that keeps it; returns the IRP.
PIRP SendOwnIrp(PDRIVER_OBJECT driver, PDEVICE_OBJECT device, NTSTATUS* status, PIO_COMPLETION_ROUTINE top = KeepIrp)
{
    ntk::DriverScope scope(driver);
    // StackSize counts the devices from this one down, so a pair needs two locations. An IRP with
    // fewer runs out on the way, which the stack overflow cases below bring about.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, top, nullptr, TRUE, TRUE, TRUE);
    *status = IoCallDriver(device, irp);
    // With KeepIrp on top the IRP stays allocated after completion, for the caller to free. With
    // FreeAndKeep the pointer is valid only until the device completes the request.
    return irp;
}

// Drops the address of its block and still succeeds, so the driver loads and the block remains
// charged to it until unload. The first case expects this size, 24 bytes, in the message.
NTSTATUS NTAPI LeakyEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    ExAllocatePoolWithTag(NonPagedPool, 24, ntk::PoolTagWdm);
    return STATUS_SUCCESS;
}

// The cases run one at a time in IsReportedByName, under a capture. TearDown still checks
// afterwards that no IRPs or MDLs are outstanding, so a case has to settle those it creates.
const RuleCase g_cases[] = {
    {"PoolLeftAtUnload", ntk::rule::PoolLeak,
     [](KernelTest*) {
         PDRIVER_OBJECT leaky = nullptr;
         ntk::LoadDriver(LeakyEntry, &leaky);
         ntk::UnloadDriver(leaky);
     },
     "'Wdm ' of 24 bytes"},
    {"TagOtherThanWdm", ntk::rule::PoolTag,
     [](KernelTest* test) {
         ntk::DriverScope scope(Fixture(test)->Driver());
         // A tag's lowest byte is its first character, so the number reads backwards: 0x41 is 'A',
         // 0x62 'b', 0x63 'c' and 0x64 'd'.
         ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, 0x64636241 /* "Abcd" */));
     },
     "'Abcd'"},
    {"DoubleFree", ntk::rule::PoolDoubleFree,
     [](KernelTest* test) {
         ntk::DriverScope scope(Fixture(test)->Driver());
         void* block = ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm);
         ExFreePool(block);
         ExFreePool(block);
     },
     "not allocated pool"},
    {"CompletedTwiceAfterItFinished", ntk::rule::IrpCompletedTwice,
     [](KernelTest* test) {
         PDEVICE_OBJECT device = Fixture(test)->Device([](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             IoCompleteRequest(irp, IO_NO_INCREMENT);  // the request is gone by now
             return STATUS_SUCCESS;
         });
         KEVENT done;
         KeInitializeEvent(&done, NotificationEvent, FALSE);
         // A request from BuildRequest belongs to the I/O manager and is gone once completed, so
         // the sender does not free it and must not use the pointer afterwards.
         IoCallDriver(device, ntk::BuildRequest(device, IRP_MJ_READ, &done, nullptr));
     },
     "IoCompleteRequest"},
    {"CompletionRoutineCompletesAgainWithoutStopping", ntk::rule::IrpCompletedTwice,
     [](KernelTest* test) {
         PDEVICE_OBJECT upper = UpperWithRoutine(test, CompleteAgainAndContinue);
         IoCallDriver(upper, ntk::BuildRequest(upper, IRP_MJ_READ, nullptr, nullptr));
     },
     "did not return STATUS_MORE_PROCESSING_REQUIRED"},
    {"CompletedWithStatusPending", ntk::rule::IrpCompletedPending,
     [](KernelTest* test) {
         PDEVICE_OBJECT device = Fixture(test)->Device([](PDEVICE_OBJECT, PIRP irp) {
             // STATUS_PENDING says that completion is still to come, so it cannot be the final
             // status of a request that is being completed.
             Complete(irp, STATUS_PENDING);
             return STATUS_SUCCESS;
         });
         IoCallDriver(device, ntk::BuildRequest(device, IRP_MJ_READ, nullptr, nullptr));
     },
     "STATUS_PENDING"},
    {"FreedWhileALowerDriverHoldsIt", ntk::rule::IrpFreedInUse,
     [](KernelTest* test) {
         PIRP held = nullptr;
         // The handler keeps a reference to the local `held` and outlives this function, until
         // TearDown deletes the device. That holds only while no further request is sent to the
         // device.
         PDEVICE_OBJECT device = Fixture(test)->Device([&](PDEVICE_OBJECT, PIRP irp) {
             // The request is marked pending and STATUS_PENDING returned, as a correct driver
             // does, so that the early free is the only rule broken here.
             IoMarkIrpPending(irp);
             held = irp;
             return STATUS_PENDING;
         });
         NTSTATUS status;
         PIRP irp = SendOwnIrp(Fixture(test)->Driver(), device, &status, FreeAndKeep);
         {
             ntk::DriverScope scope(Fixture(test)->Driver());
             IoFreeIrp(irp);  // too early: the device holds it
         }
         // The packet must still be allocated at this point, so the early free above may only be
         // reported, not carried out.
         Complete(held, STATUS_SUCCESS);  // its routine frees it properly
     },
     "sent with IoCallDriver"},
    {"FreedInARoutineThatLetsCompletionGoOn", ntk::rule::IrpFreedInUse,
     [](KernelTest* test) {
         PDEVICE_OBJECT upper = UpperWithRoutine(test, [](PDEVICE_OBJECT, PIRP freed, PVOID) -> NTSTATUS {
             IoFreeIrp(freed);
             // Success lets completion go on to the sender's top routine, KeepIrp, with the IRP
             // that was just freed.
             return STATUS_SUCCESS;
         });
         NTSTATUS status;
         // The returned pointer is ignored because the upper device's routine has already freed
         // the IRP; freeing it here would be a second free.
         SendOwnIrp(Fixture(test)->Driver(), upper, &status);
     },
     "freed IRP"},
    {"RequestOfTheIoManagerFreedByADriver", ntk::rule::IrpFreedInUse,
     [](KernelTest* test) {
         PDEVICE_OBJECT device = Fixture(test)->Device([](PDEVICE_OBJECT, PIRP irp) {
             IoFreeIrp(irp);
             // The request still has to be completed after the reported free, or it would stay
             // outstanding and fail the check in TearDown.
             Complete(irp, STATUS_SUCCESS);
             return STATUS_SUCCESS;
         });
         IoCallDriver(device, ntk::BuildRequest(device, IRP_MJ_READ, nullptr, nullptr));
     },
     "belongs to the I/O manager"},
    {"PendingReturnedUnmarkedCompletedLater", ntk::rule::IrpPendingNotMarked,
     [](KernelTest* test) {
         PIRP held = nullptr;
         PDEVICE_OBJECT device = Fixture(test)->Device([&](PDEVICE_OBJECT, PIRP irp) {
             // Without IoMarkIrpPending before it, returning STATUS_PENDING breaks the rule: the
             // mark and the status have to go together.
             held = irp;
             return STATUS_PENDING;
         });
         IoCallDriver(device, ntk::BuildRequest(device, IRP_MJ_READ, nullptr, nullptr));
         Complete(held, STATUS_SUCCESS);
     },
     "without marking it pending"},
    {"PendingReturnedUnmarkedCompletedAlready", ntk::rule::IrpPendingNotMarked,
     [](KernelTest* test) {
         PDEVICE_OBJECT device = Fixture(test)->Device([](PDEVICE_OBJECT, PIRP irp) {
             // The IRP may be finished and gone when the handler returns, so here the missing mark
             // has to be noticed without relying on the packet. In the case before, the IRP was
             // still held at that point.
             waits::RunOnOtherThread("a completion on another thread", [irp] { Complete(irp, STATUS_SUCCESS); });
             return STATUS_PENDING;
         });
         IoCallDriver(device, ntk::BuildRequest(device, IRP_MJ_READ, nullptr, nullptr));
     },
     "without marking it pending"},
    {"CompletedWithCancelRoutineSet", ntk::rule::IrpCompletedWithCancelRoutine,
     [](KernelTest* test) {
         PDEVICE_OBJECT device = Fixture(test)->Device([](PDEVICE_OBJECT, PIRP irp) {
             // A driver has to take its cancel routine back, by setting it to null, before it
             // completes the IRP; otherwise a late cancel could call the routine for a finished
             // request.
             IoSetCancelRoutine(irp, CancelKeepingTheLock);
             Complete(irp, STATUS_SUCCESS);
             return STATUS_SUCCESS;
         });
         IoCallDriver(device, ntk::BuildRequest(device, IRP_MJ_READ, nullptr, nullptr));
     },
     "cancel routine"},
    {"CancelRoutineKeepsTheCancelLock", ntk::rule::CancelLockHeld,
     [](KernelTest* test) {
         PIRP held = nullptr;
         PDEVICE_OBJECT device = Fixture(test)->Device([&](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             IoSetCancelRoutine(irp, CancelKeepingTheLock);
             held = irp;
             return STATUS_PENDING;
         });
         IoCallDriver(device, ntk::BuildRequest(device, IRP_MJ_READ, nullptr, nullptr));
         // IoCancelIrp takes the cancel spin lock, clears the IRP's cancel routine and calls it on
         // this thread. The completion below therefore finds no cancel routine set and does not
         // break that other rule.
         IoCancelIrp(held);
         Complete(held, STATUS_CANCELLED);
     },
     "without releasing the cancel spin lock"},
    {"IrpWithNoStackLocationLeft", ntk::rule::IrpStackOverflow,
     [](KernelTest* test) {
         PDEVICE_OBJECT lower = Fixture(test)->Device();
         PDEVICE_OBJECT upper = Fixture(test)->Device(
             [](PDEVICE_OBJECT device, PIRP irp) {
                 IoCopyCurrentIrpStackLocationToNext(irp);
                 return IoCallDriver(Extension(device)->lower, irp);
             },
             lower);
         NTSTATUS status;
         ntk::DriverScope scope(Fixture(test)->Driver());
         PIRP irp = IoAllocateIrp(1, FALSE);  // one short for a stack of two
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
         // KeepIrp holds on to the packet when the failed request completes, so that the IoFreeIrp
         // below is its one and only free.
         IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
         // The call to the upper device uses the only location. Its handler then needs a second
         // one for the lower device, and the failure comes back through the handler as the return
         // value.
         status = IoCallDriver(upper, irp);
         EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
         IoFreeIrp(irp);
     },
     "no stack location is left"},
    // The missing location lies over the end of the packet, and a
    // completion routine set there overwrites CurrentStackLocation; the
    // request still fails from the caller's own location.
    {"IrpWithNoStackLocationLeftGivenARoutine", ntk::rule::IrpStackOverflow,
     [](KernelTest* test) {
         PDEVICE_OBJECT upper = UpperWithRoutine(test, KeepIrp);
         ntk::DriverScope scope(Fixture(test)->Driver());
         PIRP irp = IoAllocateIrp(1, FALSE);
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
         IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
         EXPECT_EQ(IoCallDriver(upper, irp), STATUS_INVALID_DEVICE_REQUEST);
         // The IRP may be read after the call only because KeepIrp stopped its completion.
         EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
         IoFreeIrp(irp);
     },
     "no stack location is left"},
    {"OwnIrpCompletedPastItsTop", ntk::rule::IrpCompletedPastOwner,
     [](KernelTest* test) {
         PDEVICE_OBJECT device = Fixture(test)->Device();
         ntk::DriverScope scope(Fixture(test)->Driver());
         PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
         // The device completes the request at once, and with no top routine to stop it,
         // completion runs on past the driver's own first location. The packet came from
         // IoAllocateIrp, so the driver still frees it.
         IoCallDriver(device, irp);  // no routine to keep it
         IoFreeIrp(irp);
     },
     "past its top stack location"},
    {"WaitWhileHoldingASpinLock", ntk::rule::WaitAtRaisedIrql,
     [](KernelTest*) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KEVENT event;
         // The event starts signalled, so even the wait without a limit returns at once and the
         // case cannot hang; the rule is about the IRQL, not about whether the thread really
         // blocks.
         KeInitializeEvent(&event, NotificationEvent, TRUE);
         KIRQL irql;
         KeAcquireSpinLock(&lock, &irql);
         LARGE_INTEGER zero{};
         // A zero timeout only polls, which is allowed at DISPATCH_LEVEL. A null timeout, as in
         // the next call, means waiting without limit and breaks the rule.
         EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
         KeReleaseSpinLock(&lock, irql);
     },
     "while holding spin lock"},
    {"WaitAtDispatchLevel", ntk::rule::WaitAtRaisedIrql,
     [](KernelTest*) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, TRUE);
         KIRQL irql;
         // No spin lock is held in this case, so the report can only give the level:
         // DISPATCH_LEVEL is 2, hence "IRQL 2".
         KeRaiseIrql(DISPATCH_LEVEL, &irql);
         LARGE_INTEGER tenMilliseconds;
         // Timeouts count units of 100 nanoseconds and a negative one is relative to now: 100000 *
         // 100 ns = 10 ms.
         tenMilliseconds.QuadPart = -100000;
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tenMilliseconds);
         KeLowerIrql(irql);
     },
     "IRQL 2"},
    {"PageableCodeUnderASpinLock", ntk::rule::PageableAtRaisedIrql,
     [](KernelTest*) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL irql;
         KeAcquireSpinLock(&lock, &irql);
         // Acquiring the spin lock raised the IRQL to DISPATCH_LEVEL, while PAGED_CODE allows at
         // most APC_LEVEL.
         PagedRoutine();
         KeReleaseSpinLock(&lock, irql);
     },
     "PagedRoutine"},
    {"SpinLocksInTheReverseOrder", ntk::rule::SpinLockOrder,
     [](KernelTest*) {
         KSPIN_LOCK transferLock, pendingIoLock;
         KeInitializeSpinLock(&transferLock);
         KeInitializeSpinLock(&pendingIoLock);
         KIRQL outer, inner;
         // This nesting is legal by itself and only teaches the verifier an order. The reverse
         // comes after both locks are released, so the report has to come from the remembered
         // order and not from a real deadlock.
         KeAcquireSpinLock(&transferLock, &outer);
         KeAcquireSpinLock(&pendingIoLock, &inner);
         KeReleaseSpinLock(&pendingIoLock, inner);
         KeReleaseSpinLock(&transferLock, outer);
         // Later, on another thread: the reverse.
         waits::RunOnOtherThread("the locks taken in the reverse order", [&] {
             KIRQL first, second;
             KeAcquireSpinLock(&pendingIoLock, &first);
             KeAcquireSpinLock(&transferLock, &second);
             KeReleaseSpinLock(&transferLock, second);
             KeReleaseSpinLock(&pendingIoLock, first);
         });
     },
     "can deadlock"},
    {"SpinLockCycleThroughAThirdLock", ntk::rule::SpinLockOrder,
     [](KernelTest*) {
         KSPIN_LOCK a, b, c;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KeInitializeSpinLock(&c);
         auto nested = [](PKSPIN_LOCK first, PKSPIN_LOCK second) {
             KIRQL outer, inner;
             KeAcquireSpinLock(first, &outer);
             KeAcquireSpinLock(second, &inner);
             KeReleaseSpinLock(second, inner);
             KeReleaseSpinLock(first, outer);
         };
         nested(&a, &b);
         nested(&b, &c);
         // No two of these locks are taken in both orders. Only the chain a before b, b before c,
         // c before a closes a cycle, so comparing pairs alone would miss it.
         nested(&c, &a);
     },
     "can deadlock"},
    {"SpinLockTakenTwice", ntk::rule::SpinLockRecursion,
     [](KernelTest*) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL outer, inner;
         KeAcquireSpinLock(&lock, &outer);
         // On a real system this acquisition would spin forever. Here it is reported and returns,
         // and each of the two acquisitions gets its own release.
         KeAcquireSpinLock(&lock, &inner);
         // `inner` was saved at DISPATCH_LEVEL and `outer` at the level before both, so `outer`
         // has to be restored last.
         KeReleaseSpinLock(&lock, inner);
         KeReleaseSpinLock(&lock, outer);
     },
     "already holds"},
    {"SpinLockReleasedByANonHolder", ntk::rule::SpinLockNotHeld,
     [](KernelTest*) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
     },
     "does not hold"},
    {"MutexReleasedByANonOwner", ntk::rule::MutexNotOwned,
     [](KernelTest*) {
         KMUTEX mutex;
         // A new mutex is free and no wait has taken it since, so the thread that releases it is
         // not its owner.
         KeInitializeMutex(&mutex, 1);
         KeReleaseMutex(&mutex, FALSE);
     },
     "does not own"},
    {"DeviceDeletedWhileReferenced", ntk::rule::DeviceDeletedReferenced,
     [](KernelTest* test) {
         ntk::DriverScope scope(Fixture(test)->Driver());
         PDEVICE_OBJECT device = nullptr;
         // Created directly and not through the fixture: the case deletes the device itself, and
         // an entry in devices_ would make TearDown delete it again.
         IoCreateDevice(Fixture(test)->Driver(), 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
         ntk::ReferenceDevice(device);
         IoDeleteDevice(device);
         EXPECT_FALSE(ntk::DeviceExists(device));
         EXPECT_EQ(device->ReferenceCount, 1);  // the memory stays while referenced
         ntk::DereferenceDevice(device);
     },
     "1 references outstanding"},
    {"DeviceDeletedUnderAnAttachedDevice", ntk::rule::DeviceDeletedAttached,
     [](KernelTest* test) {
         PDEVICE_OBJECT lower = Fixture(test)->Device();
         PDEVICE_OBJECT upper = Fixture(test)->Device({}, lower);
         Fixture(test)->Delete(lower);
         // Without this, DeleteDevice would call IoDetachDevice on the deleted lower device when
         // TearDown removes the upper one.
         Extension(upper)->lower = nullptr;  // the kernel took it off
     },
     "still attached"},
    {"DeviceLeftAtUnload", ntk::rule::DeviceLeak,
     [](KernelTest*) {
         PDRIVER_OBJECT driver = nullptr;
         ntk::LoadDriver(TestDriverEntry, &driver);
         PDEVICE_OBJECT device = nullptr;
         ntk::DriverScope scope(driver);
         // With an extension size of 0 there is no TestExtension, so no request may be sent to
         // this device: Dispatch would read a handler that is not there.
         IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
         ntk::UnloadDriver(driver);
     },
     "still exists"},
    {"IrpAndMdlLeftAtUnload", ntk::rule::IrpLeak,
     [](KernelTest*) {
         PDRIVER_OBJECT driver = nullptr;
         ntk::LoadDriver(TestDriverEntry, &driver);
         {
             ntk::DriverScope scope(driver);
             static char buffer[64];
             // The case keeps neither the IRP's nor the MDL's address, so nothing can free them
             // before the unload. Only the IRP's report is required here.
             IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, IoAllocateIrp(1, FALSE));
         }
         ntk::UnloadDriver(driver);
     },
     "still allocated when the driver unloaded"},
    {"MdlFreedTwice", ntk::rule::MdlDoubleFree,
     [](KernelTest* test) {
         ntk::DriverScope scope(Fixture(test)->Driver());
         char buffer[16];
         PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
         IoFreeMdl(mdl);
         IoFreeMdl(mdl);
     },
     "not an allocated MDL"},
    {"PartialMdlOutsideItsSource", ntk::rule::MdlRange,
     [](KernelTest* test) {
         ntk::DriverScope scope(Fixture(test)->Driver());
         static char buffer[512];
         PMDL source = IoAllocateMdl(buffer, 256, FALSE, FALSE, nullptr);
         PMDL partial = IoAllocateMdl(buffer, 512, FALSE, FALSE, nullptr);
         // The window ends at 200 + 100 = 300, past the source's 256 bytes but within the buffer
         // and the 512 bytes that the partial MDL has room for, so only the source's range is
         // exceeded.
         IoBuildPartialMdl(source, partial, buffer + 200, 100);
         IoFreeMdl(partial);
         IoFreeMdl(source);
     },
     "outside the source MDL"},
};

TEST_P(VerifierRule, IsReportedByName)
{
    const RuleCase& c = GetParam();
    // Has to be in place before the rule is broken, since a report without a capture fails the
    // running test.
    ntk::ViolationCapture capture;
    c.breakRule(this);
    std::vector<ntk::Violation> taken = capture.Violations();
    // Stopping here on an empty list also protects the taken.front() in the last check.
    ASSERT_FALSE(taken.empty()) << "nothing reported";
    bool found = false;
    for (const ntk::Violation& violation : taken) {
        // One break may set off other rules too, and their reports are passed over. Every report
        // of the expected rule, not just the first, has to contain messagePart.
        if (violation.rule != c.rule) continue;
        found = true;
        EXPECT_NE(violation.message.find(c.messagePart), std::string::npos) << violation.message;
    }
    EXPECT_TRUE(found) << "first report was " << taken.front().rule << ": " << taken.front().message;
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Rules, VerifierRule, ::testing::ValuesIn(g_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class VerifierTest : public KernelTest {};

TEST_F(VerifierTest, LockOrderIsForgottenWhenTheLockIsInitialisedAnew)
{
    // Memory reused for another lock must not inherit the old lock's order.
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL outer, inner;
    KeAcquireSpinLock(&a, &outer);
    KeAcquireSpinLock(&b, &inner);
    KeReleaseSpinLock(&b, inner);
    KeReleaseSpinLock(&a, outer);
    // Without initialising the locks again, the nesting below would invert the order a before b
    // learned above. No capture is active, so a report would fail this test.
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeAcquireSpinLock(&b, &outer);
    KeAcquireSpinLock(&a, &inner);
    KeReleaseSpinLock(&a, inner);
    KeReleaseSpinLock(&b, outer);
}

TEST_F(VerifierTest, LocksHeldDeepKeepEveryCheck)
{
    // A thread's first few held locks are kept apart from deeper ones; the
    // checks must see a deep one as they see the first.
    constexpr int Depth = 24;
    KSPIN_LOCK locks[Depth];
    // The first acquisition saves PASSIVE_LEVEL in irqls[0] and the others save DISPATCH_LEVEL. So
    // locks[0] has to be released last, and releasing 20 and 3 early leaves the IRQL raised.
    KIRQL irqls[Depth];
    for (KSPIN_LOCK& lock : locks) KeInitializeSpinLock(&lock);
    {
        ntk::ViolationCapture capture;
        // Taking the locks by rising index also teaches the verifier that locks[2] comes before
        // locks[22], which the last block relies on. The second block keeps to this order, so that
        // it causes no order report.
        for (int i = 0; i < Depth; ++i) KeAcquireSpinLock(&locks[i], &irqls[i]);
        // Out of order, one deep and one shallow, then the rest newest first.
        for (int i : {20, 3}) KeReleaseSpinLock(&locks[i], irqls[i]);
        // The lock's word is zero when it is free, which shows that the release out of order
        // really freed this lock.
        EXPECT_EQ(locks[20], 0u);
        EXPECT_EQ(locks[3], 0u);
        for (int i = Depth - 1; i >= 0; --i)
            if (i != 20 && i != 3) KeReleaseSpinLock(&locks[i], irqls[i]);
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(capture.Violations().empty()) << capture.Violations().front().message;
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    // Expects exactly one report, so a second one from another rule fails as well. ASSERT_EQ
    // returns from the lambda alone: it protects taken[0], but the test itself goes on.
    auto onlyReport = [](const ntk::ViolationCapture& capture, std::string_view rule) {
        std::vector<ntk::Violation> taken = capture.Violations();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].rule, rule) << taken[0].message;
    };
    {
        // Taken again while held deep in the list.
        ntk::ViolationCapture capture;
        for (int i = 0; i < 20; ++i) KeAcquireSpinLock(&locks[i], &irqls[i]);
        KIRQL again;
        KeAcquireSpinLock(&locks[18], &again);
        KeReleaseSpinLock(&locks[18], again);
        EXPECT_NE(locks[18], 0u);  // still held by its first acquisition
        for (int i = 19; i >= 0; --i) KeReleaseSpinLock(&locks[i], irqls[i]);
        onlyReport(capture, ntk::rule::SpinLockRecursion);
        EXPECT_EQ(locks[18], 0u);
    }
    {
        // The order learned when locks[22] was taken deep, under locks[2],
        // inverted.
        ntk::ViolationCapture capture;
        KIRQL outer, inner;
        KeAcquireSpinLock(&locks[22], &outer);
        KeAcquireSpinLock(&locks[2], &inner);
        KeReleaseSpinLock(&locks[2], inner);
        KeReleaseSpinLock(&locks[22], outer);
        onlyReport(capture, ntk::rule::SpinLockOrder);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(VerifierTest, PoolTagRuleSparesPlatformDriversAndLibraryRoutines)
{
    PDRIVER_OBJECT platform = nullptr;
    ntk::DriverOptions options;
    options.name = u"platform";
    // This is what exempts the driver from the tag rule. With no capture in this test, a report
    // from either block below would fail it.
    options.underTest = false;
    ASSERT_EQ(ntk::LoadDriver(TestDriverEntry, &platform, options), STATUS_SUCCESS);
    {
        ntk::DriverScope scope(platform);
        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, 0x44425355 /* "USBD" */));
    }
    {
        ntk::DriverScope scope(driver_);
        // driver_ is under test, so here the exemption comes from this scope alone; it has to be
        // open when the block is allocated.
        ntk::LibraryPoolScope library;
        ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, 0x44425355));
    }
    // The fixture unloads only driver_, so a driver that a test loads itself has to be unloaded by
    // that test.
    ntk::UnloadDriver(platform);
}

TEST_F(VerifierTest, ReportWithoutCaptureFailsTheRunningTest)
{
    // The macro intercepts the failure and passes only if there is exactly one, not fatal, whose
    // text contains the given string.
    EXPECT_NONFATAL_FAILURE(ntk::ReportViolation("some-rule", "what happened"), "rule some-rule broken: what happened");
}

TEST(VerifierDeathTest, ReportWithoutHandlerAbortsNamingTheRule)
{
    // The statement runs in a child process, so removing the handler there does not affect the
    // tests that follow in this one.
    EXPECT_DEATH(
        {
            ntk::SetViolationHandler({});
            ntk::ReportViolation(ntk::rule::PoolDoubleFree, "ExFreePool of 0x1234");
        },
        "ntkernel verifier: rule pool-double-free broken: ExFreePool of 0x1234");
}

}  // namespace
