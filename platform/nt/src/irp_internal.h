// The kernel's record of an IRP and the helpers that the IRP, cancel and MDL
// parts share.
#pragma once

#include "internal.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ntk::detail {

struct IrpRecord {
    enum class State {
        Idle,        // allocated, not sent
        Sent,        // given to a driver with IoCallDriver
        Completing,  // IoCompleteRequest is walking up its stack
        Stopped,     // a completion routine returned STATUS_MORE_PROCESSING_REQUIRED
        Completed,   // completion passed the top stack location
    };
    // What the kernel learned about one stack location since the IRP was
    // last sent to it.
    struct Location {
        bool passed = false;           // completion has passed it
        bool markedPending = false;    // SL_PENDING_RETURNED was set when it did
        bool pendingReturned = false;  // its dispatch routine returned STATUS_PENDING
    };

    std::mutex mutex;  // guards everything below
    // Notified whenever a completion leaves a completion routine or the
    // state changes, for those waiting for a hand-over to finish.
    std::condition_variable changed;
    State state = State::Idle;
    bool freed = false;
    unsigned generation = 0;  // bumped by every send and every completion
    std::vector<Location> locations;

    // Set at allocation; cleared (under the mutex) only when the allocating
    // driver unloads while a driver below still holds the IRP.
    PDRIVER_OBJECT allocator = nullptr;
    bool kernelOwned = false;  // the I/O manager finishes and frees it

    // The I/O manager's part of a request it owns.
    void* systemBuffer = nullptr;
    void* copyBackTo = nullptr;
    std::size_t copyBackLength = 0;
    std::function<void(PIRP)> onCompleted;

    // The file object the request was first sent for (requests the kernel
    // owns), so that the I/O of a file can be cancelled.
    PFILE_OBJECT file = nullptr;
    // Cancellations of a file's I/O holding the packet for IoCancelIrp. A
    // request that finishes meanwhile leaves its release (freeing the
    // packet, signalling its event) to the last of them.
    unsigned pins = 0;
    bool finishing = false;
    bool releaseWhenUnpinned = false;
    PKEVENT pendingEvent = nullptr;
};

// The record of a live IRP, or null for anything else.
std::shared_ptr<IrpRecord> FindIrp(PIRP irp);

// A new packet with its record, attributed to the context driver (no fault
// injection here: callers count their own allocations).
PIRP NewIrp(CCHAR stackSize, bool kernelOwned);

// Frees a request the kernel built but never sent, with its buffers.
void FreeUnsentIrp(PIRP irp);

// MDLs the I/O manager makes for its own requests: not counted for fault
// injection and not attributed to a driver.
PMDL AllocateMdlQuietly(PVOID address, ULONG length);
void FreeMdlQuietly(PMDL mdl);

}  // namespace ntk::detail
