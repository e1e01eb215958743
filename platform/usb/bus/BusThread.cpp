// The bus thread: it picks the next request the bus can move, carries it
// out against the device model and completes it at DISPATCH_LEVEL, as a
// host controller's completion does. Also the queue helpers that everything
// else shares.
#include "Internal.h"
#include "UrbTrace.h"

#include <ntkernel/harness.h>

#include <algorithm>

namespace usbbus {

using detail::Device;
using detail::Pipe;
using detail::Request;
using detail::Work;

namespace {

thread_local bool onBusThread = false;
// The pipe whose requests the bus thread is carrying out, if any: their
// count in flight ends as their completion begins, so that whoever the
// completion wakes finds nothing of them left at the bus.
thread_local detail::Pipe* workPipe = nullptr;

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A pipe's head request can be taken for work only when no cancel routine
// has claimed it; a claimed one stays queued until its routine removes it.
bool Claim(const Request& request)
{
    return IoSetCancelRoutine(request.irp, nullptr) != nullptr;
}

}  // namespace

Request UsbBus::Impl::TakeFromQueue(Pipe& pipe, std::size_t index)
{
    Request request = pipe.queue[index];
    if (index == 0) {
        pipe.queue.pop_front();
        // A new head has not been tried yet: whatever made the old one wait
        // does not hold it back.
        pipe.waitingForData = false;
    } else {
        pipe.queue.EraseAt(index);
    }
    return request;
}

Request UsbBus::Impl::RemoveAt(Pipe& pipe, std::size_t index)
{
    Request request = TakeFromQueue(pipe, index);
    Changed();
    return request;
}

std::vector<Request> UsbBus::Impl::TakeAllQueued(Device& device)
{
    std::vector<Request> taken;
    device.ForEachPipe([&](Pipe& pipe) {
        for (std::size_t index = 0; index < pipe.queue.size();) {
            if (Claim(pipe.queue[index]))
                taken.push_back(RemoveAt(pipe, index));
            else
                ++index;
        }
    });
    for (Request& command : device.commands) taken.push_back(command);
    device.commands.clear();
    for (Request& held : device.held)
        if (Claim(held)) taken.push_back(held);
    // One whose cancel routine is running stays for the routine to find.
    std::erase_if(device.held, [&](const Request& held) {
        return std::any_of(taken.begin(), taken.end(), [&](const Request& t) { return t.irp == held.irp; });
    });
    // Aborts waiting for their pipe: the pipe is being emptied anyway.
    for (detail::PendingAbort& abort : device.pendingAborts) taken.push_back(abort.request);
    device.pendingAborts.clear();
    return taken;
}

void UsbBus::Impl::FailAll(Device& device, std::vector<Request>& requests, NTSTATUS status, USBD_STATUS usbdStatus)
{
    // Transfers and control requests first, then the aborts that waited for
    // them, so that an abort never completes before what it aborted.
    std::stable_partition(requests.begin(), requests.end(), [](const Request& request) {
        return !(request.urb && request.urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE);
    });
    for (Request& request : requests) {
        const bool abort = request.urb && request.urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE;
        if (abort)
            Complete(device, request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::nullopt);
        else
            Complete(device, request, status, usbdStatus, ULONG{0});
    }
}

void UsbBus::Impl::RetirePipes(Device& device)
{
    for (auto& entry : device.pipes) device.retiredPipes.push_back(std::move(entry.second));
    device.pipes.clear();
    device.foundHandle = nullptr;
    device.foundPipe = nullptr;
    device.configurationHandle = nullptr;
    device.configurationValue = 0;
    device.interfaces.clear();
}

void UsbBus::Impl::LockBriefly(std::unique_lock<std::mutex>& guard)
{
    for (int attempt = 0; attempt < 128; ++attempt) {
        if (guard.try_lock()) return;
        Pause();
    }
    guard.lock();
}

void UsbBus::Impl::Changed()
{
    changes_.fetch_add(1, std::memory_order_release);
    if (changeWaiters_ != 0) changed_.notify_all();
    if (busThreadSleeping_) {
        busThreadSleeping_ = false;
        work_.notify_one();
    }
}

ULONG UsbBus::Impl::SetUrbOutcome(Request& request, USBD_STATUS usbdStatus, std::optional<ULONG> length)
{
    ULONG returned = 0;
    if (request.urb) {
        request.urb->UrbHeader.Status = usbdStatus;
        if (ULONG* field = detail::TransferLengthField(request.urb)) {
            if (length) *field = *length;
            returned = *field;
        }
    }
    return returned;
}

void UsbBus::Impl::RecordOutcome(Device& device, const Request& request, NTSTATUS status, USBD_STATUS usbdStatus,
                                 ULONG returned)
{
    if (!request.hasRecord) return;
    if (request.record >= device.historyBase && request.record - device.historyBase < device.history.size()) {
        UrbRecord& record = device.history[request.record - device.historyBase];
        record.Completed = true;
        record.Status = status;
        record.UsbdStatus = usbdStatus;
        record.ReturnedLength = returned;
    }
}

void UsbBus::Impl::TraceUrb(const Request& request, NTSTATUS status, USBD_STATUS usbdStatus, ULONG returned) const
{
    if (traceUrbs_ && request.urb)
        ntk::TraceLine("Urb ", detail::DescribeUrbOutcome(*request.urb, status, usbdStatus, returned));
}

void UsbBus::Impl::Complete(Device& device, Request& request, NTSTATUS status, USBD_STATUS usbdStatus,
                            std::optional<ULONG> length)
{
    const ULONG returned = SetUrbOutcome(request, usbdStatus, length);
    TraceUrb(request, status, usbdStatus, returned);
    if (request.hasRecord || (onBusThread && workPipe)) {
        std::lock_guard<std::mutex> guard(lock_);
        if (request.hasRecord) RecordOutcome(device, request, status, usbdStatus, returned);
        if (onBusThread && workPipe) workPipe->inFlight = 0;
    }
    request.irp->IoStatus.Status = status;
    request.irp->IoStatus.Information = 0;
    if (onBusThread) {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        IoCompleteRequest(request.irp, IO_NO_INCREMENT);
        KeLowerIrql(oldIrql);
    } else {
        IoCompleteRequest(request.irp, IO_NO_INCREMENT);
    }
}

void UsbBus::Impl::TakeWork(Work& work)
{
    work.Clear();
    const std::size_t deviceCount = devices_.size();
    for (std::size_t step = 0; step < deviceCount; ++step) {
        const std::size_t index = (nextDevice_ + step) % deviceCount;
        Device& device = *devices_[index];
        if (device.deleted || device.busy) continue;
        work.device = &device;

        if (!device.commands.empty()) {
            work.kind = Work::Command;
            work.request = device.commands.front();
            device.commands.pop_front();
        }
        for (auto abort = device.pendingAborts.begin(); work.kind == Work::None && abort != device.pendingAborts.end();
             ++abort) {
            const bool stillQueued = std::any_of(abort->leftBehind.begin(), abort->leftBehind.end(), [&](PIRP irp) {
                const auto& queue = abort->pipe->queue;
                for (std::size_t index = 0; index < queue.size(); ++index)
                    if (queue[index].irp == irp) return true;
                return false;
            });
            if (!stillQueued && device.cancelling == 0) {
                work.kind = Work::FinishAbort;
                work.request = abort->request;
                device.pendingAborts.erase(abort);
                break;
            }
        }
        // Retired pipes are gone once their last cancelled request has left
        // and no abort waits on them any more.
        std::erase_if(device.retiredPipes, [&](const std::unique_ptr<Pipe>& pipe) {
            return pipe->queue.empty() &&
                   std::none_of(device.pendingAborts.begin(), device.pendingAborts.end(),
                                [&](const detail::PendingAbort& abort) { return abort.pipe == pipe.get(); });
        });
        if (work.kind == Work::None) {
            // The pipes in turn, starting after the one served last: the
            // default pipe (0) and those of the configuration.
            const std::size_t pipeCount = 1 + device.pipes.size();
            auto configured = device.pipes.begin();
            std::size_t configuredIndex = 1;
            auto pipeAt = [&](std::size_t pipeIndex) -> Pipe& {
                if (pipeIndex == 0) return device.defaultPipe;
                if (pipeIndex < configuredIndex) {
                    configured = device.pipes.begin();
                    configuredIndex = 1;
                }
                for (; configuredIndex < pipeIndex; ++configuredIndex) ++configured;
                return *configured->second;
            };
            for (std::size_t turn = 0; turn < pipeCount && work.kind == Work::None; ++turn) {
                const std::size_t pipeIndex = (device.nextPipe + turn) % pipeCount;
                Pipe& pipe = pipeAt(pipeIndex);
                if (pipe.waitingForData || pipe.halted) continue;
                // Control requests one at a time; transfers of a pipe
                // together, in their order, skipping any whose cancel
                // routine is running (it takes them off the queue itself).
                const std::size_t most = pipeIndex == 0 ? 1 : detail::MAXIMUM_BATCH;
                for (std::size_t position = 0; position < pipe.queue.size() && work.requests.size() < most;) {
                    if (Claim(pipe.queue[position]))
                        work.requests.push_back(TakeFromQueue(pipe, position));
                    else
                        ++position;
                }
                if (!work.requests.empty()) {
                    Changed();  // once for the whole batch
                    work.kind = Work::PipeRequests;
                    work.pipe = &pipe;
                    work.generation = pipe.readyGeneration;
                    pipe.inFlight = work.requests.size();
                    device.nextPipe = pipeIndex + 1;
                }
            }
        }
        if (work.kind != Work::None) {
            device.busy = true;
            nextDevice_ = index + 1;
            return;
        }
    }
    work.Clear();
}

void UsbBus::Impl::DoWork(Work& work)
{
    Device& device = *work.device;
    switch (work.kind) {
    case Work::Command:
        ExecuteCommand(device, work.request);
        return;
    case Work::FinishAbort:
        Complete(device, work.request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::nullopt);
        return;
    case Work::PipeRequests:
        break;
    case Work::None:
        return;
    }
    if (work.pipe != &device.defaultPipe) {
        DoPipeRequests(work);
        return;
    }

    Request& request = work.requests.front();
    if (request.fault) {
        Complete(device, request, request.fault->Status, request.fault->UsbdStatus, ULONG{0});
        return;
    }
    bool usable;
    {
        std::lock_guard<std::mutex> guard(lock_);
        usable = device.Usable();
    }
    if (!usable) {
        Complete(device, request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, ULONG{0});
        return;
    }
    if (ExecutePipeRequest(device, *work.pipe, request)) return;

    // Nak: back to the head of its pipe, cancellable again, to wait for the
    // model's data-ready notice (unless one came while we were asking).
    std::unique_lock<std::mutex> guard(lock_);
    if (!device.Usable()) {
        guard.unlock();
        Complete(device, request, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, ULONG{0});
        return;
    }
    Pipe& pipe = *work.pipe;
    IoSetCancelRoutine(request.irp, detail::CancelQueuedRequest);
    if (detail::CancelRequested(request.irp) && IoSetCancelRoutine(request.irp, nullptr) != nullptr) {
        guard.unlock();
        Complete(device, request, STATUS_CANCELLED, USBD_STATUS_CANCELED, ULONG{0});
        return;
    }
    pipe.queue.push_front(request);
    pipe.inFlight = 0;
    pipe.waitingForData = pipe.readyGeneration == work.generation;
    Changed();
}

// The transfers of one bulk or interrupt pipe move one after the other, as
// long as each moves in full: the first that fails, comes up short or meets
// a planned fault ends the batch after it, so that its completion routine
// runs (and may abort or reset the pipe, or cancel the rest) before anything
// behind it moves. A Nak ends it before the request that met it: that one
// and those behind go back to the head of the pipe, cancellable again. The
// finished ones are recorded under one acquisition of the lock and completed
// at DISPATCH_LEVEL together.
void UsbBus::Impl::DoPipeRequests(Work& work)
{
    Device& device = *work.device;
    Pipe& pipe = *work.pipe;
    bool usable;
    {
        std::lock_guard<std::mutex> guard(lock_);
        usable = device.Usable();
    }
    bool nak = false;
    for (Request& request : work.requests) {
        std::optional<detail::Outcome> outcome;
        if (request.fault)
            outcome = detail::Outcome{request.fault->Status, request.fault->UsbdStatus, 0};
        else if (detail::CancelRequested(request.irp))
            // Cancelled after the bus took it and before it reached the wire.
            outcome = detail::Outcome{STATUS_CANCELLED, USBD_STATUS_CANCELED, 0};
        else if (!usable)
            outcome = detail::Outcome{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0};
        else
            outcome = ExecuteTransfer(device, pipe, request);
        if (!outcome) {
            nak = true;
            break;
        }
        work.outcomes.push_back(*outcome);
        if (outcome->status != STATUS_SUCCESS || request.fault ||
            outcome->length < request.urb->UrbBulkOrInterruptTransfer.TransferBufferLength)
            break;
    }

    const std::size_t finished = work.outcomes.size();
    // What was not carried out goes back to the head of the pipe in its
    // order, unless it was cancelled meanwhile or the device is gone: those
    // complete as the bus thread would have completed them one by one.
    std::vector<std::pair<Request, detail::Outcome>> leftOver;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (std::size_t index = 0; index < finished; ++index) {
            const detail::Outcome& outcome = work.outcomes[index];
            Request& request = work.requests[index];
            const ULONG returned = SetUrbOutcome(request, outcome.usbdStatus, outcome.length);
            RecordOutcome(device, request, outcome.status, outcome.usbdStatus, returned);
            TraceUrb(request, outcome.status, outcome.usbdStatus, returned);
            if (detail::HaltsPipe(outcome.usbdStatus)) pipe.halted = true;
        }
        const bool gone = !device.Usable();
        for (std::size_t index = work.requests.size(); index > finished; --index) {
            Request& request = work.requests[index - 1];
            if (gone) {
                leftOver.emplace_back(request,
                                      detail::Outcome{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0});
                continue;
            }
            IoSetCancelRoutine(request.irp, detail::CancelQueuedRequest);
            if (detail::CancelRequested(request.irp) && IoSetCancelRoutine(request.irp, nullptr) != nullptr) {
                leftOver.emplace_back(request, detail::Outcome{STATUS_CANCELLED, USBD_STATUS_CANCELED, 0});
                continue;
            }
            pipe.queue.push_front(request);
        }
        // Nothing of the batch is in flight any more: the finished ones
        // complete below, the rest are back in the queue or complete too.
        pipe.inFlight = 0;
        if (finished < work.requests.size()) pipe.waitingForData = nak && pipe.readyGeneration == work.generation;
        Changed();
    }

    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    for (std::size_t index = 0; index < finished; ++index) {
        Request& request = work.requests[index];
        request.irp->IoStatus.Status = work.outcomes[index].status;
        request.irp->IoStatus.Information = 0;
        IoCompleteRequest(request.irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(oldIrql);
    for (auto entry = leftOver.rbegin(); entry != leftOver.rend(); ++entry)
        Complete(device, entry->first, entry->second.status, entry->second.usbdStatus, entry->second.length);
}

void UsbBus::Impl::Run()
{
    onBusThread = true;
    ntk::DriverScope scope(driver);
    detail::Work work;
    bool justWorked = false;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        DeleteDetachedPdos(guard);
        TakeWork(work);
        if (work.kind == Work::None) {
            if (stopping_) return;
            if (justWorked) {
                justWorked = false;
                const std::uint64_t seen = changes_.load(std::memory_order_acquire);
                guard.unlock();
                for (int spin = 0; spin < 256 && changes_.load(std::memory_order_acquire) == seen; ++spin) Pause();
                LockBriefly(guard);
                continue;
            }
            const bool deletionsWaiting = std::any_of(devices_.begin(), devices_.end(), [](const auto& device) {
                return device->deletePending && !device->deleted;
            });
            // A PDO waiting for its function driver to detach is looked at
            // again shortly; nothing else tells the bus when that happens.
            busThreadSleeping_ = true;
            if (deletionsWaiting)
                work_.poll_for(guard, std::chrono::milliseconds(5));
            else
                work_.wait(guard);
            busThreadSleeping_ = false;
            continue;
        }
        guard.unlock();
        workPipe = work.pipe;
        DoWork(work);
        workPipe = nullptr;
        LockBriefly(guard);
        if (work.pipe) work.pipe->inFlight = 0;
        work.device->busy = false;
        Changed();
        justWorked = true;
    }
}

}  // namespace usbbus
