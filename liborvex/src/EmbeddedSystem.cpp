// The embedded camera system: this process's user-mode kernel with the
// simulated USB bus, the orvex driver and the simulated camera.
#include <orvex/embedded.h>
#include <orvex/testing.h>

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>
#include <simcamera/SimCamera.h>
#include <usbbus/bus.h>

#include <clock/Clock.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace orvex::embedded {
namespace {

struct System {
    std::unique_ptr<usbbus::UsbBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<simcamera::SimCamera> camera;
    // The camera's PDO while it is plugged in; null after an unplug.
    PDEVICE_OBJECT pdo = nullptr;
    // Every device the camera has been, so that Shutdown can see each removed.
    std::vector<ntpnp::DeviceNodePtr> nodes;
    std::size_t violationsAtStart = 0;
    // The submitting thread of each URB since recording started.
    std::shared_ptr<std::mutex> recordLock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::thread::id>> submitters = std::make_shared<std::vector<std::thread::id>>();
};

// Held across a start, a plug and a shutdown, which wait on the chain's
// clock: a thread waiting for it is blocked in the clock's eyes.
clk::Mutex systemLock;
// Never destroyed at exit: the program leaves the system running, and its
// threads end with the process.
System* running = nullptr;

// The camera's PDO while it is on the wire: a camera that stopped answering
// has been reported gone by the bus on its own.
PDEVICE_OBJECT PluggedPdoLocked(System& system)
{
    if (system.pdo && !system.bus->IsPresent(system.pdo)) system.pdo = nullptr;
    return system.pdo;
}

// A device of the past that is still on its way out: not yet told it has
// gone, or gone with no handle left but not yet removed.
bool Departing(const ntpnp::DeviceNodePtr& node)
{
    ntpnp::NodeState state = node->State();
    if (state == ntpnp::NodeState::Removed) return false;
    return state != ntpnp::NodeState::SurpriseRemoved || node->OpenHandles() == 0;
}

bool WaitForDeparted(std::vector<ntpnp::DeviceNodePtr> departed)
{
    auto deadline = clk::Clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool waiting = false;
        for (const auto& node : departed) waiting = waiting || Departing(node);
        if (!waiting) return true;
        if (clk::Clock::now() > deadline) return false;
        clk::SleepFor(std::chrono::milliseconds(1));
    }
}

// The devices the camera was before the one plugged in now.
std::vector<ntpnp::DeviceNodePtr> PastNodesLocked(System& system)
{
    std::vector<ntpnp::DeviceNodePtr> past;
    PDEVICE_OBJECT current = PluggedPdoLocked(system);
    for (const auto& node : system.nodes)
        if (!current || node->Pdo() != current) past.push_back(node);
    return past;
}

bool PlugLocked(System& system)
{
    // A camera that vanished answers again once it is plugged back in.
    system.camera->VanishAfterPolls(std::nullopt);
    system.camera->SetPresent(true);
    PDEVICE_OBJECT pdo = system.bus->Plug(*system.camera);
    if (!pdo) return false;
    ntpnp::DeviceNodePtr node;
    NTSTATUS status = ntpnp::PlugDevice(pdo, system.driver, &node);
    if (node) system.nodes.push_back(node);
    if (!NT_SUCCESS(status)) {
        // The manager has removed the stack again; the PDO goes with the bus.
        system.bus->Unplug(pdo, false);
        return false;
    }
    system.pdo = pdo;
    return true;
}

// Takes every device of the system out in order; false when one is still
// held open (it cannot be removed, so nothing may be unloaded).
bool RemoveAllLocked(System& system)
{
    ntpnp::WaitForPowerIdle();
    bool inOrder = true;
    for (auto& node : system.nodes) {
        ntpnp::NodeState state = node->State();
        if (state == ntpnp::NodeState::Removed) continue;
        if (state == ntpnp::NodeState::SurpriseRemoved) {
            inOrder = false;  // waits for its last handle
            continue;
        }
        node->Remove();
        if (node->State() != ntpnp::NodeState::Removed) inOrder = false;
    }
    ntpnp::WaitForPowerIdle();
    return inOrder;
}

}  // namespace

bool Start()
{
    std::lock_guard<clk::Mutex> guard(systemLock);
    if (running) return true;
    auto system = std::make_unique<System>();
    system->violationsAtStart = ntk::ViolationsReported();
    system->bus = std::make_unique<usbbus::UsbBus>();
    ntk::DriverOptions options;
    options.name = u"orvex";
    options.underTest = true;
    if (!NT_SUCCESS(ntk::LoadDriver(DriverEntry, &system->driver, options))) {
        system->bus.reset();
        return false;
    }
    system->camera = std::make_unique<simcamera::SimCamera>();
    if (!PlugLocked(*system)) {
        RemoveAllLocked(*system);
        ntk::UnloadDriver(system->driver);
        system->bus.reset();
        return false;
    }
    running = system.release();
    return true;
}

