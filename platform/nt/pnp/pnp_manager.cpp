// The Plug and Play manager: device nodes, the stacks built on them, and the
// start, stop and removal sequences sent to them.
#include "pnp_internal.h"

#include <ntkernel/harness.h>

#include <clock/Clock.h>

#include <mutex>
#include <thread>
#include <vector>

namespace ntpnp {

const char* NodeStateName(NodeState state)
{
    switch (state) {
    case NodeState::Added:
        return "added";
    case NodeState::Started:
        return "started";
    case NodeState::Stopped:
        return "stopped";
    case NodeState::SurpriseRemoved:
        return "surprise-removed";
    case NodeState::Removed:
        return "removed";
    }
    return "?";
}

namespace {

// Plug and Play requests go out one at a time, whichever node and thread.
// Held across the drivers' waits (a stop may wait out a device's time
// limit), so a thread waiting for it is one of the clock's blocked threads.
clk::RecursiveMutex& PnpLock()
{
    static clk::RecursiveMutex* lock = new clk::RecursiveMutex;
    return *lock;
}

class Node;

struct NodeTable {
    std::mutex lock;
    std::vector<std::weak_ptr<Node>> nodes;
};

NodeTable& Nodes()
{
    static NodeTable* table = new NodeTable;
    return *table;
}

class Node final : public DeviceNode, public std::enable_shared_from_this<Node> {
public:
    Node(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver) : pdo_(pdo), driver_(driver) {}

    PDEVICE_OBJECT Pdo() const override { return pdo_; }
    PDRIVER_OBJECT FunctionDriver() const override { return driver_; }
    NodeState State() const override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return state_;
    }

