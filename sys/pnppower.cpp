/*
 * Plug and Play and power: starting, stopping and removing the device,
 * turning system power changes into device power changes, recording the
 * device's power state, and the idle policy that powers the device down
 * while no handle is open.
 */
#include "orvex.h"

PKMUTEX PowerPolicyMutex = NULL;

static NTSTATUS StopDevice(PDEVICE_OBJECT DeviceObject, BOOLEAN Deconfigure);
static NTSTATUS RequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
static BOOLEAN RecordDevicePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
static IO_COMPLETION_ROUTINE PowerUpComplete;
static REQUEST_POWER_COMPLETE SystemPowerDeviceComplete;
static REQUEST_POWER_COMPLETE SelfPowerComplete;

/* ---- Passing requests down ---- */

static NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, Irp);
    DecrementPendingIo(DeviceObject);
    return status;
}

static NTSTATUS PassDownUntouched(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, Irp);
    DecrementPendingIo(DeviceObject);
    return status;
}

static NTSTATUS PassPowerDownUntouched(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = PoCallDriver(extension->LowerDeviceObject, Irp);
    DecrementPendingIo(DeviceObject);
    return status;
}

/* ---- Plug and Play ---- */

static NTSTATUS HandleStart(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);

    /* An idle power-down of our own, requested before a stop, may still be
     * on its way: delivered after the lower drivers have started the device
     * in D0, it would suspend the device under StartDevice's requests, which
     * the hub then refuses. None is requested meanwhile (CanAcceptIo is
     * FALSE until the start is done). */
    KeWaitForSingleObject(&extension->SelfPowerIdleEvent, Executive, KernelMode, FALSE, NULL);

    /* The lower drivers start first. */
    IoCopyCurrentIrpStackLocationToNext(Irp);
    NTSTATUS status = SendIrpAndWait(extension->LowerDeviceObject, Irp, NULL, 0);

    if (NT_SUCCESS(status)) {
        status = StartDevice(DeviceObject);
        Irp->IoStatus.Status = status;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecrementPendingIo(DeviceObject);
    return status;
}

static NTSTATUS HandleRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    DecrementPendingIo(DeviceObject);

    ORVEX_STORE(extension->DeviceRemoved, (BOOLEAN)TRUE);
    if (ORVEX_LOAD(extension->DeviceStarted)) {
        StopDevice(DeviceObject, TRUE);
    }

    IoCopyCurrentIrpStackLocationToNext(Irp);
    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, Irp);

    /* Give back AddDevice's baseline and wait for every other reference. */
    DecrementPendingIo(DeviceObject);
    KeWaitForSingleObject(&extension->NoPendingIoEvent, Executive, KernelMode, FALSE, NULL);
    ASSERT(ORVEX_LOAD(extension->PendingIoCount) == 0);

    RemoveDevice(DeviceObject);
    return status;
}

static NTSTATUS HandleSurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    DecrementPendingIo(DeviceObject);

    ORVEX_STORE(extension->DeviceRemoved, (BOOLEAN)TRUE);
    if (ORVEX_LOAD(extension->DeviceStarted)) {
        /* The device is gone: no unconfigure request. */
        StopDevice(DeviceObject, FALSE);
    }

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(extension->LowerDeviceObject, Irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IncrementPendingIo(DeviceObject);
    BOOLEAN started = ORVEX_LOAD(extension->DeviceStarted);

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return HandleStart(DeviceObject, Irp);

    case IRP_MN_REMOVE_DEVICE:
        return HandleRemove(DeviceObject, Irp);

    case IRP_MN_SURPRISE_REMOVAL:
        return HandleSurpriseRemoval(DeviceObject, Irp);

    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (!started) {
            return PassDownUntouched(DeviceObject, Irp);
        }
        ORVEX_STORE(extension->RemovePending, (BOOLEAN)TRUE);
        /* Wait until nothing but the baseline and this request is in progress. */
        DecrementPendingIo(DeviceObject);
        KeWaitForSingleObject(&extension->IdleEvent, Executive, KernelMode, FALSE, NULL);
        IncrementPendingIo(DeviceObject);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(DeviceObject, Irp);

    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (!started) {
            return PassDownUntouched(DeviceObject, Irp);
        }
        ORVEX_STORE(extension->RemovePending, (BOOLEAN)FALSE);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(DeviceObject, Irp);

    case IRP_MN_STOP_DEVICE:
        Irp->IoStatus.Status = StopDevice(DeviceObject, TRUE);
        return PassDown(DeviceObject, Irp);

    case IRP_MN_QUERY_STOP_DEVICE:
        if (!started) {
            return PassDownUntouched(DeviceObject, Irp);
        }
        if (CountOutstandingPieces(extension) != 0) {
            Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            DecrementPendingIo(DeviceObject);
            return STATUS_UNSUCCESSFUL;
        }
        ORVEX_STORE(extension->StopPending, (BOOLEAN)TRUE);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(DeviceObject, Irp);

    case IRP_MN_CANCEL_STOP_DEVICE:
        if (!started) {
            return PassDownUntouched(DeviceObject, Irp);
        }
        ORVEX_STORE(extension->StopPending, (BOOLEAN)FALSE);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(DeviceObject, Irp);

    default:
        return PassDown(DeviceObject, Irp);
    }
}