bool IsRunning()
{
    std::lock_guard<clk::Mutex> guard(systemLock);
    return running != nullptr;
}

ShutdownReport Shutdown()
{
    ShutdownReport report;
    std::lock_guard<clk::Mutex> guard(systemLock);
    if (!running) return report;
    report.wasRunning = true;
    System* system = running;
    report.removedInOrder = RemoveAllLocked(*system);
    if (!report.removedInOrder) {
        // A handle is still open on a device: nothing can be taken down
        // under it. The system stays as it is.
        report.violations = ntk::ViolationsReported() - system->violationsAtStart;
        return report;
    }
    running = nullptr;
    {
        // What the driver still holds after its DriverUnload is reported by
        // the kernel as pool leaks; they are taken into the report here.
        ntk::ViolationCapture capture;
        ntk::UnloadDriver(system->driver);
        for (const ntk::Violation& violation : capture.Violations()) {
            if (violation.rule == ntk::rule::PoolLeak) ++report.poolBlocksLeft;
            report.unloadReports.push_back(violation.rule + ": " + violation.message);
        }
    }
    system->nodes.clear();
    system->bus.reset();
    system->camera.reset();
    report.violations = ntk::ViolationsReported() - system->violationsAtStart;
    delete system;
    return report;
}

simcamera::SimCamera* Camera()
{
    std::lock_guard<clk::Mutex> guard(systemLock);
    return running ? running->camera.get() : nullptr;
}

bool UnplugCamera()
{
    std::lock_guard<clk::Mutex> guard(systemLock);
    if (!running || !PluggedPdoLocked(*running)) return false;
    PDEVICE_OBJECT pdo = running->pdo;
    running->pdo = nullptr;
    running->bus->Unplug(pdo, true);
    return true;
}

bool PlugCamera()
{
    std::lock_guard<clk::Mutex> guard(systemLock);
    if (!running || PluggedPdoLocked(*running)) return false;
    // The camera's last device must be out of the way first, or it would
    // still be the first instance of the interface that opens find.
    WaitForDeparted(PastNodesLocked(*running));
    return PlugLocked(*running);
}

bool WaitForDepartedDevices()
{
    std::vector<ntpnp::DeviceNodePtr> past;
    {
        std::lock_guard<clk::Mutex> guard(systemLock);
        if (!running) return true;
        past = PastNodesLocked(*running);
    }
    return WaitForDeparted(std::move(past));
}

bool IsCameraPlugged()
{
    std::lock_guard<clk::Mutex> guard(systemLock);
    return running && PluggedPdoLocked(*running);
}

}  // namespace orvex::embedded

namespace orvex::testing {

using embedded::running;
using embedded::systemLock;

void StartRecordingTransfers()
{
    std::lock_guard<clk::Mutex> guard(systemLock);
    if (!running || !running->pdo) return;
    running->bus->ClearUrbHistory(running->pdo);
    {
        std::lock_guard<std::mutex> record(*running->recordLock);
        running->submitters->clear();
    }
    running->bus->SetUrbObserver(running->pdo,
                                 [lock = running->recordLock, submitters = running->submitters](const URB&) {
                                     std::lock_guard<std::mutex> record(*lock);
                                     submitters->push_back(std::this_thread::get_id());
                                 });
}

std::vector<BusTransfer> RecordedTransfers()
{
    std::vector<BusTransfer> transfers;
    std::lock_guard<clk::Mutex> guard(systemLock);
    if (!running || !running->pdo) return transfers;
    std::vector<usbbus::UrbRecord> history = running->bus->UrbHistory(running->pdo);
    std::vector<std::thread::id> submitters;
    {
        std::lock_guard<std::mutex> record(*running->recordLock);
        submitters = *running->submitters;
    }
    for (std::size_t i = 0; i < history.size(); ++i) {
        const usbbus::UrbRecord& urb = history[i];
        if (urb.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && !urb.IsControl) continue;
        BusTransfer transfer;
        transfer.isControl = urb.IsControl;
        transfer.requestType = urb.Setup.bmRequestType;
        transfer.request = urb.Setup.bRequest;
        transfer.value = urb.Setup.wValue;
        transfer.index = urb.Setup.wIndex;
        transfer.endpointAddress = urb.EndpointAddress;
        transfer.requestedLength = urb.RequestedLength;
        transfer.hasMdl = urb.HasMdl;
        if (i < submitters.size()) transfer.submitter = submitters[i];
        transfer.completed = urb.Completed;
        transfer.status = urb.Status;
        transfer.returnedLength = urb.ReturnedLength;
        transfers.push_back(transfer);
    }
    return transfers;
}

void SetVerifierListener(std::function<void(const std::string& rule, const std::string& message)> listener)
{
    if (!listener) {
        ntk::SetViolationHandler({});
        return;
    }
    ntk::SetViolationHandler([listener = std::move(listener)](const ntk::Violation& violation) {
        listener(violation.rule, violation.message);
    });
}

}  // namespace orvex::testing
