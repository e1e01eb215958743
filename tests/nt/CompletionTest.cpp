// How IRPs complete: which completion routines run, what stops completion,
// how the pending mark travels up, and what the kernel does at the top of a
// request it built.
#include "KernelFixture.h"

#include <watchdog/Join.h>
#include <watchdog/KernelEvent.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <thread>

using namespace nttest;

namespace {

// Shared between a test and LoggingRoutine through the routine's context pointer. The test sets
// `result` before it sends the IRP, and the routine fills in the rest. `device` and
// `pendingReturned` keep only the latest call's values, so the tests check `calls` as well.
struct RoutineLog {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS result = STATUS_SUCCESS;
};

// Records its call and returns the result the log names.
NTSTATUS NTAPI LoggingRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto log = static_cast<RoutineLog*>(context);
    ++log->calls;
    log->device = device;
    log->pendingReturned = irp->PendingReturned;
    // A routine that lets completion go on has to pass the pending mark to its own driver's stack
    // location, or the next routine up would see PendingReturned clear. When it returns
    // STATUS_MORE_PROCESSING_REQUIRED the completion stops here, so there is nothing to pass on.
    if (irp->PendingReturned && log->result != STATUS_MORE_PROCESSING_REQUIRED) IoMarkIrpPending(irp);
    return log->result;
}

// The owner's routine at the top of an IRP of its own: signals and keeps it.
NTSTATUS NTAPI SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    // Once the event is set the owner may free the IRP, so neither the IRP nor the context is
    // touched after this call.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One row of the table: how the lower device completes the IRP, the three invoke flags given to
// IoSetCompletionRoutine, and whether the routine should then run.
struct InvokeCase {
    const char* name;
    NTSTATUS status;
    bool cancelled;  // Irp->Cancel set before completion
    bool onSuccess, onError, onCancel;
    bool invoked;
};

class InvokeOnFlags : public KernelTest, public ::testing::WithParamInterface<InvokeCase> {};

// The lower device completes inside its dispatch call, so everything has happened by the time
// IoCallDriver returns. LoggingRoutine sits between the two devices with the case's flags, while
// SignalAndKeep at the top always runs and leaves the IRP with the test.
TEST_P(InvokeOnFlags, RoutineRunsExactlyWhenItsConditionHolds)
{
    const InvokeCase& c = GetParam();
    PDEVICE_OBJECT lower = CreateDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // The flag is set directly rather than through IoCancelIrp, so the case depends on the
        // flag alone and no cancel routine takes part.
        if (c.cancelled) irp->Cancel = TRUE;
        Complete(irp, c.status);
        return c.status;
    });
    RoutineLog log;
    PDEVICE_OBJECT upper = CreateDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            // This has to follow the copy: the routine and its flags go into the next stack
            // location, whose control flags the copy clears.
            IoSetCompletionRoutine(irp, LoggingRoutine, &log, c.onSuccess, c.onError, c.onCancel);
            return IoCallDriver(Extension(device)->lower, irp);
        },
        lower);

    ntk::DriverScope scope(driver_);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // The test owns this IRP and has to get it back whatever the outcome, so all three flags are
    // TRUE. It also keeps the IRP valid for the IoStatus check and the IoFreeIrp below.
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(upper, irp), c.status);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(log.calls, c.invoked ? 1 : 0);
    if (c.invoked) {
        EXPECT_EQ(log.device, upper);
    }
    EXPECT_EQ(irp->IoStatus.Status, c.status);
    IoFreeIrp(irp);
}

