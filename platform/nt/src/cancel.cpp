// Cancellation: IoCancelIrp marks the IRP cancelled and, when its holder has
// set a cancel routine, calls it with the cancel spin lock held; the routine
// releases the lock.
#include "irp_internal.h"

using namespace ntk;
using namespace ntk::detail;

extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    VerifyAtMostDispatch("IoCancelIrp");
    if (!FindIrp(Irp)) {
        ReportViolation(rule::IrpUnknown,
                        "IoCancelIrp of " + Hex(Irp) + ", which is not an allocated IRP (freed already?)");
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, static_cast<BOOLEAN>(TRUE), __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT holder =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    {
        ContextScope scope(holder ? holder->DriverObject : ContextDriver());
        routine(holder, Irp);
    }
    if (HoldsCancelSpinLock()) {
        ReportViolation(rule::CancelLockHeld, "the cancel routine of IRP " + Hex(Irp) +
                                                  " returned without releasing the cancel spin lock "
                                                  "(IoReleaseCancelSpinLock(Irp->CancelIrql))");
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}
