// The power manager: the power requests it originates, the one-at-a-time
// rule for set-power and query-power requests on each device object, and
// the check that every device object a request reached started the next one.
#include "pnp_internal.h"

#include <ntkernel/harness.h>

#include <clock/Clock.h>

#include <chrono>
#include <functional>
#include <deque>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ntpnp {
namespace {

// Set-power and query-power requests of one type (system or device) reach a
// device object one at a time.
enum PowerKind { SystemKind = 0, DeviceKind = 1, KindCount = 2 };

bool IsSerialised(UCHAR minorFunction)
{
    return minorFunction == IRP_MN_SET_POWER || minorFunction == IRP_MN_QUERY_POWER;
}

PowerKind KindOf(PIO_STACK_LOCATION location)
{
    return location->Parameters.Power.Type == SystemPowerState ? SystemKind : DeviceKind;
}

// A device object the request was sent to, and the stack location it got.
struct Visit {
    PDEVICE_OBJECT device;
    PIO_STACK_LOCATION location;
    bool started;
};

struct PowerRequest {
    PIRP irp = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT top = nullptr;
    UCHAR minorFunction = 0;
    POWER_STATE_TYPE type = DevicePowerState;
    POWER_STATE state{};
    bool countsAsBusy = true;  // wait-wake requests may be held for ever
    std::vector<Visit> visits;
    detail::PowerCompletion completed;
};

struct DeviceSlots {
    PIRP active[KindCount] = {nullptr, nullptr};
    std::deque<PIRP> waiting[KindCount];
};

struct PowerManager {
    std::mutex lock;
    clk::ConditionVariable idle;
    std::unordered_map<PIRP, PowerRequest> requests;
    std::unordered_map<PDEVICE_OBJECT, DeviceSlots> slots;
    std::unordered_map<PDEVICE_OBJECT, POWER_STATE> reportedDevice;
    std::unordered_map<PDEVICE_OBJECT, POWER_STATE> reportedSystem;
    int busy = 0;  // requests and sending threads that WaitForPowerIdle waits for
};

// Never destroyed: sending threads may still be finishing when the process
// exits.
PowerManager& Manager()
{
    static PowerManager* manager = new PowerManager;
    return *manager;
}

std::string Describe(PDEVICE_OBJECT device)
{
    std::ostringstream text;
    text << "device object " << static_cast<const void*>(device);
    if (device && device->DriverObject && device->DriverObject->DriverName.Buffer) {
        const UNICODE_STRING& name = device->DriverObject->DriverName;
        std::string narrow;
        for (USHORT i = 0; i < name.Length / sizeof(WCHAR); ++i)
            narrow += static_cast<char>(name.Buffer[i] < 0x80 ? name.Buffer[i] : '?');
        text << " of " << narrow;
    }
    return text.str();
}

// A request for a power thread, and whether WaitForPowerIdle waits for it.
struct PowerWork {
    std::function<void()> run;
    bool busy = false;
};

// The threads the power manager sends from. One that has run its request
// waits a while for another before it ends, so that a device powered up and
// down at every open and close does not start a thread each time; a request
// still never waits for a thread that is busy with another.
struct PowerThreads {
    std::mutex lock;
    clk::ConditionVariable wake;
    std::deque<PowerWork> work;
    int idle = 0;  // waiting threads not yet handed a request
};

constexpr auto PowerThreadLinger = std::chrono::seconds(2);

// Never destroyed, as the manager.
PowerThreads& Threads()
{
    static PowerThreads* threads = new PowerThreads;
    return *threads;
}

// Ends a busy piece of work: after the sending thread has let go of
// everything it touched, so that once WaitForPowerIdle returns no power
// thread is still running a request's last instructions (the leak checks
// that follow it would see memory in transit).
void PowerWorkDone(bool busy)
{
    if (!busy) return;
    PowerManager& manager = Manager();
    std::lock_guard<std::mutex> guard(manager.lock);
    if (--manager.busy == 0) manager.idle.notify_all();
}

void PowerThreadMain(PowerWork work)
{
    PowerThreads& threads = Threads();
    for (;;) {
        work.run();
        work.run = nullptr;
        {
            std::lock_guard<std::mutex> guard(threads.lock);
            ++threads.idle;
        }
        PowerWorkDone(work.busy);
        std::unique_lock<std::mutex> guard(threads.lock);
        // Real time: under simulated time the 2 s passed at the next stall,
        // and a thread was started and ended for nearly every power request.
        if (!threads.wake.linger_for(guard, PowerThreadLinger, [&] { return !threads.work.empty(); })) {
            --threads.idle;
            return;
        }
        // The dispatcher took this thread off the idle count when it queued.
        work = std::move(threads.work.front());
        threads.work.pop_front();
    }
}

// Runs `run` on a power thread of its own; `busy` tells whether
// WaitForPowerIdle waits for it. False when no thread could be started.
bool RunOnPowerThread(std::function<void()> run, bool busy)
{
    PowerManager& manager = Manager();
    if (busy) {
        std::lock_guard<std::mutex> guard(manager.lock);
        ++manager.busy;
    }
    PowerWork work{std::move(run), busy};
    PowerThreads& threads = Threads();
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        if (threads.idle > 0) {
            --threads.idle;
            threads.work.push_back(std::move(work));
            threads.wake.notify_one();
            return true;
        }
    }
    try {
        // The thread takes part in the chain's clock from its creation.
        std::thread(clk::Participating([work = std::move(work)]() mutable {
            PowerThreadMain(std::move(work));
        })).detach();
        return true;
    } catch (const std::system_error&) {
        PowerWorkDone(busy);
        return false;
    }
}

