/*
 * Provides the two drivers that the tests stack on each other: a bus driver whose PDO ends each
 * request or holds it, and a function driver whose FDO sits above and passes requests down. Both
 * log each PnP and power request on arrival, and tests take that log to compare the order.
 * Behaviour switches, read as requests arrive, make the FDO refuse, fail or hold them. A held
 * device power request waits in a queue until ReleaseHeldDevicePower sends it on. Log, switches
 * and queue are global, so each test has to leave them clean for the next.
 */
#include "TestDrivers.h"

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>
#include <watchdog/KernelEvent.h>

#include <deque>
#include <mutex>

namespace testdrv {
namespace {

// Power requests reach the drivers on other threads than the test's, so each access to the log
// takes this lock.
std::mutex logLock;
std::vector<std::string> logEntries;

void Log(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(logLock);
    logEntries.push_back(entry);
}

Behaviour behaviour;

std::string PnpName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "query-remove";
    case IRP_MN_REMOVE_DEVICE:
        return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "cancel-remove";
    case IRP_MN_STOP_DEVICE:
        return "stop";
    case IRP_MN_QUERY_STOP_DEVICE:
        return "query-stop";
    case IRP_MN_CANCEL_STOP_DEVICE:
        return "cancel-stop";
    case IRP_MN_SURPRISE_REMOVAL:
        return "surprise-removal";
    default:
        return "pnp-" + std::to_string(minor);
    }
}

std::string PowerName(PIO_STACK_LOCATION stack)
{
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        // The power state enumerations begin with an unspecified value at 0, so the number in the
        // name is one less than the value: PowerSystemSleeping3 is 4 and gives "S3", PowerDeviceD0
        // is 1 and gives "D0".
        return "wait-wake S" + std::to_string(stack->Parameters.WaitWake.PowerState - 1);
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER: {
        std::string text = stack->MinorFunction == IRP_MN_SET_POWER ? "set-power " : "query-power ";
        if (stack->Parameters.Power.Type == SystemPowerState)
            return text + "system S" + std::to_string(stack->Parameters.Power.State.SystemState - 1);
        return text + "device D" + std::to_string(stack->Parameters.Power.State.DeviceState - 1);
    }
    default:
        return "power-" + std::to_string(stack->MinorFunction);
    }
}

// --- The bus driver's PDOs. ---

struct PdoExtension {
    bool missing;
};

// Returns the status from the parameter, because the IRP may no longer exist once it has been
// completed.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI PdoPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Log("pdo " + PnpName(stack->MinorFunction));
    auto* extension = static_cast<PdoExtension*>(pdo->DeviceExtension);
    switch (stack->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE:
        // The PDO itself goes when the test deletes it: the function driver
        // detaches only after this request has come back.
        (void)extension;
        // A wait-wake request still held for this PDO is ended first, so that it does not outlast
        // the device.
        ntpnp::FailHeldWaitWake(pdo);
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return CompleteWith(irp, STATUS_SUCCESS);
    default: {
        // A minor code not handled here keeps the status it arrived with. It is read before the
        // completion, after which the IRP is out of reach.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

NTSTATUS NTAPI PdoPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Log("pdo " + PowerName(stack));
    // Not completed here: the request stays with the PDO until a wake signal, a cancel or the
    // removal ends it.
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE) return ntpnp::HoldWaitWake(pdo, irp);
    // Called before the completion, while the IRP still belongs to this driver.
    PoStartNextPowerIrp(irp);
    return CompleteWith(irp, STATUS_SUCCESS);
}

// --- The function driver. ---

struct FdoExtension {
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    // The system set-power request parked while the device request it caused is running, otherwise
    // null. One slot is enough because the next system request is let in only by
    // PoStartNextPowerIrp.
    PIRP heldSystemIrp;
};

std::mutex heldLock;
std::deque<std::pair<PDEVICE_OBJECT, PIRP>> heldDevicePower;

NTSTATUS NTAPI SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion at this level, so the FDO owns the IRP again and must complete it a
    // second time itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(FdoExtension* extension, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The location is copied and not skipped, because the completion routine needs a stack
    // location of its own below this one. The three TRUE arguments have it called on success,
    // error and cancel alike.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    // The event lives on this stack frame, so a pending request must be waited for before
    // returning. Otherwise the completion routine has already run.
    if (IoCallDriver(extension->lower, irp) == STATUS_PENDING)
        waits::KernelWaitOrExit(&done, "a request the test function driver sent down and waits for");
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(FdoExtension* extension, PIRP irp)
{
    // The lower driver reuses this stack location and no completion routine is set, so the IRP
    // must not be touched after the call.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->lower, irp);
}

NTSTATUS NTAPI FdoPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Log("fdo " + PnpName(stack->MinorFunction));
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower device has to be started before the FDO may use it, so the start is handled on
        // its way back up.
        NTSTATUS status = ForwardAndWait(extension, irp);
        if (NT_SUCCESS(status) && behaviour.failStart) status = STATUS_UNSUCCESSFUL;
        return CompleteWith(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        // Completed here without being passed down, so the PDO never sees a query that the FDO
        // refuses.
        if (behaviour.refuseQueryStop) return CompleteWith(irp, STATUS_UNSUCCESSFUL);
        if (behaviour.completeQueryStopTwice) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (behaviour.refuseQueryRemove) return CompleteWith(irp, STATUS_UNSUCCESSFUL);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension, irp);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = extension->lower;
        NTSTATUS status = PassDown(extension, irp);
        // The remove has to go down while the FDO is still attached. Deletion comes last because
        // the extension is part of the device object.
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension, irp);
    default:
        return PassDown(extension, irp);
    }
}

