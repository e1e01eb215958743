// The bus driver's own records: devices, pipes, queued requests, faults, and
// the implementation class behind usbbus::UsbBus.
//
// Locking: one mutex per bus (Impl::lock_) guards every record below. It is
// never held while a device model is called, while an IRP is completed, or
// while the kernel is asked to do anything that may call back into the bus.
#pragma once

#include <usbbus/bus.h>

#include "RequestRing.h"

#include <atomic>
#include <chrono>
#include <clock/Clock.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace usbbus::detail {

struct Device;

// One request the bus has accepted and not yet completed.
struct Request {
    PIRP irp = nullptr;
    PURB urb = nullptr;  // null for a port reset
    std::size_t record = 0;  // serial of its Device::history entry, when hasRecord
    bool hasRecord = false;
    std::optional<Fault> fault;  // fail it this way instead of carrying it out
};

// A pipe of the current configuration, or the default control pipe.
struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    UCHAR endpointAddress = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maximumPacketSize = 0;
    ULONG maximumTransferSize = 0;
    RequestRing<Request> queue;
    // The head request answered Nak: nothing moves on this pipe until the
    // model's data-ready listener names its endpoint.
    bool waitingForData = false;
    // Bumped by every data-ready notice, so a notice that arrives while the
    // bus thread is still in the model call that answered Nak is not lost.
    std::uint64_t readyGeneration = 0;
    // Requests of this pipe the bus thread has taken off the queue and is
    // carrying out.
    std::size_t inFlight = 0;
    // A transfer failed with a halting status: nothing moves on the pipe
    // until a pipe reset, a port reset or a new configuration.
    bool halted = false;
};

// Whether a bulk or interrupt transfer that ended with this status halts its
// pipe: every hardware error does; a cancellation and a vanished device do
// not.
inline bool HaltsPipe(USBD_STATUS status)
{
    return USBD_HALTED(status) && status != USBD_STATUS_CANCELED && status != USBD_STATUS_DEVICE_GONE;
}

// The most a control transfer of a low- or full-speed device carries.
constexpr ULONG FULL_SPEED_CONTROL_LIMIT = 4096;

// The key of a fault rule: which kind of request and which function.
enum class FaultKind { Urb, ResetPort, Pnp, Power };

struct FaultRule {
    FaultKind kind;
    unsigned code;
    Fault fault;
    std::uint32_t seen = 0;
};

// An abort-pipe request waiting for requests that cancel routines are
// taking off its pipe.
struct PendingAbort {
    Request request;
    Pipe* pipe;
    std::vector<PIRP> leftBehind;
};

struct InterfaceSetting {
    UCHAR number = 0;
    UCHAR alternate = 0;
};

struct Device {
    UsbBus::Impl* bus = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    usb::DeviceModel* model = nullptr;
    usb::Speed speed = usb::Speed::Full;

    bool present = true;  // on the wire: the model may be called
    bool drained = false;  // Unplug has failed everything queued
    bool reported = false;  // the PnP manager has been told it is missing
    bool deleted = false;  // IoDeleteDevice done (or pending below)
    bool deletePending = false;  // deleted once nothing is attached any more
    bool busy = false;  // the bus thread is working on one of its requests
    // Threads holding this record outside the lock (the notifier, an
    // Unplug): a deleted device's record is freed only when none does.
    std::uint32_t pins = 0;
    std::uint64_t serial = 0;  // names it to the model's listener, which may outlive it
    PdoState state = PdoState::Added;
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    DEVICE_CAPABILITIES capabilities{};

    Pipe defaultPipe;  // control requests
    std::map<USBD_PIPE_HANDLE, std::unique_ptr<Pipe>> pipes;  // of the current configuration
    std::vector<std::unique_ptr<Pipe>> retiredPipes;  // of earlier configurations, until empty
    std::deque<Request> commands;  // abort, reset pipe, reset port
    std::vector<Request> held;  // held by a Hold fault, cancellable
    std::vector<PendingAbort> pendingAborts;
    std::uint32_t cancelling = 0;  // requests a cancel routine took and is completing

    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    UCHAR configurationValue = 0;
    std::vector<InterfaceSetting> interfaces;
    std::uint32_t portResets = 0;
    ULONG maximumTransferSizeLimit = 0;

    std::vector<FaultRule> faults;
    std::vector<UrbRecord> history;
    std::size_t historyBase = 0;  // serial of history[0]
    std::size_t nextPipe = 0;  // round robin among the pipes
    std::function<void(const URB&)> observer;
    // Whether `observer` is set, readable without the lock so that a
    // submission without one does not take the lock for it.
    std::atomic<bool> observed{false};