    // Whether `device` is the PDO or stands above it in this node's stack.
    bool Holds(PDEVICE_OBJECT device) const
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (state_ == NodeState::Removed) return false;
        }
        // The stack's links change while its removal detaches it, under the
        // kernel's device lock: they are read under that lock too.
        return device && ntk::BottomOfStack(device) == pdo_;
    }

    NTSTATUS Start() override
    {
        std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
        if (IsGone()) return STATUS_NO_SUCH_DEVICE;
        NTSTATUS status = detail::SendPnpIrpAndWait(pdo_, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION s) {
            s->Parameters.StartDevice.AllocatedResources = nullptr;
            s->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
        });
        if (NT_SUCCESS(status)) SetState(NodeState::Started);
        return status;
    }

    NTSTATUS Stop() override
    {
        std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
        if (IsGone()) return STATUS_NO_SUCH_DEVICE;
        NTSTATUS status = detail::SendPnpIrpAndWait(pdo_, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(status)) {
            detail::SendPnpIrpAndWait(pdo_, IRP_MN_CANCEL_STOP_DEVICE);
            return status;
        }
        status = detail::SendPnpIrpAndWait(pdo_, IRP_MN_STOP_DEVICE);
        SetState(NodeState::Stopped);
        return status;
    }

    NTSTATUS Rebalance() override
    {
        std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
        NTSTATUS status = Stop();
        if (!NT_SUCCESS(status)) return status;
        return Start();
    }

    NTSTATUS Remove() override
    {
        std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (state_ == NodeState::Removed || state_ == NodeState::SurpriseRemoved || removing_)
                return STATUS_NO_SUCH_DEVICE;
            // An application still holds the device: the removal is vetoed
            // before the drivers hear of it.
            if (handles_ > 0) return STATUS_DEVICE_BUSY;
            removing_ = true;
        }
        NTSTATUS status = detail::SendPnpIrpAndWait(pdo_, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status)) {
            detail::SendPnpIrpAndWait(pdo_, IRP_MN_CANCEL_REMOVE_DEVICE);
            std::lock_guard<std::mutex> guard(lock_);
            removing_ = false;
            return status;
        }
        bool openedMeanwhile;
        {
            std::lock_guard<std::mutex> guard(lock_);
            openedMeanwhile = handles_ > 0;
            if (openedMeanwhile) removing_ = false;
        }
        if (openedMeanwhile) {
            // A handle opened between the check above and the query: the
            // removal is vetoed after all.
            detail::SendPnpIrpAndWait(pdo_, IRP_MN_CANCEL_REMOVE_DEVICE);
            return STATUS_DEVICE_BUSY;
        }
        return SendRemove();
    }

    NTSTATUS SurpriseRemove() override
    {
        std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
        bool removeNow;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (state_ == NodeState::Removed || state_ == NodeState::SurpriseRemoved || removing_)
                return STATUS_NO_SUCH_DEVICE;
        }
        NTSTATUS status = detail::SendPnpIrpAndWait(pdo_, IRP_MN_SURPRISE_REMOVAL);
        {
            std::lock_guard<std::mutex> guard(lock_);
            state_ = NodeState::SurpriseRemoved;
            removeNow = handles_ == 0;
            if (removeNow) removing_ = true;
        }
        if (removeNow) SendRemove();
        return status;
    }

    NTSTATUS SendPnp(UCHAR minorFunction) override
    {
        std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
        if (IsGone()) return STATUS_NO_SUCH_DEVICE;
        if (minorFunction == IRP_MN_REMOVE_DEVICE) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                removing_ = true;
            }
            return SendRemove();
        }
        NTSTATUS status = detail::SendPnpIrpAndWait(pdo_, minorFunction);
        if (minorFunction == IRP_MN_START_DEVICE && NT_SUCCESS(status))
            SetState(NodeState::Started);
        else if (minorFunction == IRP_MN_STOP_DEVICE)
            SetState(NodeState::Stopped);
        else if (minorFunction == IRP_MN_SURPRISE_REMOVAL)
            SetState(NodeState::SurpriseRemoved);
        return status;
    }

    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state) override
    {
        if (state <= PowerSystemUnspecified || state >= PowerSystemMaximum) return STATUS_INVALID_PARAMETER;
        // A system power change and a Plug and Play request exclude each
        // other: otherwise a removal (a replug, or the last close after a
        // surprise removal) could delete the stack's device objects between
        // the power request being aimed at the top of the stack and its
        // arrival there.
        std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
        if (IsGone()) return STATUS_NO_SUCH_DEVICE;
        POWER_STATE power{};
        power.SystemState = state;
        POWER_ACTION action = state == PowerSystemWorking     ? PowerActionNone
                              : state == PowerSystemHibernate ? PowerActionHibernate
                              : state == PowerSystemShutdown  ? PowerActionShutdown
                                                              : PowerActionSleep;
        if (state != PowerSystemWorking) {
            NTSTATUS query = detail::SendPowerIrpAndWait(pdo_, IRP_MN_QUERY_POWER, SystemPowerState, power, action);
            if (!NT_SUCCESS(query)) return query;
        }
        return detail::SendPowerIrpAndWait(pdo_, IRP_MN_SET_POWER, SystemPowerState, power, action);
    }

    NTSTATUS SetDevicePower(DEVICE_POWER_STATE state) override
    {
        POWER_STATE power{};
        power.DeviceState = state;
        return SendPower(IRP_MN_SET_POWER, DevicePowerState, power);
    }

    NTSTATUS SendPower(UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state) override
    {
        if (IsGone()) return STATUS_NO_SUCH_DEVICE;
        return detail::SendPowerIrpAndWait(pdo_, minorFunction, type, state, PowerActionNone);
    }

    bool ArmWake(SYSTEM_POWER_STATE systemState, std::function<void(NTSTATUS)> done) override
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (wakeArmed_ || state_ == NodeState::Removed) return false;
        wakeArmed_ = true;
        wakeIrp_ = nullptr;
        guard.unlock();

        POWER_STATE power{};
        power.SystemState = systemState;
        std::weak_ptr<Node> self = weak_from_this();
        PIRP irp = nullptr;
        NTSTATUS issued = detail::IssuePowerIrp(
            pdo_, IRP_MN_WAIT_WAKE, SystemPowerState, power, PowerActionNone,
            [self, done = std::move(done)](PIO_STATUS_BLOCK ioStatus) {
                NTSTATUS status = ioStatus->Status;
                if (auto node = self.lock()) {
                    std::unique_lock<std::mutex> g(node->lock_);
                    // The IRP is freed when this returns: a DisarmWake on
                    // another thread must be out of IoCancelIrp first.
                    node->wakeDone_.wait(g, [&] {
                        return !node->cancellingWake_ || node->cancellingThread_ == std::this_thread::get_id();
                    });
                    node->wakeArmed_ = false;
                    node->wakeIrp_ = nullptr;
                    node->wakeDone_.notify_all();
                }
                if (done) done(status);
            },
            &irp);
        guard.lock();
        if (issued != STATUS_PENDING) {
            wakeArmed_ = false;
            return false;
        }
        // The request may already have completed (refused by the driver).
        if (wakeArmed_) wakeIrp_ = irp;
        wakeDone_.notify_all();
        return true;
    }

    void DisarmWake() override
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!wakeArmed_) return;
        wakeDone_.wait(guard, [&] { return !wakeArmed_ || wakeIrp_; });
        if (wakeArmed_ && wakeIrp_ && !cancellingWake_) {
            // The completion may run inside IoCancelIrp on this thread, or
            // on another one, which then waits until IoCancelIrp is done
            // with the IRP.
            PIRP irp = wakeIrp_;
            cancellingWake_ = true;
            cancellingThread_ = std::this_thread::get_id();
            guard.unlock();
            IoCancelIrp(irp);
            guard.lock();
            cancellingWake_ = false;
            wakeDone_.notify_all();
        }
        wakeDone_.wait(guard, [&] { return !wakeArmed_; });
    }

    bool AcquireHandle() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == NodeState::Removed || removing_) return false;
        ++handles_;
        return true;
    }

    void ReleaseHandle() override
    {
        bool removeNow = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (handles_ > 0) --handles_;
            if (handles_ == 0 && state_ == NodeState::SurpriseRemoved && !removing_) {
                removing_ = true;
                removeNow = true;
            }
        }
        if (removeNow) {
            std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
            SendRemove();
        }
    }

    int OpenHandles() const override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return handles_;
    }

