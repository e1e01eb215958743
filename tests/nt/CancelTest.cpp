// Cancellation: IoCancelIrp with and without a cancel routine, the cancel
// spin lock, and cancel racing completion on other threads.
#include "KernelFixture.h"

#include <watchdog/Join.h>
#include <watchdog/KernelEvent.h>
#include <watchdog/Spin.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

using namespace nttest;

namespace {

// A device that holds the requests it gets in a queue guarded by the cancel
// spin lock, cancellable while queued: the classic cancel-safe pattern.
struct HoldingQueue {
    LIST_ENTRY queue;
    KIRQL irqlInCancelRoutine = 0xFF;
    bool cancelLockHeldInRoutine = false;

    HoldingQueue() { InitializeListHead(&queue); }

    static HoldingQueue* Of(PDEVICE_OBJECT device);

    NTSTATUS Hold(PIRP irp)
    {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (irp->Cancel) {
            IoReleaseCancelSpinLock(irql);
            Complete(irp, STATUS_CANCELLED);
            return STATUS_CANCELLED;
        }
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        InsertTailList(&queue, &irp->Tail.Overlay.ListEntry);
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }

    // Completes the oldest held request unless its cancellation has begun.
    bool CompleteOldest(NTSTATUS status)
    {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (IsListEmpty(&queue)) {
            IoReleaseCancelSpinLock(irql);
            return false;
        }
        PLIST_ENTRY entry = RemoveHeadList(&queue);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (!IoSetCancelRoutine(irp, nullptr)) {
            // The cancel routine owns it now and will complete it; keep the
            // entry linked to itself so its removal there is harmless.
            InitializeListHead(entry);
            IoReleaseCancelSpinLock(irql);
            return false;
        }
        IoReleaseCancelSpinLock(irql);
        Complete(irp, status);
        return true;
    }