// Called when the device request made by FdoPower has finished; the context is the FDO. It sends
// the parked system request on down.
VOID NTAPI SystemPowerDeviceDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    auto* fdo = static_cast<PDEVICE_OBJECT>(context);
    auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
    PIRP system = extension->heldSystemIrp;
    // Emptied before PoStartNextPowerIrp, since that call may let in another system request, which
    // uses the same slot.
    extension->heldSystemIrp = nullptr;
    PoStartNextPowerIrp(system);
    IoSkipCurrentIrpStackLocation(system);
    PoCallDriver(extension->lower, system);
}

NTSTATUS NTAPI FdoPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Log("fdo " + PowerName(stack));
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState) {
        POWER_STATE device{};
        // Only the working state maps to D0. Every sleep state gives D3, so even S1 powers the
        // device down fully.
        device.DeviceState =
            stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        // The IRP is parked and marked pending before the device request is made, because the
        // callback may run on another thread before PoRequestPowerIrp returns.
        extension->heldSystemIrp = irp;
        IoMarkIrpPending(irp);
        NTSTATUS status =
            PoRequestPowerIrp(extension->pdo, IRP_MN_SET_POWER, device, SystemPowerDeviceDone, fdo, nullptr);
        // Without a device request there will be no callback, so the system request is passed on
        // here. The return value stays STATUS_PENDING because the IRP has been marked pending.
        if (status != STATUS_PENDING) {
            extension->heldSystemIrp = nullptr;
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            PoCallDriver(extension->lower, irp);
        }
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(fdo, DevicePowerState, stack->Parameters.Power.State);
        if (behaviour.holdDevicePower) {
            // Marked before it is queued: once in the queue, another thread may release it at
            // once.
            IoMarkIrpPending(irp);
            std::lock_guard<std::mutex> guard(heldLock);
            heldDevicePower.emplace_back(fdo, irp);
            return STATUS_PENDING;
        }
        if (!behaviour.forgetStartNext) PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(extension->lower, irp);
    }
    // Queries and wait-wake requests come this way and are passed down without being held.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(extension->lower, irp);
}

NTSTATUS NTAPI FdoAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
    extension->pdo = pdo;
    extension->heldSystemIrp = nullptr;
    extension->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Nothing was attached, so the new device is deleted here; no remove request will come for it.
    if (!extension->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    // IoCreateDevice sets this flag, and nothing can attach above the device until AddDevice
    // clears it.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    Log("fdo add-device");
    return STATUS_SUCCESS;
}

VOID NTAPI FdoUnload(PDRIVER_OBJECT) {}
VOID NTAPI BusUnload(PDRIVER_OBJECT) {}

}  // namespace

void ClearLog()
{
    std::lock_guard<std::mutex> guard(logLock);
    logEntries.clear();
}

std::vector<std::string> TakeLog()
{
    std::lock_guard<std::mutex> guard(logLock);
    std::vector<std::string> taken;
    // Swapped out under the lock, so an entry logged meanwhile lands either in this result or in
    // the next, never in both.
    taken.swap(logEntries);
    return taken;
}

Behaviour& CurrentBehaviour()
{
    // A reference to the live switches: a change takes effect with the next request that reads
    // them.
    return behaviour;
}
void ResetBehaviour()
{
    behaviour = Behaviour{};
}

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = PdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = PdoPower;
    driver->DriverUnload = BusUnload;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = FdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FdoPower;
    // Only the function driver has an AddDevice routine; PDOs are made by CreatePdo instead.
    driver->DriverExtension->AddDevice = FdoAddDevice;
    driver->DriverUnload = FdoUnload;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT CreatePdo(PDRIVER_OBJECT bus)
{
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(bus, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return nullptr;
    static_cast<PdoExtension*>(pdo->DeviceExtension)->missing = false;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

void MarkMissing(PDEVICE_OBJECT pdo)
{
    static_cast<PdoExtension*>(pdo->DeviceExtension)->missing = true;
}

void DeletePdo(PDEVICE_OBJECT pdo)
{
    IoDeleteDevice(pdo);
}

int HeldDevicePowerCount()
{
    std::lock_guard<std::mutex> guard(heldLock);
    return static_cast<int>(heldDevicePower.size());
}

// Sends on the request held longest, or does nothing when none is held, so it may be called at any
// time.
void ReleaseHeldDevicePower()
{
    // Taken out under the lock but sent on without it. Starting the next request may lead back
    // into FdoPower, which takes the same lock to queue it, and this thread would then block
    // itself.
    std::pair<PDEVICE_OBJECT, PIRP> held;
    {
        std::lock_guard<std::mutex> guard(heldLock);
        if (heldDevicePower.empty()) return;
        held = heldDevicePower.front();
        heldDevicePower.pop_front();
    }
    auto* extension = static_cast<FdoExtension*>(held.first->DeviceExtension);
    ntk::DriverScope scope(held.first->DriverObject);
    // Lets the next device request in before this one goes down, so the two may be in the stack at
    // once.
    PoStartNextPowerIrp(held.second);
    IoSkipCurrentIrpStackLocation(held.second);
    PoCallDriver(extension->lower, held.second);
}

}  // namespace testdrv
