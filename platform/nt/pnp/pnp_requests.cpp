// Finding the top of a device stack, and sending one Plug and Play request
// down it and waiting for it.
#include "pnp_internal.h"

#include <ntkernel/harness.h>

namespace ntpnp::detail {

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT deviceObject)
{
    if (!deviceObject || !ntk::DeviceExists(deviceObject)) return nullptr;
    return ntk::TopOfStack(deviceObject);
}

NTSTATUS SendPnpIrpAndWait(PDEVICE_OBJECT pdo, UCHAR minorFunction, const std::function<void(PIO_STACK_LOCATION)>& fill)
{
    PDEVICE_OBJECT top = TopOfStack(pdo);
    if (!top) return STATUS_NO_SUCH_DEVICE;
    // A request the kernel finishes when completion passes its top: a
    // driver that completes it a second time is caught by the verifier as
    // completing a finished request.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result;
    result.Status = STATUS_PENDING;
    result.Information = 0;
    PIRP irp = ntk::BuildRequest(top, IRP_MJ_PNP, &done, &result);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minorFunction;
    if (fill) fill(next);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return result.Status;
}

}  // namespace ntpnp::detail