private:
    bool IsGone() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return state_ == NodeState::Removed || state_ == NodeState::SurpriseRemoved || removing_;
    }

    void SetState(NodeState state)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ != NodeState::Removed) state_ = state;
    }

    // IRP_MN_REMOVE_DEVICE: the drivers tear the stack down; afterwards no
    // device object of it may be touched. Called with the PnP lock held and
    // removing_ set.
    NTSTATUS SendRemove()
    {
        NTSTATUS status = detail::SendPnpIrpAndWait(pdo_, IRP_MN_REMOVE_DEVICE);
        std::lock_guard<std::mutex> guard(lock_);
        state_ = NodeState::Removed;
        return status;
    }

    PDEVICE_OBJECT const pdo_;
    PDRIVER_OBJECT const driver_;
    mutable std::mutex lock_;
    NodeState state_ = NodeState::Added;
    bool removing_ = false;
    int handles_ = 0;
    bool wakeArmed_ = false;
    PIRP wakeIrp_ = nullptr;
    bool cancellingWake_ = false;
    std::thread::id cancellingThread_;
    clk::ConditionVariable wakeDone_;
};

}  // namespace

NTSTATUS AddDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT functionDriver, DeviceNodePtr* node)
{
    if (node) node->reset();
    if (!pdo || !functionDriver || !functionDriver->DriverExtension || !functionDriver->DriverExtension->AddDevice)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
    NTSTATUS status = ntk::CallAddDevice(functionDriver, pdo);
    if (!NT_SUCCESS(status)) return status;
    auto created = std::make_shared<Node>(pdo, functionDriver);
    {
        NodeTable& table = Nodes();
        std::lock_guard<std::mutex> guard(table.lock);
        std::erase_if(table.nodes, [](const std::weak_ptr<Node>& n) {
            auto alive = n.lock();
            return !alive || alive->State() == NodeState::Removed;
        });
        table.nodes.push_back(created);
    }
    if (node) *node = created;
    return status;
}

NTSTATUS PlugDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT functionDriver, DeviceNodePtr* node)
{
    std::lock_guard<clk::RecursiveMutex> pnp(PnpLock());
    DeviceNodePtr added;
    NTSTATUS status = AddDevice(pdo, functionDriver, &added);
    if (node) *node = added;
    if (!NT_SUCCESS(status)) return status;
    status = added->Start();
    if (!NT_SUCCESS(status)) {
        // A device that cannot start is taken out of the tree again.
        added->SendPnp(IRP_MN_REMOVE_DEVICE);
    }
    return status;
}

std::unique_lock<clk::RecursiveMutex> HoldDeviceTree()
{
    return std::unique_lock<clk::RecursiveMutex>(PnpLock());
}

DeviceNodePtr FindNode(PDEVICE_OBJECT deviceObject)
{
    NodeTable& table = Nodes();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& weak : table.nodes) {
        auto node = weak.lock();
        if (node && node->Holds(deviceObject)) return node;
    }
    return nullptr;
}

}  // namespace ntpnp
