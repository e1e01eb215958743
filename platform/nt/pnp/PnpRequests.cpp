// Sending one Plug and Play request down a device stack and waiting for it.
#include "PnpInternal.h"

#include <mutex>

namespace ntpnp::detail {
namespace {

// Lives on the sender's stack and reaches the completion routine as its context; the sender stays
// in its frame until done is set.
struct PnpWaiter {
    KEVENT done;
    LONG completions;
    UCHAR minorFunction;
};

NTSTATUS NTAPI PnpRequestComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* waiter = static_cast<PnpWaiter*>(context);
    if (InterlockedIncrement(&waiter->completions) > 1) {
        ReportViolation(std::string(rule::PnpIrpCompletedTwice),
                        "Plug and Play request with minor function " + std::to_string(waiter->minorFunction) +
                            " was completed a second time");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    (void)irp;
    // From here the sender may wake and free the IRP, so the routine must not touch it after this
    // call.
    KeSetEvent(&waiter->done, IO_NO_INCREMENT, FALSE);
    // The manager frees the request itself once it has read the status.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS SendPnpIrpAndWait(PDEVICE_OBJECT pdo, UCHAR minorFunction,
                           const std::function<void(PIO_STACK_LOCATION)>& fill)
{
    PDEVICE_OBJECT top = TopOfStack(pdo);
    if (!top)
        return STATUS_NO_SUCH_DEVICE;
    // The top device's StackSize covers the stack below it too; the sender takes no location of
    // its own.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minorFunction;
    if (fill)
        fill(next);

    PnpWaiter waiter;
    KeInitializeEvent(&waiter.done, NotificationEvent, FALSE);
    waiter.completions = 0;
    waiter.minorFunction = minorFunction;
    // Runs on success, error and cancel alike, since a completion that skipped it would leave the
    // wait below hanging.
    IoSetCompletionRoutine(irp, PnpRequestComplete, &waiter, TRUE, TRUE, TRUE);

    IoCallDriver(top, irp);
    // Waits whatever IoCallDriver returned: if the request completed inside that call, the event
    // is already set and this returns at once.
    KeWaitForSingleObject(&waiter.done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

} // namespace ntpnp::detail