static NTSTATUS StopDevice(PDEVICE_OBJECT DeviceObject, BOOLEAN Deconfigure)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);

    /* No further user of the tables from here on, and none still inside. */
    DrainConfigurationUsers(DeviceObject);

    BOOLEAN cancelled = CancelAllPipeTransfers(DeviceObject);
    NTSTATUS aborted = AbortOpenPipes(DeviceObject);
    ORVEX_TRACE("stop: split transfers %s; open pipes aborted, status %08X\n",
                cancelled ? "cancelled" : "none to cancel", (unsigned)aborted);
    EndRemainingTransfers(DeviceObject);
    /* No piece may outlive the pipe records freed below. */
    ASSERT(CountOutstandingPieces(extension) == 0);
    if (Deconfigure) {
        UnconfigureDevice(DeviceObject);
    }
    FreeConfiguration(DeviceObject);

    ORVEX_STORE(extension->DeviceStarted, (BOOLEAN)FALSE);
    ORVEX_STORE(extension->StopPending, (BOOLEAN)FALSE);
    return STATUS_SUCCESS;
}

/* ---- Power ---- */

static NTSTATUS HandleWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    DEVICE_POWER_STATE deviceWake = extension->DeviceCapabilities.DeviceWake;
    ORVEX_STORE(extension->IdlePowerState, deviceWake);

    DEVICE_POWER_STATE current = ORVEX_LOAD(extension->DevicePowerState);
    if (current == PowerDeviceD0 || (LONG)deviceWake > (LONG)current) {
        /* The power manager is told that this request is done with, as for every other. */
        PoStartNextPowerIrp(Irp);
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        DecrementPendingIo(DeviceObject);
        return STATUS_INVALID_DEVICE_STATE;
    }

    ORVEX_STORE(extension->WaitWakeActive, (BOOLEAN)TRUE);

    IoCopyCurrentIrpStackLocationToNext(Irp);
    PoStartNextPowerIrp(Irp);
    NTSTATUS status = SendIrpAndWait(extension->LowerDeviceObject, Irp, NULL, 0);

    ApplyIdlePowerPolicy(DeviceObject, FALSE);
    ORVEX_STORE(extension->WaitWakeActive, (BOOLEAN)FALSE);

    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecrementPendingIo(DeviceObject);
    return status;
}

static NTSTATUS HandleSystemSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    SYSTEM_POWER_STATE systemState = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;

    DEVICE_POWER_STATE deviceState;
    if (systemState == PowerSystemWorking) {
        deviceState = PowerDeviceD0;
    } else if (ORVEX_LOAD(extension->WaitWakeActive) && (LONG)systemState > (LONG)PowerSystemUnspecified &&
               (LONG)systemState < (LONG)PowerSystemMaximum) {
        deviceState = extension->DeviceCapabilities.DeviceState[systemState];
    } else {
        deviceState = PowerDeviceD3;
    }

    if (deviceState == ORVEX_LOAD(extension->DevicePowerState)) {
        return PassPowerDownUntouched(DeviceObject, Irp);
    }

    /* Hold the system request until the device request it causes is done;
     * this call's reference stays taken until then. */
    ORVEX_STORE(extension->HeldSystemPowerIrp, Irp);
    IoMarkIrpPending(Irp);
    POWER_STATE powerState;
    powerState.DeviceState = deviceState;
    NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, powerState,
                                        SystemPowerDeviceComplete, DeviceObject, NULL);
    if (status != STATUS_PENDING) {
        /* No device request will come back to release the system request:
         * pass it down now rather than leave the power manager waiting. */
        ORVEX_STORE(extension->HeldSystemPowerIrp, (PIRP)NULL);
        PassPowerDownUntouched(DeviceObject, Irp);
    }
    return STATUS_PENDING;
}

