// A switchable trace of the requests that travel through the kernel, for
// finding out by eye which driver did what to a request: every pass-down
// (IoCallDriver), the status its dispatch routine returned, and every
// completion, one line each on standard error.
//
// NTK_TRACE names what to show, as a comma-separated list read once when the
// kernel starts: `irp` (every request but Plug and Play and power ones),
// `pnp` (IRP_MJ_PNP), `power` (IRP_MJ_POWER), or `all`. Any other word names
// a driver (the last part of its \Driver\ name, such as `orvex`) whose
// DbgPrintEx messages are shown, or a kind of line that platform code asks
// for itself (the USB bus's `urb`). Unset or empty, the trace is off and
// costs one well-predicted test of a flag per call.
#pragma once

#include <ntkernel/wdm.h>

namespace ntk::detail {

// Which kinds of request the trace shows; set once at start-up, before any
// request exists, and never again.
extern unsigned g_traceKinds;

inline bool Tracing()
{
    return __builtin_expect(g_traceKinds != 0, 0);
}

// What the trace needs to name a request's function after its packet may
// be gone.
struct TracedFunction {
    UCHAR major = 0;
    UCHAR minor = 0;
    ULONG ioControlCode = 0;
};

// The lines themselves; call them only when Tracing(). Each prints nothing
// for a kind of request that is not traced.
//
// Just before the dispatch routine of `device` gets the request; returns
// what TraceReturn needs.
TracedFunction TraceCall(PDEVICE_OBJECT device, PIRP irp);
// What the dispatch routine of `driver` returned. The packet (and, after a
// remove, the device) may be gone by then.
void TraceReturn(PDRIVER_OBJECT driver, PIRP irp, const TracedFunction& function, NTSTATUS status);
// IoCompleteRequest begins, from the stack location of whoever completes.
void TraceCompletion(PIRP irp);

// Whether NTK_TRACE named this driver's messages; one flag test when it
// named no driver at all.
bool DriverMessagesTraced(PDRIVER_OBJECT driver);

}  // namespace ntk::detail
