// The Plug and Play manager and the power manager of the user-mode kernel,
// as platform code and tests drive them.
//
// A bus driver creates a physical device object (PDO) for each device it
// finds; the Plug and Play manager builds the device stack on it by calling
// the function driver's AddDevice, starts it, and later stops or removes it
// with the requests, in the orders, that the real manager sends. Every Plug
// and Play request goes to the top of the stack and is waited for; the
// manager sends them one at a time, whatever thread asks.
//
// The power manager (PoCallDriver, PoStartNextPowerIrp, PoRequestPowerIrp,
// PoSetPowerState, declared in <ntkernel/wdm.h>) sends the power requests it
// originates from threads of its own, so that their completions arrive on
// other threads than the requester's, as in the real system. Set-power and
// query-power requests reach each device object one at a time: the next one
// of the same kind (system or device) waits until the driver holding the
// current one has called PoStartNextPowerIrp. The verifier reports a power
// request that a device object saw but never started; a Plug and Play
// request completed twice is reported by the kernel's own check, since the
// manager's requests are finished by the kernel at their top.
#pragma once

#include <ntkernel/wdm.h>

#include <clock/Clock.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace ntpnp {

// The rules the managers add to the verifier, as named in its reports.
namespace rule {
inline constexpr std::string_view PowerIrpNotStarted = "power-irp-not-started";
inline constexpr std::string_view PowerIrpCompletedTwice = "power-irp-completed-twice";
}  // namespace rule

enum class NodeState {
    Added,  // AddDevice done, never started (or the last start failed)
    Started,
    Stopped,  // stopped for resource rebalancing; can be started again
    SurpriseRemoved,  // the device is gone; the remove follows when no handle is open
    Removed,  // the stack has been torn down: the node is only a record now
};

const char* NodeStateName(NodeState state);

// One device and the stack built on its PDO.
class DeviceNode {
public:
    virtual ~DeviceNode() = default;

    virtual PDEVICE_OBJECT Pdo() const = 0;
    virtual PDRIVER_OBJECT FunctionDriver() const = 0;
    virtual NodeState State() const = 0;

    // --- Sequences, as the real manager runs them. ---

    // IRP_MN_START_DEVICE down the stack. Fails on a removed node.
    virtual NTSTATUS Start() = 0;
    // Query-stop; refused: cancel-stop and the refusal is returned;
    // accepted: stop. The node is then Stopped.
    virtual NTSTATUS Stop() = 0;
    // Resource rebalancing: Stop, then Start again.
    virtual NTSTATUS Rebalance() = 0;
    // Orderly removal (the user ejects the device). Vetoed with
    // STATUS_DEVICE_BUSY, before any request is sent, while a handle is open
    // on the device. Otherwise query-remove; refused: cancel-remove and the
    // refusal is returned; accepted: remove, and the node is Removed.
    virtual NTSTATUS Remove() = 0;
    // The device has vanished (the bus driver no longer reports it).
    // IRP_MN_SURPRISE_REMOVAL now; IRP_MN_REMOVE_DEVICE as soon as no handle
    // is open on the device: at once, or when the last one is closed.
    virtual NTSTATUS SurpriseRemove() = 0;

    // --- Single requests, for tests of a driver's reactions. ---

    // One Plug and Play request with the given minor function, sent to the
    // top of the stack and waited for; nothing else is sent and the node's
    // state follows only start, stop, surprise removal and remove.
    virtual NTSTATUS SendPnp(UCHAR minorFunction) = 0;

    // --- Power. ---

    // System sleep (query-power, then set-power, for the state) or wake
    // (set-power to PowerSystemWorking): the system request goes to the top
    // of the stack and is waited for, with the device requests it causes.
    // A refused query is returned and no set-power follows.
    virtual NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state) = 0;
    // A device set-power request from outside the stack, as a power policy
    // owner above the driver would send it; waited for.
    virtual NTSTATUS SetDevicePower(DEVICE_POWER_STATE state) = 0;
    // One power request of any minor function sent to the top of the stack
    // and waited for (query-power of a device state, power sequence...).
    virtual NTSTATUS SendPower(UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state) = 0;

    // Arms the device for wake from `systemState`: an IRP_MN_WAIT_WAKE sent
    // down the stack, which the bus driver holds. `done` runs with its final
    // status once the device wakes the system, the request is refused or it
    // is cancelled. Only one at a time; FALSE when one is already armed or
    // no request could be allocated.
    virtual bool ArmWake(SYSTEM_POWER_STATE systemState, std::function<void(NTSTATUS)> done) = 0;
    // Cancels the armed wait-wake request, if any, and waits until it has
    // completed.
    virtual void DisarmWake() = 0;

    // --- Handles, for the I/O manager's side (win32 device handles). ---

    // Counts an open in progress or an open handle. FALSE (nothing counted)
    // when the device has been removed or its removal has begun: the create
    // then fails with STATUS_NO_SUCH_DEVICE.
    virtual bool AcquireHandle() = 0;
    // Gives back what AcquireHandle counted, after the create failed or the
    // close completed. The last release of a surprise-removed device sends
    // its remove request.
    virtual void ReleaseHandle() = 0;
    virtual int OpenHandles() const = 0;
};

using DeviceNodePtr = std::shared_ptr<DeviceNode>;

// Calls functionDriver's AddDevice for the PDO a bus driver created. A
// failed AddDevice gives its status and no node.
NTSTATUS AddDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT functionDriver, DeviceNodePtr* node);

// A device arrives: AddDevice, then start. When the start fails, the stack
// is torn down with IRP_MN_REMOVE_DEVICE as the real manager does, the node
// is Removed and the start's status is returned.
NTSTATUS PlugDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT functionDriver, DeviceNodePtr* node);

// The node whose stack stands on `deviceObject` (its PDO or any device
// object attached above it); null when the manager knows none or it has
// been removed. A node whose removal has begun is still found (its
// AcquireHandle refuses).
DeviceNodePtr FindNode(PDEVICE_OBJECT deviceObject);

// Holds off every Plug and Play request (start, stop, removal) while the
// returned lock is held. An open resolves its device's name, references the
// device and counts its handle under it, so that no removal can delete the
// device between the reference and the count. Hold it briefly, and never
// while waiting for a driver.
std::unique_lock<clk::RecursiveMutex> HoldDeviceTree();

// Waits until every power request the power manager has sent has completed
// and its completion function has returned, and the thread that sent it has
// freed what it held for it (power-downs are not waited for by the drivers
// that ask for them; the leak checks after an unload rely on this).
void WaitForPowerIdle();

// The device power state a device object last reported with PoSetPowerState
// (PowerDeviceUnspecified when never).
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT deviceObject);

// --- For bus drivers: holding wait-wake requests on a PDO. ---

// Holds an IRP_MN_WAIT_WAKE that reached the PDO: marks it pending, makes it
// cancellable and returns STATUS_PENDING. A second request while one is held
// is completed with STATUS_DEVICE_BUSY and that status is returned. The
// bus driver returns this routine's result from its dispatch routine.
NTSTATUS HoldWaitWake(PDEVICE_OBJECT pdo, PIRP irp);
// The device signals wake: completes the held request with STATUS_SUCCESS.
// FALSE when none is held.
bool SignalWake(PDEVICE_OBJECT pdo);
// The PDO goes away: completes a held request with STATUS_NO_SUCH_DEVICE.
void FailHeldWaitWake(PDEVICE_OBJECT pdo);
bool IsWaitWakeHeld(PDEVICE_OBJECT pdo);

}  // namespace ntpnp