static NTSTATUS HandleDeviceSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    DEVICE_POWER_STATE deviceState = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;

    if (RecordDevicePowerState(DeviceObject, deviceState)) {
        /* Power-up: recorded, reference given back and next request started
         * once the lower drivers are done. */
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, PowerUpComplete, DeviceObject, TRUE, TRUE, TRUE);
        /* PowerUpComplete replaces the lower drivers' status with its own,
         * so what PoCallDriver returns is not the request's: marked pending,
         * the request's status is taken from the IRP. */
        IoMarkIrpPending(Irp);
        (void)PoCallDriver(extension->LowerDeviceObject, Irp);
        return STATUS_PENDING;
    }
    return PassPowerDownUntouched(DeviceObject, Irp);
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IncrementPendingIo(DeviceObject);

    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return HandleWaitWake(DeviceObject, Irp);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            return HandleSystemSetPower(DeviceObject, Irp);
        }
        return HandleDeviceSetPower(DeviceObject, Irp);
    default:
        /* Queries and the rest are never refused. */
        return PassPowerDownUntouched(DeviceObject, Irp);
    }
}

static BOOLEAN RecordDevicePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    switch (DeviceState) {
    case PowerDeviceD0:
        /* Recorded when the lower drivers have powered the device up. */
        return TRUE;
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
        ORVEX_STORE(extension->DevicePowerState, DeviceState);
        return FALSE;
    default:
        return FALSE;
    }
}

static NTSTATUS NTAPI PowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject;
    PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)Context;
    PDEVICE_EXTENSION extension = DeviceExtensionOf(deviceObject);
    /* The dispatch routine marked the request pending. */
    ORVEX_STORE(extension->DevicePowerState, PowerDeviceD0);
    /* The device is taken to be in D0 whatever the lower drivers said. */
    Irp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(Irp);
    DecrementPendingIo(deviceObject);
    return STATUS_SUCCESS;
}

static VOID NTAPI SystemPowerDeviceComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                            PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    (void)DeviceObject;
    (void)MinorFunction;
    (void)PowerState;
    (void)IoStatus;
    PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)Context;
    PDEVICE_EXTENSION extension = DeviceExtensionOf(deviceObject);

    /* Cleared before the request goes down: its completion may let the power
     * manager send the next system request, which would be held here; and
     * nothing of the extension is touched after the reference is given back. */
    PIRP held = ORVEX_LOAD(extension->HeldSystemPowerIrp);
    ORVEX_STORE(extension->HeldSystemPowerIrp, (PIRP)NULL);
    if (held != NULL) {
        PassPowerDownUntouched(deviceObject, held);
    }
}

/* For the trace. */
static const char* PowerStateName(DEVICE_POWER_STATE State)
{
    switch (State) {
    case PowerDeviceD0:
        return "D0";
    case PowerDeviceD1:
        return "D1";
    case PowerDeviceD2:
        return "D2";
    case PowerDeviceD3:
        return "D3";
    default:
        return "no state yet";
    }
}