// Success is decided by the sign of the status: informational codes pass and warnings such as
// STATUS_BUFFER_OVERFLOW count as errors. The cancel flag is a separate condition looking only at
// Irp->Cancel. So STATUS_CANCELLED with Cancel clear and only onSuccess and onCancel set runs
// nothing, while STATUS_SUCCESS with Cancel set runs a routine registered for cancel alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeOnFlags,
    ::testing::Values(InvokeCase{"SuccessOnSuccess", STATUS_SUCCESS, false, true, false, false, true},
                      InvokeCase{"SuccessOnErrorAndCancel", STATUS_SUCCESS, false, false, true, true, false},
                      InvokeCase{"InformationalCountsAsSuccess", STATUS_OBJECT_NAME_EXISTS, false, true, false, false,
                                 true},
                      InvokeCase{"WarningCountsAsError", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
                      InvokeCase{"ErrorOnError", STATUS_UNSUCCESSFUL, false, false, true, false, true},
                      InvokeCase{"ErrorOnSuccessOnly", STATUS_UNSUCCESSFUL, false, true, false, false, false},
                      InvokeCase{"CancelledIrpOnCancel", STATUS_CANCELLED, true, false, false, true, true},
                      InvokeCase{"CancelledStatusWithoutCancelFlag", STATUS_CANCELLED, false, true, false, true, false},
                      InvokeCase{"CancelledIrpThatSucceeded", STATUS_SUCCESS, true, false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A request built by IoBuildDeviceIoControlRequest and sent to the top of a
// stack of `depth` test devices whose bottom one answers with `bottom`.
class StackTest : public KernelTest {
protected:
    // Builds from the bottom up, because each device is created on top of one that already exists.
    void BuildStack(Handler bottom, Handler middle, Handler top)
    {
        bottom_ = CreateDevice(std::move(bottom));
        middle_ = CreateDevice(std::move(middle), bottom_);
        top_ = CreateDevice(std::move(top), middle_);
    }

    // Needs BuildStack first, since the request is aimed at `top_`. Every request uses the same
    // event and status block, so a test can have only one of these in flight at a time. Returns
    // null when the request can't be built.
    PIRP BuildRequest(ULONG code, void* in, ULONG inLength, void* out, ULONG outLength, BOOLEAN internal = FALSE)
    {
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
        ntk::DriverScope scope(driver_);
        return IoBuildDeviceIoControlRequest(code, top_, in, inLength, out, outLength, internal, &event_, &ioStatus_);
    }

    PDEVICE_OBJECT bottom_ = nullptr, middle_ = nullptr, top_ = nullptr;
    // Completion writes the status block and sets this event, so both are fixture members that
    // outlive the dispatch calls.
    KEVENT event_;
    IO_STATUS_BLOCK ioStatus_{};
};

// Completion happens in two halves: the first climbs from the bottom device to the top driver's
// routine and stops there, the second starts from the top driver and reaches the requester's event
// and status block.
TEST_F(StackTest, MoreProcessingRequiredStopsCompletionUntilTheIrpIsCompletedAgain)
{
    RoutineLog log;
    log.result = STATUS_MORE_PROCESSING_REQUIRED;
    BuildStack(
        [](PDEVICE_OBJECT, PIRP irp) {
            // 7 differs from the 3 used in the second completion, so the final check shows which
            // of the two reached the requester.
            Complete(irp, STATUS_SUCCESS, 7);
            return STATUS_SUCCESS;
        },
        PassDown,
        [&](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, LoggingRoutine, &log, TRUE, TRUE, TRUE);
            return IoCallDriver(Extension(device)->lower, irp);
        });
    PIRP irp = BuildRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr, 0, nullptr, 0);
    ASSERT_NE(irp, nullptr);
    // This is only the bottom handler's return value handed back up the dispatch calls. It says
    // nothing about whether the request has finished, as the event below shows.
    EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.device, top_);
    // Stopped at the top driver's routine: the request has not finished.
    EXPECT_EQ(KeReadStateEvent(&event_), 0);
    EXPECT_EQ(ntk::GetPoolStats().outstandingIrps, 1u);

    // The top driver finishes it later, from its own stack location.
    Complete(irp, STATUS_UNSUCCESSFUL, 3);
    EXPECT_EQ(KeReadStateEvent(&event_), 1);
    EXPECT_EQ(ioStatus_.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ioStatus_.Information, 3u);
    // The routine is stored in the stack location below the top driver's. The second completion
    // starts at the top driver's own location and moves up from there, so it doesn't meet the
    // routine again.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(ntk::GetPoolStats().outstandingIrps, 0u);
}