// Sends a request that waited for its slot; called with the slot taken.
void DispatchWaiting(PDEVICE_OBJECT device, PIRP irp)
{
    bool started = RunOnPowerThread([device, irp]() { IoCallDriver(device, irp); }, true);
    if (!started) IoCallDriver(device, irp);
}

// Frees `irp`'s slot on `device` and hands the slot to the next waiting
// request, which the caller sends after dropping the lock.
PIRP ReleaseSlotLocked(PowerManager& manager, PDEVICE_OBJECT device, PowerKind kind, PIRP irp)
{
    auto found = manager.slots.find(device);
    if (found == manager.slots.end() || found->second.active[kind] != irp) return nullptr;
    DeviceSlots& slots = found->second;
    slots.active[kind] = nullptr;
    if (slots.waiting[kind].empty()) {
        if (!slots.active[SystemKind] && !slots.active[DeviceKind] && slots.waiting[SystemKind].empty() &&
            slots.waiting[DeviceKind].empty())
            manager.slots.erase(found);
        return nullptr;
    }
    PIRP next = slots.waiting[kind].front();
    slots.waiting[kind].pop_front();
    slots.active[kind] = next;
    return next;
}

// The completion routine of every request the power manager originates: it
// runs after every driver of the stack has completed the request.
NTSTATUS NTAPI PowerRequestComplete(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    PowerManager& manager = Manager();
    PowerRequest request;
    std::vector<std::pair<PDEVICE_OBJECT, PIRP>> toSend;
    std::vector<std::string> violations;
    {
        std::lock_guard<std::mutex> guard(manager.lock);
        auto found = manager.requests.find(irp);
        if (found == manager.requests.end()) {
            // A second completion of a request already finished and freed.
            violations.push_back("unknown");
        } else {
            request = std::move(found->second);
            manager.requests.erase(found);
        }
        if (violations.empty() && IsSerialised(request.minorFunction)) {
            PowerKind kind = request.type == SystemPowerState ? SystemKind : DeviceKind;
            for (const Visit& visit : request.visits) {
                if (!visit.started) violations.push_back(Describe(visit.device));
                if (PIRP next = ReleaseSlotLocked(manager, visit.device, kind, irp))
                    toSend.emplace_back(visit.device, next);
            }
        }
    }
    if (!request.irp) {
        ntk::ReportViolation(rule::PowerIrpCompletedTwice,
                             "a power request of the power manager completed again after it had finished");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    for (const std::string& device : violations)
        ntk::ReportViolation(rule::PowerIrpNotStarted,
                             device + " completed or passed on a power request without calling PoStartNextPowerIrp");
    for (auto& [device, next] : toSend) DispatchWaiting(device, next);

    if (request.completed) request.completed(&irp->IoStatus);
    IoFreeIrp(irp);
    if (request.countsAsBusy) {
        std::lock_guard<std::mutex> guard(manager.lock);
        if (--manager.busy == 0) manager.idle.notify_all();
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

namespace detail {

NTSTATUS IssuePowerIrp(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state,
                       POWER_ACTION action, PowerCompletion completed, PIRP* irpOut)
{
    if (irpOut) *irpOut = nullptr;
    PDEVICE_OBJECT top = TopOfStack(pdo);
    if (!top) return STATUS_NO_SUCH_DEVICE;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minorFunction;
    if (minorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
        next->Parameters.Power.SystemContext = 0;
        next->Parameters.Power.Type = type;
        next->Parameters.Power.State = state;
        next->Parameters.Power.ShutdownType = action;
    }
    IoSetCompletionRoutine(irp, PowerRequestComplete, nullptr, TRUE, TRUE, TRUE);

    PowerManager& manager = Manager();
    bool busy = minorFunction != IRP_MN_WAIT_WAKE;
    {
        std::lock_guard<std::mutex> guard(manager.lock);
        PowerRequest& request = manager.requests[irp];
        request.irp = irp;
        request.pdo = pdo;
        request.top = top;
        request.minorFunction = minorFunction;
        request.type = type;
        request.state = state;
        request.countsAsBusy = busy;
        request.completed = std::move(completed);
        if (busy) ++manager.busy;
    }
    if (irpOut) *irpOut = irp;
    if (!RunOnPowerThread([top, irp]() { PoCallDriver(top, irp); }, busy)) {
        {
            std::lock_guard<std::mutex> guard(manager.lock);
            manager.requests.erase(irp);
            if (busy && --manager.busy == 0) manager.idle.notify_all();
        }
        if (irpOut) *irpOut = nullptr;
        IoFreeIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_PENDING;
}

NTSTATUS SendPowerIrpAndWait(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state,
                             POWER_ACTION action)
{
    struct Waiter {
        std::mutex lock;
        clk::ConditionVariable done;
        bool finished = false;
        NTSTATUS status = STATUS_PENDING;
    };
    auto waiter = std::make_shared<Waiter>();
    NTSTATUS issued = IssuePowerIrp(
        pdo, minorFunction, type, state, action,
        [waiter](PIO_STATUS_BLOCK ioStatus) {
            std::lock_guard<std::mutex> guard(waiter->lock);
            waiter->status = ioStatus->Status;
            waiter->finished = true;
            waiter->done.notify_all();
        },
        nullptr);
    if (issued != STATUS_PENDING) return issued;
    std::unique_lock<std::mutex> guard(waiter->lock);
    waiter->done.wait(guard, [&] { return waiter->finished; });
    return waiter->status;
}

}  // namespace detail

void WaitForPowerIdle()
{
    PowerManager& manager = Manager();
    std::unique_lock<std::mutex> guard(manager.lock);
    manager.idle.wait(guard, [&] { return manager.busy == 0; });
}

DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT deviceObject)
{
    PowerManager& manager = Manager();
    std::lock_guard<std::mutex> guard(manager.lock);
    auto found = manager.reportedDevice.find(deviceObject);
    return found == manager.reportedDevice.end() ? PowerDeviceUnspecified : found->second.DeviceState;
}

}  // namespace ntpnp

using ntpnp::Manager;

extern "C" {

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    auto& manager = Manager();
    {
        std::lock_guard<std::mutex> guard(manager.lock);
        auto found = manager.requests.find(Irp);
        if (found != manager.requests.end()) {
            found->second.visits.push_back({DeviceObject, next, false});
            if (next->MajorFunction == IRP_MJ_POWER && ntpnp::IsSerialised(next->MinorFunction)) {
                ntpnp::PowerKind kind = ntpnp::KindOf(next);
                ntpnp::DeviceSlots& slots = manager.slots[DeviceObject];
                if (slots.active[kind] && slots.active[kind] != Irp) {
                    // The device object still holds a request of this kind that
                    // its driver has not started the next one after: this one
                    // waits, and goes down as the driver does so.
                    next->Control |= SL_PENDING_RETURNED;
                    slots.waiting[kind].push_back(Irp);
                    return STATUS_PENDING;
                }
                slots.active[kind] = Irp;
            }
        }
    }
    return IoCallDriver(DeviceObject, Irp);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
    auto& manager = Manager();
    PDEVICE_OBJECT device = nullptr;
    PIRP next = nullptr;
    {
        std::lock_guard<std::mutex> guard(manager.lock);
        auto found = manager.requests.find(Irp);
        if (found == manager.requests.end()) return;
        ntpnp::PowerRequest& request = found->second;
        PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
        // The device object whose stack location is current: the latest one
        // given that location (a driver that skips its own location hands
        // it on to the next lower one).
        for (auto visit = request.visits.rbegin(); visit != request.visits.rend(); ++visit) {
            if (visit->location == current) {
                visit->started = true;
                device = visit->device;
                break;
            }
        }
        if (device && ntpnp::IsSerialised(request.minorFunction)) {
            ntpnp::PowerKind kind = request.type == SystemPowerState ? ntpnp::SystemKind : ntpnp::DeviceKind;
            next = ntpnp::ReleaseSlotLocked(manager, device, kind, Irp);
        }
    }
    if (next) ntpnp::DispatchWaiting(device, next);
}

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    if (Irp) *Irp = nullptr;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    // The completion function runs for the driver that asked.
    PDRIVER_OBJECT requester = ntk::CurrentDriver();
    return ntpnp::detail::IssuePowerIrp(
        DeviceObject, MinorFunction, DevicePowerState, PowerState, PowerActionNone,
        [=](PIO_STATUS_BLOCK ioStatus) {
            if (!CompletionFunction) return;
            ntk::DriverScope scope(requester);
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, ioStatus);
        },
        Irp);
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    auto& manager = Manager();
    std::lock_guard<std::mutex> guard(manager.lock);
    auto& table = Type == SystemPowerState ? manager.reportedSystem : manager.reportedDevice;
    POWER_STATE previous{};
    auto found = table.find(DeviceObject);
    if (found != table.end()) previous = found->second;
    table[DeviceObject] = State;
    return previous;
}

}  // extern "C"