    static VOID NTAPI Cancel(PDEVICE_OBJECT device, PIRP irp)
    {
        HoldingQueue* self = Of(device);
        self->irqlInCancelRoutine = KeGetCurrentIrql();
        self->cancelLockHeldInRoutine = true;
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        IoReleaseCancelSpinLock(irp->CancelIrql);
        Complete(irp, STATUS_CANCELLED);
    }
};

std::map<PDEVICE_OBJECT, HoldingQueue*> g_queues;
HoldingQueue* HoldingQueue::Of(PDEVICE_OBJECT device)
{
    return g_queues.at(device);
}

struct Outcome {
    std::atomic<int> completions{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    KEVENT done;
};

NTSTATUS NTAPI RecordAndKeep(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto outcome = static_cast<Outcome*>(context);
    outcome->status = irp->IoStatus.Status;
    outcome->completions.fetch_add(1);
    KeSetEvent(&outcome->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class CancelTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        holder_ = CreateDevice([this](PDEVICE_OBJECT, PIRP irp) { return queue_.Hold(irp); });
        g_queues[holder_] = &queue_;
    }
    void TearDown() override
    {
        g_queues.erase(holder_);
        KernelTest::TearDown();
    }

    // Sends an IRP of the test driver's own to the holder, whose completion
    // is recorded in the outcome.
    PIRP Send(Outcome& outcome, NTSTATUS* status)
    {
        KeInitializeEvent(&outcome.done, NotificationEvent, FALSE);
        ntk::DriverScope scope(driver_);
        PIRP irp = IoAllocateIrp(holder_->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, RecordAndKeep, &outcome, TRUE, TRUE, TRUE);
        *status = IoCallDriver(holder_, irp);
        return irp;
    }

    HoldingQueue queue_;
    PDEVICE_OBJECT holder_ = nullptr;
};

TEST_F(CancelTest, WithoutACancelRoutineTheIrpIsOnlyMarked)
{
    PIRP held = nullptr;
    PDEVICE_OBJECT plain = CreateDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    ntk::DriverScope scope(driver_);
    Outcome outcome;
    KeInitializeEvent(&outcome.done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(plain->StackSize, FALSE);
    IoSetCompletionRoutine(irp, RecordAndKeep, &outcome, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(plain, irp), STATUS_PENDING);

    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the cancel lock was given back

    Complete(held, STATUS_SUCCESS);
    EXPECT_EQ(outcome.completions, 1);
    IoFreeIrp(irp);
}

TEST_F(CancelTest, CancelRoutineRunsWithTheCancelLockAndCompletesTheIrp)
{
    Outcome outcome;
    NTSTATUS status;
    PIRP irp = Send(outcome, &status);
    ASSERT_EQ(status, STATUS_PENDING);

    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(queue_.cancelLockHeldInRoutine);
    EXPECT_EQ(queue_.irqlInCancelRoutine, DISPATCH_LEVEL);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.status, STATUS_CANCELLED);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(queue_.CompleteOldest(STATUS_SUCCESS));
    ntk::DriverScope scope(driver_);
    IoFreeIrp(irp);
}

TEST_F(CancelTest, IrpCancelledBeforeItArrivesIsRefused)
{
    Outcome outcome;
    KeInitializeEvent(&outcome.done, NotificationEvent, FALSE);
    ntk::DriverScope scope(driver_);
    PIRP irp = IoAllocateIrp(holder_->StackSize, FALSE);
    IoSetCompletionRoutine(irp, RecordAndKeep, &outcome, TRUE, TRUE, TRUE);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(IoCallDriver(holder_, irp), STATUS_CANCELLED);
    EXPECT_EQ(outcome.completions, 1);
    IoFreeIrp(irp);
}

// Each way the race can go, pinned: the cancel comes first and the
// completion finds the request gone, or the completion comes first and the
// cancel finds no routine to call.
TEST_F(CancelTest, CancelOrCompletionFirstEachEndTheIrpOnce)
{
    for (bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancel first" : "completion first");
        Outcome outcome;
        NTSTATUS status;
        PIRP irp = Send(outcome, &status);
        ASSERT_EQ(status, STATUS_PENDING);
        if (cancelFirst) {
            EXPECT_TRUE(IoCancelIrp(irp));
            EXPECT_FALSE(queue_.CompleteOldest(STATUS_SUCCESS)) << "the cancelled request was still queued";
        } else {
            EXPECT_TRUE(queue_.CompleteOldest(STATUS_SUCCESS));
            EXPECT_FALSE(IoCancelIrp(irp)) << "a cancel routine ran for a completed request";
        }
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(outcome.status, cancelFirst ? STATUS_CANCELLED : STATUS_SUCCESS);
        ntk::DriverScope scope(driver_);
        IoFreeIrp(irp);
    }
}

// The two on other threads, started together, round after round until each
// has won at least once (on one core as on several, the scheduler decides).
TEST_F(CancelTest, CancelRacingCompletionEndsEveryIrpExactlyOnce)
{
    constexpr int MinRounds = 400;
    constexpr int MaxRounds = 20000;
    int cancelled = 0;
    int succeeded = 0;
    int round = 0;
    for (; round < MaxRounds && (round < MinRounds || cancelled == 0 || succeeded == 0); ++round) {
        Outcome outcome;
        NTSTATUS status;
        PIRP irp = Send(outcome, &status);
        ASSERT_EQ(status, STATUS_PENDING);

        std::atomic<bool> go{false};
        // Alternate which thread is started first, so that neither always
        // has the head start.
        auto cancel = [&] {
            waits::SpinUntilOrExit("the start of the race", [&] { return go.load(); });
            IoCancelIrp(irp);
        };
        auto complete = [&] {
            waits::SpinUntilOrExit("the start of the race", [&] { return go.load(); });
            queue_.CompleteOldest(STATUS_SUCCESS);
        };
        std::thread first = round % 2 ? std::thread(cancel) : std::thread(complete);
        std::thread second = round % 2 ? std::thread(complete) : std::thread(cancel);
        go = true;
        waits::JoinWithin(first, "the first thread of a cancel racing a completion");
        waits::JoinWithin(second, "the second thread of a cancel racing a completion");
        waits::KernelWaitOrExit(&outcome.done, "the request of round " + std::to_string(round));
        ASSERT_EQ(outcome.completions, 1) << "round " << round;
        (outcome.status == STATUS_CANCELLED ? cancelled : succeeded) += 1;
        ntk::DriverScope scope(driver_);
        IoFreeIrp(irp);
    }
    EXPECT_GT(cancelled, 0) << "the cancel never won in " << round << " rounds";
    EXPECT_GT(succeeded, 0) << "the completion never won in " << round << " rounds";
    RecordProperty("cancelled", cancelled);
    RecordProperty("succeeded", succeeded);
}

}  // namespace