TEST_F(StackTest, PendingMarkTravelsUpToTheRoutineAboveWhenCompletedOnAnotherThread)
{
    PIRP held = nullptr;
    RoutineLog log;
    BuildStack(
        [&](PDEVICE_OBJECT, PIRP irp) {
            // The mark has to be made while the driver still owns the IRP, before another thread
            // could complete it.
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        },
        PassDown,  // no routine of its own: the mark must be carried past it
        [&](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, LoggingRoutine, &log, TRUE, TRUE, TRUE);
            return IoCallDriver(Extension(device)->lower, irp);
        });
    PIRP irp = BuildRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr, 0, nullptr, 0);
    ASSERT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
    ASSERT_EQ(held, irp);

    // Started only after IoCallDriver has returned, so `held` is set and the STATUS_PENDING result
    // above can't race with the completion.
    std::thread completer([&] { Complete(held, STATUS_SUCCESS, 42); });
    waits::KernelWaitOrExit(&event_, "the request completed on another thread");
    // The event can be set while the completer is still inside Complete. Joining makes sure it is
    // done with the locals it captured before they go out of scope.
    waits::JoinWithin(completer, "the completer");
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(log.pendingReturned);
    EXPECT_EQ(ioStatus_.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus_.Information, 42u);
}

// The counterpart of the pending test: with no IoMarkIrpPending below, the routine above must not
// see a mark.
TEST_F(StackTest, SynchronousCompletionLeavesPendingReturnedClear)
{
    RoutineLog log;
    BuildStack(
        [](PDEVICE_OBJECT, PIRP irp) {
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        },
        PassDown,
        [&](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, LoggingRoutine, &log, TRUE, TRUE, TRUE);
            return IoCallDriver(Extension(device)->lower, irp);
        });
    PIRP irp = BuildRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr, 0, nullptr, 0);
    EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
    EXPECT_EQ(log.calls, 1);
    EXPECT_FALSE(log.pendingReturned);
    EXPECT_EQ(KeReadStateEvent(&event_), 1);
}

TEST_F(StackTest, ControlRequestCarriesItsParametersDownTheStack)
{
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 5, METHOD_NEITHER, FILE_ANY_ACCESS);
    int urb = 0;
    PIO_STACK_LOCATION seen = nullptr;
    IO_STACK_LOCATION copy{};
    BuildStack(
        [&](PDEVICE_OBJECT, PIRP irp) {
            seen = IoGetCurrentIrpStackLocation(irp);
            // Copied before completing, because completion frees a request built by the I/O
            // manager and `seen` would then point into freed memory.
            copy = *seen;
            Complete(irp, STATUS_SUCCESS);
            return STATUS_SUCCESS;
        },
        PassDown, PassDown);
    PIRP irp = BuildRequest(code, nullptr, 0, nullptr, 0, TRUE);
    // The arguments share a union with the DeviceIoControl fields. Argument1 overlays the output
    // length, not the control code, so both can be checked at the bottom. It is written to the
    // next location, which becomes the top device's current one.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
    EXPECT_EQ(copy.MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(copy.Parameters.DeviceIoControl.IoControlCode, code);
    EXPECT_EQ(copy.Parameters.Others.Argument1, &urb);
    // IoCallDriver sets the device in each location it enters, so the bottom sees itself here and
    // not the device the location was copied from.
    EXPECT_EQ(copy.DeviceObject, bottom_);
}

// `copied` is the smaller of `information` and `outputLength`, or 0 when the status is an error.
struct CopyBackCase {
    const char* name;
    NTSTATUS status;
    ULONG_PTR information;
    ULONG outputLength;
    std::size_t copied;  // bytes of the output buffer that change
};

