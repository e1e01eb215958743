// The kernel's record of an IRP and the helpers that the IRP, cancel and MDL
// parts share.
#pragma once

#include "brief_lock.h"
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace ntk::detail {

struct IrpRecord {
    enum class State {
        Idle,  // allocated, not sent
        Sent,  // given to a driver with IoCallDriver
        Completing,  // IoCompleteRequest is walking up its stack
        Stopped,  // a completion routine returned STATUS_MORE_PROCESSING_REQUIRED
        Completed,  // completion passed the top stack location
    };
    // What the kernel learned about one stack location since the IRP was
    // last sent to it.
    struct Location {
        bool passed = false;  // completion has passed it
        bool markedPending = false;  // SL_PENDING_RETURNED was set when it did
        bool pendingReturned = false;  // its dispatch routine returned STATUS_PENDING
        NTSTATUS passedWith = 0;  // IoStatus.Status when completion passed it
        unsigned sentAt = 0;  // the generation of the send that put it there
    };

    // Guards everything below. Held for a few instructions at a time, by
    // the sending and the completing thread of each request, so a brief
    // lock: a plain mutex costs as much as the bookkeeping it guards.
    BriefLock mutex;
    State state = State::Idle;
    bool freed = false;
    unsigned generation = 0;  // bumped by every send and every completion
    // One entry for each stack location and the two ends. A stack rarely
    // holds more than a handful of drivers, so the entries sit in the
    // record; only a deeper stack's spill to the heap.
    class Locations {
    public:
        // `count` entries, all fresh.
        void Reset(std::size_t count)
        {
            std::fill_n(inPlace_, count < InPlace ? count : InPlace, Location{});
            if (count <= InPlace) return;
            if (more_.size() < count - InPlace) more_.resize(count - InPlace);
            std::fill_n(more_.begin(), count - InPlace, Location{});
        }
        Location& operator[](std::size_t i) { return i < InPlace ? inPlace_[i] : more_[i - InPlace]; }

    private:
        static constexpr std::size_t InPlace = 12;
        Location inPlace_[InPlace];
        std::vector<Location> more_;
    };
    Locations locations;

    // Set at allocation; cleared (under the mutex) only when the allocating
    // driver unloads while a driver below still holds the IRP.
    PDRIVER_OBJECT allocator = nullptr;
    bool kernelOwned = false;  // the I/O manager finishes and frees it
    std::size_t blockSize = 0;  // of the packet with its stack locations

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
    // The event a caller waits on for a request the kernel built for it. A
    // request on a synchronous handle has no UserEvent on Windows, so the
    // event stays here, out of the driver's sight.
    PKEVENT doneEvent = nullptr;

    // The live IRP's table holds one reference, and every kernel routine
    // working with the record one more. Records are kept for reuse, never
    // freed, so a reference is an increment and nothing is allocated.
    std::atomic<unsigned> references{0};
    IrpRecord* nextFree = nullptr;
};

// Drops a reference; the last one makes the record ready for reuse.
void ReleaseIrpRecord(IrpRecord* record);

// A reference to an IRP's record held for as long as a kernel routine needs
// it, even after the packet has been freed.
class IrpRef {
public:
    IrpRef() = default;
    explicit IrpRef(IrpRecord* record) : record_(record) {}  // takes over a reference
    IrpRef(const IrpRef&) = delete;
    IrpRef& operator=(const IrpRef&) = delete;
    IrpRef(IrpRef&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    IrpRef& operator=(IrpRef&& other) noexcept
    {
        if (this != &other) {
            if (record_) ReleaseIrpRecord(record_);
            record_ = std::exchange(other.record_, nullptr);
        }
        return *this;
    }
    ~IrpRef()
    {
        if (record_) ReleaseIrpRecord(record_);
    }
    IrpRecord* operator->() const { return record_; }
    IrpRecord& operator*() const { return *record_; }
    IrpRecord* get() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    IrpRecord* record_ = nullptr;
};

// The record of a live IRP, or null for anything else.
IrpRef FindIrp(PIRP irp);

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
