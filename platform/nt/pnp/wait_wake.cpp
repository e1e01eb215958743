// Wait-wake requests as a bus driver holds them on a PDO: pending and
// cancellable until the device wakes the system or the request is cancelled.
#include "pnp_internal.h"

#include <mutex>
#include <unordered_map>

namespace ntpnp {
namespace {

struct HeldRequests {
    std::mutex lock;
    std::unordered_map<PDEVICE_OBJECT, PIRP> irps;
};

HeldRequests& Held()
{
    static HeldRequests* held = new HeldRequests;
    return *held;
}

void CompleteWaitWake(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID NTAPI CancelHeldWaitWake(PDEVICE_OBJECT pdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        HeldRequests& held = Held();
        std::lock_guard<std::mutex> guard(held.lock);
        auto found = held.irps.find(pdo);
        if (found != held.irps.end() && found->second == irp) held.irps.erase(found);
    }
    CompleteWaitWake(irp, STATUS_CANCELLED);
}

// Takes the held request out of the table unless its cancel routine has
// already claimed it; the caller then completes it.
PIRP TakeHeld(PDEVICE_OBJECT pdo)
{
    HeldRequests& held = Held();
    std::lock_guard<std::mutex> guard(held.lock);
    auto found = held.irps.find(pdo);
    if (found == held.irps.end()) return nullptr;
    PIRP irp = found->second;
    if (!IoSetCancelRoutine(irp, nullptr)) return nullptr;  // being cancelled: the cancel routine completes it
    held.irps.erase(found);
    return irp;
}

}  // namespace

NTSTATUS HoldWaitWake(PDEVICE_OBJECT pdo, PIRP irp)
{
    HeldRequests& held = Held();
    std::unique_lock<std::mutex> guard(held.lock);
    if (held.irps.count(pdo)) {
        guard.unlock();
        CompleteWaitWake(irp, STATUS_DEVICE_BUSY);
        return STATUS_DEVICE_BUSY;
    }
    IoMarkIrpPending(irp);
    held.irps[pdo] = irp;
    IoSetCancelRoutine(irp, CancelHeldWaitWake);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before the cancel routine was in place.
        held.irps.erase(pdo);
        guard.unlock();
        CompleteWaitWake(irp, STATUS_CANCELLED);
    }
    return STATUS_PENDING;
}

bool SignalWake(PDEVICE_OBJECT pdo)
{
    PIRP irp = TakeHeld(pdo);
    if (!irp) return false;
    CompleteWaitWake(irp, STATUS_SUCCESS);
    return true;
}

void FailHeldWaitWake(PDEVICE_OBJECT pdo)
{
    if (PIRP irp = TakeHeld(pdo)) CompleteWaitWake(irp, STATUS_NO_SUCH_DEVICE);
}

bool IsWaitWakeHeld(PDEVICE_OBJECT pdo)
{
    HeldRequests& held = Held();
    std::lock_guard<std::mutex> guard(held.lock);
    return held.irps.count(pdo) != 0;
}

}  // namespace ntpnp
