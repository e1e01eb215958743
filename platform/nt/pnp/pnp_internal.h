// What the Plug and Play manager and the power manager share inside ntpnp.
#pragma once

#include <ntpnp/pnp.h>

#include <functional>
#include <string>

namespace ntpnp::detail {

// The top of the stack standing on `deviceObject`; null when the device
// object no longer exists. No reference is taken: Plug and Play requests go
// out one at a time, so no stack is torn down under one, and a power request
// holds its IRP, not the device (a held wait-wake request must not keep a
// removed device object alive).
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT deviceObject);

// Sends a power request originated by the power manager to the top of the
// stack on `pdo`, from a thread of the power manager's own. `completed` runs
// once the request has completed (in the completing thread), with its final
// I/O status; the IRP is freed after it returns. Returns STATUS_PENDING when
// the request was sent, else the reason (nothing runs then). `irp`, when
// given, receives the IRP, valid until `completed` has returned.
using PowerCompletion = std::function<void(PIO_STATUS_BLOCK status)>;
NTSTATUS IssuePowerIrp(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state,
                       POWER_ACTION action, PowerCompletion completed, PIRP* irp);

// Same, waiting for the completion; returns the final status.
NTSTATUS SendPowerIrpAndWait(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state,
                             POWER_ACTION action);

// Sends one Plug and Play request to the top of the stack on `pdo` and
// waits for it; the caller fills in the parameters. IoStatus starts as
// STATUS_NOT_SUPPORTED, as the real manager sends it.
NTSTATUS SendPnpIrpAndWait(PDEVICE_OBJECT pdo, UCHAR minorFunction,
                           const std::function<void(PIO_STACK_LOCATION)>& fill = {});

}  // namespace ntpnp::detail
