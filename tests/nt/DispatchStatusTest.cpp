// A dispatch routine that does not return STATUS_PENDING returns the status
// its IRP was completed with ("Returning Status from Dispatch Routines");
// Driver Verifier's I/O verification reports one that does not ("Driver
// Verifier I/O Verification"), and so does this kernel's verifier, even
// when the packet is gone by the time the routine returns.
#include "KernelFixture.h"

#include <watchdog/Join.h>
#include <watchdog/Watchdog.h>

#include <chrono>
#include <thread>

using namespace nttest;

namespace {

NTSTATUS NTAPI RewriteToSuccess(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;  // completion goes on
}

NTSTATUS NTAPI SignalAndStop(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The lower device of every case fails the request with STATUS_CANCELLED,
// at once, unless the case's lower handler says otherwise.
NTSTATUS FailAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    Complete(irp, STATUS_CANCELLED);
    return STATUS_CANCELLED;
}

NTSTATUS FailOnAnotherThread(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    waits::RunOnOtherThread("a failure on another thread", [irp] { Complete(irp, STATUS_CANCELLED); });
    return STATUS_PENDING;
}

struct DispatchCase {
    const char* name;
    Handler lower;
    Handler upper;
    const char* report;  // a part of the report's message; null: none
};

void PrintTo(const DispatchCase& c, std::ostream* os)
{
    *os << c.name;
}

const DispatchCase g_cases[] = {
    // Broken: what the caller sees differs from what the IRP says.
    {"CompletesWithAWarningAndReturnsSuccess", FailAtOnce,
     [](PDEVICE_OBJECT, PIRP irp) {
         Complete(irp, STATUS_BUFFER_OVERFLOW);
         return STATUS_SUCCESS;
     },
     "which was completed with 0x80000005"},
    {"RoutineRewritesTheStatusUnderTheLowerResult", FailAtOnce,
     [](PDEVICE_OBJECT device, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp);
         IoSetCompletionRoutine(irp, RewriteToSuccess, nullptr, TRUE, TRUE, TRUE);
         return IoCallDriver(Extension(device)->lower, irp);
     },
     "returned 0xC0000120"},
    // Correct: each ends with the return and the status agreeing, or with
    // STATUS_PENDING.
    {"PassesDownAndReturnsTheLowerResult", FailAtOnce, PassDown, nullptr},
    {"PassesDownToALowerThatPends", FailOnAnotherThread, PassDown, nullptr},
    {"RoutineRewritesAndDispatchReturnsPending", FailAtOnce,
     [](PDEVICE_OBJECT device, PIRP irp) {
         IoMarkIrpPending(irp);
         IoCopyCurrentIrpStackLocationToNext(irp);
         IoSetCompletionRoutine(irp, RewriteToSuccess, nullptr, TRUE, TRUE, TRUE);
         IoCallDriver(Extension(device)->lower, irp);
         return STATUS_PENDING;
     },
     nullptr},
    {"WaitsForTheLowerThenCompletesWithItsOwnStatus", FailOnAnotherThread,
     [](PDEVICE_OBJECT device, PIRP irp) {
         KEVENT lowerDone;
         KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
         IoCopyCurrentIrpStackLocationToNext(irp);
         IoSetCompletionRoutine(irp, SignalAndStop, &lowerDone, TRUE, TRUE, TRUE);
         if (IoCallDriver(Extension(device)->lower, irp) == STATUS_PENDING)
             KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, nullptr);
         Complete(irp, STATUS_NOT_SUPPORTED);
         return STATUS_NOT_SUPPORTED;
     },
     nullptr},
};

class DispatchStatus : public KernelTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchStatus, ReturnThatDiffersFromTheCompletionIsReported)
{
    const DispatchCase& c = GetParam();
    PDEVICE_OBJECT lower = CreateDevice(c.lower);
    PDEVICE_OBJECT upper = CreateDevice(c.upper, lower);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    ntk::ViolationCapture capture;
    {
        Watchdog watchdog(std::string("the request of case ") + c.name, std::chrono::seconds(10));
        // A request of the I/O manager's own: its packet is freed as
        // completion passes the top, before the upper dispatch returns.
        IoCallDriver(upper, ntk::BuildRequest(upper, IRP_MJ_READ, &done, &ioStatus));
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    std::vector<ntk::Violation> taken = capture.Violations();
    if (!c.report) {
        EXPECT_TRUE(taken.empty()) << taken.front().rule << ": " << taken.front().message;
        return;
    }
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].rule, ntk::rule::DispatchStatusMismatch);
    EXPECT_NE(taken[0].message.find(c.report), std::string::npos) << taken[0].message;
    EXPECT_NE(taken[0].message.find("driver \\Driver\\nttest"), std::string::npos) << taken[0].message;
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchStatus, ::testing::ValuesIn(g_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