class BufferedCopyBack : public StackTest, public ::testing::WithParamInterface<CopyBackCase> {};

TEST_P(BufferedCopyBack, CopiesNoMoreThanReportedAndNeverPastTheCallersBuffer)
{
    const CopyBackCase& c = GetParam();
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
    std::array<unsigned char, 4> input{1, 2, 3, 4};
    std::array<unsigned char, 16> output;
    // A filler the driver never writes: its values run from 0x10 to 0x17 at most, so an untouched
    // byte can be told from a copied one.
    output.fill(0xEE);
    ULONG seenInputLength = 0;
    BuildStack(
        [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            seenInputLength = location->Parameters.DeviceIoControl.InputBufferLength;
            auto buffer = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
            EXPECT_EQ(buffer[3], 4);  // the input arrives in the system buffer
            // The driver writes the whole system buffer, however long.
            ULONG length = std::max<ULONG>(4, location->Parameters.DeviceIoControl.OutputBufferLength);
            // With an output length of 8 this writes 0x10 to 0x17. With 0 it still writes 4 bytes,
            // which fit because the system buffer is sized for the larger of input and output, and
            // the input is 4 bytes.
            for (ULONG i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(0x10 + i);
            Complete(irp, c.status, c.information);
            return c.status;
        },
        PassDown, PassDown);
    PIRP irp = BuildRequest(code, input.data(), 4, output.data(), c.outputLength);
    EXPECT_EQ(IoCallDriver(top_, irp), c.status);
    EXPECT_EQ(seenInputLength, 4u);
    EXPECT_EQ(ioStatus_.Status, c.status);
    EXPECT_EQ(ioStatus_.Information, c.information);
    for (std::size_t i = 0; i < output.size(); ++i)
        EXPECT_EQ(output[i], i < c.copied ? 0x10 + i : 0xEE) << "byte " << i;
}

// With 12 bytes reported and room for 8, bytes 0 to 7 change and the rest keep 0xEE, yet the
// status block still says 12. A warning stops nothing here, unlike in the completion routine flags
// where it counts as an error; only error statuses suppress the copy.
INSTANTIATE_TEST_SUITE_P(Cases, BufferedCopyBack,
                         ::testing::Values(CopyBackCase{"ReportedBytesOnly", STATUS_SUCCESS, 3, 8, 3},
                                           CopyBackCase{"ReportedBeyondOutputIsCut", STATUS_SUCCESS, 12, 8, 8},
                                           CopyBackCase{"WarningStillCopies", STATUS_BUFFER_OVERFLOW, 8, 8, 8},
                                           CopyBackCase{"FailureCopiesNothing", STATUS_UNSUCCESSFUL, 8, 8, 0},
                                           CopyBackCase{"NoOutputBufferNothingCopied", STATUS_SUCCESS, 4, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StackTest, FailedBufferAllocationBuildsNoRequest)
{
    BuildStack({}, PassDown, PassDown);
    std::array<unsigned char, 8> output{};
    // Armed after the stack is built, so that the failure falls on BuildRequest. A buffered
    // request with an 8-byte output needs a system buffer even though it has no input.
    ntk::FailNthAllocation(ntk::AllocationKind::Pool, 1);
    EXPECT_EQ(
        BuildRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr, 0, output.data(), 8),
        nullptr);
    // The IRP itself must not be left behind when its buffer can't be had.
    EXPECT_EQ(ntk::GetPoolStats().outstandingIrps, 0u);
}

TEST_F(StackTest, RequestForAMajorFunctionTheDriverLacksFailsThroughTheDefault)
{
    BuildStack({}, PassDown, PassDown);
    // A driver object of its own, with only the defaults.
    PDRIVER_OBJECT bare = nullptr;
    ASSERT_EQ(ntk::LoadDriver([](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; }, &bare),
              STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    {
        ntk::DriverScope scope(bare);
        ASSERT_EQ(IoCreateDevice(bare, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = ntk::BuildRequest(device, IRP_MJ_CLEANUP, &done, &status);
    // The driver's entry routine installs no dispatch routines, so the default one completes the
    // request. The same status comes back twice, as the return value and through the status block.
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(status.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(device);
    ntk::UnloadDriver(bare);
}

}  // namespace

namespace {

// Signals the waiting owner, then is slow to return, as when the thread is
// preempted between the signal and its return.
NTSTATUS NTAPI SignalThenLinger(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Holds the completing thread inside the routine while the owner frees or completes the IRP.
    // The completing thread must go by the returned status alone and not look at the IRP again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class HandBackTest : public StackTest {};

// Runs once with the owner freeing the IRP and once with it completing the IRP again, both while
// the first completer is still in its routine.
TEST_F(HandBackTest, OwnerSignalledByItsRoutineMayFreeOrCompleteTheIrpAtOnce)
{
    for (bool completeAgain : {false, true}) {
        PIRP held = nullptr;
        KEVENT handedBack;
        KeInitializeEvent(&handedBack, NotificationEvent, FALSE);
        BuildStack(
            [&](PDEVICE_OBJECT, PIRP irp) {
                IoMarkIrpPending(irp);
                held = irp;
                return STATUS_PENDING;
            },
            PassDown,
            [&](PDEVICE_OBJECT device, PIRP irp) {
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, SignalThenLinger, &handedBack, TRUE, TRUE, TRUE);
                // Having marked the IRP pending, the handler must return STATUS_PENDING whatever
                // the lower driver answers. The mark comes before the call because the IRP may
                // belong to someone else by the time the call returns.
                IoMarkIrpPending(irp);
                IoCallDriver(Extension(device)->lower, irp);
                return STATUS_PENDING;
            });
        PIRP irp;
        // Only a built request has an event and status block to observe when it is completed
        // again; an IRP from IoAllocateIrp is the owner's to free.
        if (completeAgain) {
            irp =
                BuildRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr, 0, nullptr, 0);
        } else {
            ntk::DriverScope scope(driver_);
            irp = IoAllocateIrp(top_->StackSize, FALSE);
        }
        ASSERT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
        std::thread completer([&] { Complete(held, STATUS_SUCCESS, 5); });
        waits::KernelWaitOrExit(&handedBack, "the completion routine's hand-back");
        if (completeAgain) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);  // the owner finishes it
            EXPECT_EQ(KeReadStateEvent(&event_), 1);
            // The 5 was stored by the completer thread. The second completion sets no new result,
            // so it carries that value to the requester.
            EXPECT_EQ(ioStatus_.Information, 5u);
        } else {
            ntk::DriverScope scope(driver_);
            IoFreeIrp(irp);
        }
        // `held` and `handedBack` belong to this round and the completer uses both, so it has to
        // end before the round does and before the devices are deleted.
        waits::JoinWithin(completer, "the completer that lingers in its routine");
        while (!devices_.empty()) DeleteDevice(devices_.back());
    }
}

}  // namespace

namespace {

// The bottom device hands every request to a worker thread that completes
// it later, as a bus driver does; several threads send at once.
class WorkerCompletionTest : public StackTest {
protected:
    void TearDown() override
    {
        {
            // Changing the flag under the lock keeps the worker from missing the wakeup between
            // testing its condition and going to sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // A test that failed before starting the worker leaves nothing to join. Otherwise the
        // worker must end before the base class tears down the devices whose requests it
        // completes.
        if (worker_.joinable()) waits::JoinWithin(worker_, "the completing worker");
        StackTest::TearDown();
    }

    NTSTATUS Queue(PIRP irp)
    {
        // Marked before the IRP is put in the queue: from then on the worker may complete it at
        // any moment, so this method doesn't touch it again.
        IoMarkIrpPending(irp);
        {
            std::lock_guard lock(mutex_);
            queued_.push_back(irp);
        }
        wake_.notify_one();
        return STATUS_PENDING;
    }

    // Takes requests in arrival order and completes each outside the lock, so senders can go on
    // queueing meanwhile.
    void Work()
    {
        for (;;) {
            PIRP irp;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
                // An empty queue after the wait means the worker is stopping. While requests
                // remain it goes on, so those queued before the stop are still completed.
                if (queued_.empty()) return;
                irp = queued_.front();
                queued_.pop_front();
            }
            // Read before completing, since the IRP and its stack locations may be gone
            // afterwards. The code is returned as the result so that each sender can recognise its
            // own answer.
            ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);  // completions come at DISPATCH_LEVEL
            Complete(irp, STATUS_SUCCESS, code);
            KeLowerIrql(irql);
        }
    }

    // Guards `queued_` and `stopping_`, the two things the worker's wait condition reads.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<PIRP> queued_;
    bool stopping_ = false;
    std::thread worker_;
};

TEST_F(WorkerCompletionTest, RequestsFromManyThreadsAllCompleteWithTheirOwnResults)
{
    std::atomic<int> routineCalls{0};
    BuildStack([this](PDEVICE_OBJECT, PIRP irp) { return Queue(irp); }, PassDown,
               [&](PDEVICE_OBJECT device, PIRP irp) {
                   IoCopyCurrentIrpStackLocationToNext(irp);
                   IoSetCompletionRoutine(
                       irp,
                       [](PDEVICE_OBJECT, PIRP completed, PVOID context) -> NTSTATUS {
                           static_cast<std::atomic<int>*>(context)->fetch_add(1);
                           // This routine lets completion continue, so it has to hand on the
                           // pending mark just as LoggingRoutine does.
                           if (completed->PendingReturned) IoMarkIrpPending(completed);
                           return STATUS_SUCCESS;
                       },
                       &routineCalls, TRUE, TRUE, TRUE);
                   return IoCallDriver(Extension(device)->lower, irp);
               });
    worker_ = std::thread([this] { Work(); });
    const std::size_t irpsBefore = ntk::GetPoolStats().outstandingIrps;

    constexpr int Senders = 4, PerSender = 150;
    std::vector<std::thread> senders;
    for (int s = 0; s < Senders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < PerSender; ++i) {
                // Gives every request its own function number: sender 2's request 7 gets 2 * 150 +
                // 7 = 307, and the numbers run from 0 to 599, within the 12 bits CTL_CODE has for
                // them. A result delivered to the wrong sender would therefore show.
                ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, s * PerSender + i, METHOD_NEITHER, FILE_ANY_ACCESS);
                // The event and status block live on this thread's stack, so the loop must not
                // move on until the request has finished; hence the wait when IoCallDriver returns
                // STATUS_PENDING.
                KEVENT done;
                KeInitializeEvent(&done, NotificationEvent, FALSE);
                IO_STATUS_BLOCK status{};
                PIRP irp;
                {
                    ntk::DriverScope scope(driver_);
                    irp = IoBuildDeviceIoControlRequest(code, top_, nullptr, 0, nullptr, 0, TRUE, &done, &status);
                }
                ASSERT_NE(irp, nullptr);
                if (IoCallDriver(top_, irp) == STATUS_PENDING)
                    waits::KernelWaitOrExit(&done, "a request queued to the worker");
                ASSERT_EQ(status.Status, STATUS_SUCCESS);
                ASSERT_EQ(status.Information, code);
            }
        });
    for (std::thread& sender : senders) waits::JoinWithin(sender, "a thread of requests to the worker");
    // 4 senders with 150 requests each make 600 calls, one per request, neither lost nor repeated.
    EXPECT_EQ(routineCalls, Senders * PerSender);
    EXPECT_EQ(ntk::GetPoolStats().outstandingIrps, irpsBefore);
}

}  // namespace