    // Every pipe whose queue may hold requests.
    template <typename F>
    void ForEachPipe(F&& f)
    {
        f(defaultPipe);
        for (auto& entry : pipes) f(*entry.second);
        for (auto& pipe : retiredPipes) f(*pipe);
    }
    // The pipe of a handle of the current configuration, or null. The last
    // one found is remembered: one pipe's transfers come in long runs.
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    Pipe* FindPipeByEndpoint(UCHAR endpointAddress);
    bool Usable() const { return present && state != PdoState::SurpriseRemoved && state != PdoState::Removed; }

    // FindPipe's last answer; cleared whenever pipes lose entries.
    USBD_PIPE_HANDLE foundHandle = nullptr;
    Pipe* foundPipe = nullptr;
};

// The extension of every PDO the bus creates.
struct PdoExtension {
    Device* device;
};

Device* DeviceOf(PDEVICE_OBJECT pdo);

// The cancel routine of every request queued on a pipe.
VOID NTAPI CancelQueuedRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

// Irp->Cancel, which IoCancelIrp sets from any thread.
inline bool CancelRequested(PIRP irp)
{
    return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != FALSE;
}

// The model's data-ready listener reaches the bus through this link, which
// the bus cuts before it goes away: a notice that races with the bus's end
// then finds nobody instead of a destroyed bus.
struct ListenerLink {
    std::mutex lock;
    UsbBus::Impl* bus = nullptr;
};

// How a transfer the model carried out ends.
struct Outcome {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    ULONG length;
};

// What the bus thread picked to do next: a command, an abort to finish, or
// the requests at the head of one pipe, taken together (a control request
// alone).
struct Work {
    enum Kind { None, Command, PipeRequests, FinishAbort } kind = None;
    Device* device = nullptr;
    Pipe* pipe = nullptr;
    Request request;  // Command, FinishAbort
    std::vector<Request> requests;  // PipeRequests, in queue order
    std::vector<Outcome> outcomes;  // PipeRequests: of the first outcomes.size() requests
    std::uint64_t generation = 0;

    void Clear()
    {
        kind = None;
        device = nullptr;
        pipe = nullptr;
        request = Request{};
        requests.clear();
        outcomes.clear();
        generation = 0;
    }
};

// At most this many requests of a pipe are taken at once: enough that the
// bus thread and the submitting thread rarely meet at the lock, few enough
// that a cancel finds most of a long request still queued.
constexpr std::size_t MAXIMUM_BATCH = 64;

// Where a completed request's TransferBufferLength lives, if it has one.
ULONG* TransferLengthField(PURB urb);

}  // namespace usbbus::detail

namespace usbbus {

class UsbBus::Impl {
public:
    Impl();
    ~Impl();

    PDRIVER_OBJECT driver = nullptr;

    // --- Dispatch (Dispatch.cpp, PnpPower.cpp). ---
    NTSTATUS SubmitInternal(detail::Device& device, PIRP irp);
    NTSTATUS DispatchPnp(detail::Device& device, PIRP irp);
    NTSTATUS DispatchPower(detail::Device& device, PIRP irp);
    void CancelQueued(PIRP irp);

    // --- Devices (UsbBus.cpp). ---
    PDEVICE_OBJECT Plug(usb::DeviceModel& model, const DEVICE_CAPABILITIES& capabilities);
    void Unplug(detail::Device& device, bool report);
    void DataReady(std::uint64_t serial, UCHAR endpointAddress);
    // Both under lock_. A record whose PDO is deleted goes once nothing
    // holds it, so that a bus that sees many devices come and go (a long
    // fuzz or stress run) keeps only those it still has.
    void Unpin(detail::Device& device);
    void FreeDeletedDevices();
    detail::Device* Find(PDEVICE_OBJECT pdo) const;  // under lock_
    void DeleteDetachedPdos(std::unique_lock<std::mutex>& lock);