static NTSTATUS RequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);

    /* A power-down of our own that was not waited for may still be on its
     * way: the power manager need not deliver it before a later request, and
     * until it is recorded DevicePowerState does not tell where the device is
     * going. So the next request waits for it (callers hold PowerPolicyMutex,
     * which the completion does not need). */
    KeWaitForSingleObject(&extension->SelfPowerIdleEvent, Executive, KernelMode, FALSE, NULL);
    if (DeviceState == ORVEX_LOAD(extension->DevicePowerState)) {
        return STATUS_SUCCESS;
    }

    IncrementPendingIo(DeviceObject);
    ORVEX_STORE(extension->SelfPowerIrpPending, (BOOLEAN)TRUE);
    KeClearEvent(&extension->PowerUpEvent);
    BOOLEAN powerUp = DeviceState == PowerDeviceD0 || (LONG)DeviceState < (LONG)ORVEX_LOAD(extension->IdlePowerState);

    if (InterlockedIncrement(&extension->SelfPowerRequestsInFlight) == 1) {
        KeClearEvent(&extension->SelfPowerIdleEvent);
    }
    ORVEX_TRACE("idle power: %s requested (the device is in %s)\n", PowerStateName(DeviceState),
                PowerStateName(ORVEX_LOAD(extension->DevicePowerState)));
    POWER_STATE powerState;
    powerState.DeviceState = DeviceState;
    NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, powerState,
                                        SelfPowerComplete, DeviceObject, NULL);
    if (status != STATUS_PENDING) {
        if (InterlockedDecrement(&extension->SelfPowerRequestsInFlight) == 0) {
            KeSetEvent(&extension->SelfPowerIdleEvent, 1, FALSE);
        }
        ORVEX_STORE(extension->SelfPowerIrpPending, (BOOLEAN)FALSE);
        DecrementPendingIo(DeviceObject);
        return status;
    }

    if (powerUp) {
        KeWaitForSingleObject(&extension->PowerUpEvent, Executive, KernelMode, FALSE, NULL);
    }
    ORVEX_STORE(extension->SelfPowerIrpPending, (BOOLEAN)FALSE);
    return STATUS_SUCCESS;
}

static VOID NTAPI SelfPowerComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    (void)DeviceObject;
    (void)MinorFunction;
    (void)IoStatus;
    PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)Context;
    PDEVICE_EXTENSION extension = DeviceExtensionOf(deviceObject);

    /* A power-up is what RequestDevicePower waits for; D0 always counts as
     * one, even if a wait-wake has changed the idle state meanwhile. */
    DEVICE_POWER_STATE requested = PowerState.DeviceState;
    if (requested == PowerDeviceD0 || (LONG)requested < (LONG)ORVEX_LOAD(extension->IdlePowerState)) {
        KeSetEvent(&extension->PowerUpEvent, 1, FALSE);
    }
    ASSERT(ORVEX_LOAD(extension->SelfPowerRequestsInFlight) > 0);
    if (InterlockedDecrement(&extension->SelfPowerRequestsInFlight) == 0) {
        KeSetEvent(&extension->SelfPowerIdleEvent, 1, FALSE);
    }
    DecrementPendingIo(deviceObject);
}

NTSTATUS CreatePowerPolicyMutex(VOID)
{
    PowerPolicyMutex = (PKMUTEX)ExAllocatePoolWithTag(NonPagedPool, sizeof(KMUTEX), ORVEX_POOL_TAG);
    if (PowerPolicyMutex == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeMutex(PowerPolicyMutex, 1);
    return STATUS_SUCCESS;
}

VOID DeletePowerPolicyMutex(VOID)
{
    if (PowerPolicyMutex != NULL) {
        ExFreePool(PowerPolicyMutex);
        PowerPolicyMutex = NULL;
    }
}

NTSTATUS ApplyIdlePowerPolicy(PDEVICE_OBJECT DeviceObject, BOOLEAN PowerDown)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    if (!CanAcceptIo(DeviceObject)) {
        return STATUS_DELETE_PENDING;
    }

    /* The decision is taken under the mutex: an open and a close racing on
     * this device must not leave it powered down with a handle open. */
    KeWaitForSingleObject(PowerPolicyMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN anyOpen = ORVEX_LOAD(extension->PipeOpenCount) != 0 || ORVEX_LOAD(extension->DeviceOpenCount) != 0;
    DEVICE_POWER_STATE idle = ORVEX_LOAD(extension->IdlePowerState);
    if (ORVEX_LOAD(extension->HeldSystemPowerIrp) != NULL || ORVEX_LOAD(extension->SelfPowerIrpPending)) {
        /* A system power change or a request of our own is under way. */
    } else if (PowerDown ? anyOpen : !anyOpen) {
        /* Nothing to do: handles remain, or none is open to need power. */
    } else if ((LONG)idle < (LONG)PowerDeviceD1 || (LONG)idle > (LONG)PowerDeviceD3) {
        /* No idle state to use. */
    } else {
        status = RequestDevicePower(DeviceObject, PowerDown ? idle : PowerDeviceD0);
    }
    KeReleaseMutex(PowerPolicyMutex, FALSE);
    return status;
}