    // --- Bus thread (BusThread.cpp). ---
    void Run();
    // Fills `work` with what to do next (kind None: nothing); under lock_.
    void TakeWork(detail::Work& work);
    void DoWork(detail::Work& work);
    // Carries out the batch of transfers `work` holds and completes them.
    void DoPipeRequests(detail::Work& work);
    // Wakes the threads waiting for a change of the queues or the device
    // states, and the bus thread if it sleeps; under lock_.
    void Changed();
    // Takes lock_ (into `guard`, which does not hold it) on a transfer's
    // path: the sending thread and the bus thread each hold it briefly, so
    // a taker tries for a moment before it sleeps, since sleeping and being
    // woken cost a system call on each side.
    void LockBriefly(std::unique_lock<std::mutex>& guard);
    // Waits on changed_ for `done`, under lock_ (held by `guard`). Changed()
    // wakes only while someone waits: most changes have no waiter.
    template <typename Done>
    void WaitForChange(std::unique_lock<std::mutex>& guard, Done done) const
    {
        ++changeWaiters_;
        changed_.wait(guard, done);
        --changeWaiters_;
    }
    template <typename Done>
    bool WaitForChangeFor(std::unique_lock<std::mutex>& guard, std::chrono::milliseconds timeout, Done done) const
    {
        ++changeWaiters_;
        const bool happened = changed_.wait_for(guard, timeout, done);
        --changeWaiters_;
        return happened;
    }
    // Completes a request outside the lock: sets the URB's status and length,
    // its history record, and the IRP's status, then IoCompleteRequest.
    void Complete(detail::Device& device, detail::Request& request, NTSTATUS status, USBD_STATUS usbdStatus,
                  std::optional<ULONG> length);
    // Takes every request off the device's queues that no cancel routine
    // has claimed (all of them but those) and returns them; under lock_.
    std::vector<detail::Request> TakeAllQueued(detail::Device& device);
    void FailAll(detail::Device& device, std::vector<detail::Request>& requests, NTSTATUS status,
                 USBD_STATUS usbdStatus);
    // Queues a request on a pipe with the cancel routine set; under lock_.
    // FALSE when the IRP was already cancelled (the caller completes it).
    bool QueueCancellable(detail::Device& device, detail::Pipe& pipe, detail::Request& request);
    // Keeps a request a Hold fault matched, marked pending, until it is
    // cancelled; called under lock_ (held by `guard`, which it lets go only
    // to complete a request cancelled already). STATUS_PENDING.
    NTSTATUS Hold(detail::Device& device, detail::Request& request, std::unique_lock<std::mutex>& guard);
    // Removes entry `index` of the pipe's queue; under lock_.
    detail::Request RemoveAt(detail::Pipe& pipe, std::size_t index);
    // The same without waking anyone: for a caller that removes several and
    // then calls Changed() once.
    static detail::Request TakeFromQueue(detail::Pipe& pipe, std::size_t index);
    void RetirePipes(detail::Device& device);

    // --- Carrying requests out against the model (Execute.cpp). ---
    void ExecuteCommand(detail::Device& device, detail::Request& request);
    // Returns false when the model answered Nak (the request goes back).
    bool ExecutePipeRequest(detail::Device& device, detail::Pipe& pipe, detail::Request& request);
    // A bulk or interrupt transfer against the model; nullopt for a Nak.
    std::optional<detail::Outcome> ExecuteTransfer(detail::Device& device, detail::Pipe& pipe,
                                                   detail::Request& request);
    // Sets a finished request's URB status and length and returns the
    // length the URB reports.
    static ULONG SetUrbOutcome(detail::Request& request, USBD_STATUS usbdStatus, std::optional<ULONG> length);
    // Its history record; under lock_.
    static void RecordOutcome(detail::Device& device, const detail::Request& request, NTSTATUS status,
                              USBD_STATUS usbdStatus, ULONG returned);
    void DeviceVanished(detail::Device& device);

    // --- Faults (Dispatch.cpp). ---
    std::optional<Fault> MatchFault(detail::Device& device, detail::FaultKind kind, unsigned code);

    mutable std::mutex lock_;
    // Wakes the threads waiting for queues or device states to change.
    mutable clk::ConditionVariable changed_;
    mutable std::size_t changeWaiters_ = 0;  // threads in WaitForChange; under lock_
    // Wakes the bus thread, which alone waits on it, and only while it
    // sleeps (busThreadSleeping_).
    clk::ConditionVariable work_;
    bool busThreadSleeping_ = false;
    // Counts Changed(): the bus thread, having just finished a batch, watches
    // it for a moment before it sleeps, since a sender in the middle of a
    // long request is about to queue more.
    std::atomic<std::uint64_t> changes_{0};
    // Wakes the notifier thread: a vanished device or the end.
    clk::ConditionVariable notifierWake_;
    std::vector<std::unique_ptr<detail::Device>> devices_;
    std::size_t nextDevice_ = 0;  // round robin
    std::uint64_t plugged_ = 0;  // devices plugged so far: their serials and instance numbers
    std::uintptr_t nextHandle_ = 1;
    bool stopping_ = false;
    HostController controller_ = HostController::Ehci;  // under lock_
    // NTK_TRACE=urb: a line for every URB completed; read once at creation.
    bool traceUrbs_ = false;
    void TraceUrb(const detail::Request& request, NTSTATUS status, USBD_STATUS usbdStatus, ULONG returned) const;
    std::thread thread_;

    // Devices whose model vanished, to be reported from the notifier thread.
    std::deque<detail::Device*> vanished_;
    std::function<void(PDEVICE_OBJECT)> goneListener_;
    std::thread notifier_;

    std::shared_ptr<detail::ListenerLink> link_ = std::make_shared<detail::ListenerLink>();

    PVOID NewHandle();
    void Notifier();
};

}  // namespace usbbus
