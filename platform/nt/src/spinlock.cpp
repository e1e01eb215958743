// Spin locks and the IRQL of each thread. A spin lock raises the thread to
// DISPATCH_LEVEL; the verifier learns which locks are taken while which are
// held and reports an acquisition that inverts a learned order, a lock taken
// twice by one thread, and a release of a lock the thread does not hold.
#include "brief_lock.h"
#include "internal.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace ntk::detail {

constinit thread_local KIRQL t_currentIrql = PASSIVE_LEVEL;

namespace {

// The spin locks the thread holds, oldest first; `recursive` marks one
// taken again by its holder (reported; its release must not free the lock).
struct HeldLock {
    PKSPIN_LOCK lock;
    bool recursive;
};

// Every acquisition and release touches this list, so it is plain
// thread-local data reached in one load: a few entries in place, and a heap
// block only for a thread that holds more at once.
class HeldLocks {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    HeldLock& operator[](std::size_t i) { return i < InPlace ? inPlace_[i] : more_[i - InPlace]; }
    HeldLock& back() { return (*this)[count_ - 1]; }

    void push_back(HeldLock entry)
    {
        if (__builtin_expect(count_ >= InPlace, 0)) {
            PushBeyond(entry);
            return;
        }
        inPlace_[count_++] = entry;
    }
    // For a thread that holds none: the lock becomes the only one held.
    void SetOnly(HeldLock entry)
    {
        inPlace_[0] = entry;
        count_ = 1;
    }
    void SetNone() { count_ = 0; }  // for a thread that holds only the entries in place
    void pop_back()
    {
        if (--count_ == InPlace) ReleaseBeyond();
    }
    void erase(std::size_t i)
    {
        for (; i + 1 < count_; ++i) (*this)[i] = (*this)[i + 1];
        pop_back();
    }

private:
    static constexpr std::size_t InPlace = 16;

    [[gnu::noinline]] void PushBeyond(HeldLock entry)
    {
        const std::size_t beyond = count_ - InPlace;
        if (beyond == capacity_) {
            capacity_ = capacity_ ? 2 * capacity_ : InPlace;
            auto* grown = static_cast<HeldLock*>(std::realloc(more_, capacity_ * sizeof(HeldLock)));
            if (!grown) std::abort();
            more_ = grown;
        }
        more_[beyond] = entry;
        ++count_;
    }
    // Back to the entries in place: the block goes, so that a thread that
    // ends holds nothing on the heap.
    void ReleaseBeyond()
    {
        std::free(more_);
        more_ = nullptr;
        capacity_ = 0;
    }

    HeldLock inPlace_[InPlace]{};
    std::size_t count_ = 0;
    HeldLock* more_ = nullptr;  // entries beyond those in place
    std::size_t capacity_ = 0;
};
constinit thread_local HeldLocks t_held;
thread_local char t_identity;

// Edges "b was acquired while a was held", keyed by a.
std::mutex g_graphMutex;
std::map<const void*, std::set<const void*>> g_acquiredAfter;
// The lowest and the highest address of a lock that has ever been in the
// graph (lowest above highest while none has), so that released memory
// below or above all of them is passed over without taking the graph's
// lock: every pool block freed asks. Widened under g_graphMutex.
std::atomic<std::uintptr_t> g_lowestLock{UINTPTR_MAX};
std::atomic<std::uintptr_t> g_highestLock{0};

void Widen(const void* lock)
{
    const auto address = reinterpret_cast<std::uintptr_t>(lock);
    if (address < g_lowestLock.load(std::memory_order_relaxed)) g_lowestLock.store(address, std::memory_order_release);
    if (address > g_highestLock.load(std::memory_order_relaxed))
        g_highestLock.store(address, std::memory_order_release);
}

bool Reaches(const void* from, const void* to)
{
    std::vector<const void*> pending{from};
    std::set<const void*> seen;
    while (!pending.empty()) {
        const void* node = pending.back();
        pending.pop_back();
        if (node == to) return true;
        if (!seen.insert(node).second) continue;
        auto it = g_acquiredAfter.find(node);
        if (it != g_acquiredAfter.end()) pending.insert(pending.end(), it->second.begin(), it->second.end());
    }
    return false;
}

// Records that `lock` is being taken while the thread holds t_held, and
// returns the held locks whose learned order this inverts.
std::vector<const void*> LearnOrder(PKSPIN_LOCK lock)
{
    std::vector<const void*> inverted;
    std::lock_guard guard(g_graphMutex);
    for (std::size_t i = 0; i < t_held.size(); ++i) {
        PKSPIN_LOCK held = t_held[i].lock;
        if (held == lock) continue;
        auto& after = g_acquiredAfter[held];
        Widen(held);
        if (after.count(lock)) continue;
        if (Reaches(lock, held)) {
            inverted.push_back(held);
        } else {
            after.insert(lock);
            Widen(lock);
        }
    }
    return inverted;
}

// Spin locks are held for a few dozen instructions: a waiter spins a
// while before it gives the processor away, since a yield is a system call
// (and in a virtual machine an expensive one) that a brief hold does not
// need. It still yields in the end, for a holder that was preempted.
void Spin(PKSPIN_LOCK lock)
{
    unsigned spins = 0;
    while (__atomic_exchange_n(lock, static_cast<KSPIN_LOCK>(1), __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
            if (spins < 1024) {
                ++spins;
                CpuPause();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

// Taking a lock while holding others: the recursion and lock-order checks.
// Kept out of line, so that the common case (no lock held) stays small.
[[gnu::noinline]] void AcquireWhileHolding(HeldLocks& held, PKSPIN_LOCK lock, const char* routine)
{
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i].lock == lock) {
            ReportViolation(rule::SpinLockRecursion, std::string(routine) + " of spin lock " + DescribeAddress(lock) +
                                                         ", which this thread already holds (it would spin forever)");
            held.push_back({lock, true});
            return;
        }
    }
    for (const void* inverted : LearnOrder(lock))
        ReportViolation(rule::SpinLockOrder, std::string(routine) + " of spin lock " + DescribeAddress(lock) +
                                                 " while holding " + DescribeAddress(inverted) +
                                                 ", but earlier the held lock was taken while this one (or a "
                                                 "lock taken under it) was held: the two orders can deadlock");
    Spin(lock);
    held.push_back({lock, false});
}

inline void Acquire(PKSPIN_LOCK lock, const char* routine)
{
    HeldLocks& held = t_held;
    if (__builtin_expect(!held.empty(), 0)) {
        AcquireWhileHolding(held, lock, routine);
        return;
    }
    Spin(lock);
    held.push_back({lock, false});
}

// A release of any but the most recently taken lock, or of one not held.
[[gnu::noinline]] void ReleaseOutOfOrder(HeldLocks& held, PKSPIN_LOCK lock, const char* routine)
{
    for (std::size_t i = held.size(); i-- > 0;) {
        if (held[i].lock != lock) continue;
        if (!held[i].recursive) __atomic_store_n(lock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
        held.erase(i);
        return;
    }
    ReportViolation(rule::SpinLockNotHeld, std::string(routine) + " of spin lock " + DescribeAddress(lock) +
                                               ", which this thread does not hold");
}

inline void Release(PKSPIN_LOCK lock, const char* routine)
{
    HeldLocks& held = t_held;
    // Locks are mostly released in the reverse order of taking them.
    if (__builtin_expect(!held.empty() && held.back().lock == lock && !held.back().recursive, 1)) {
        __atomic_store_n(lock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
        held.pop_back();
        return;
    }
    ReleaseOutOfOrder(held, lock, routine);
}

[[gnu::cold, gnu::noinline]] void ReportIrql(std::string_view rule, std::string message)
{
    ReportViolation(rule, std::move(message));
}

// KeAcquireSpinLock with every check, for all but its common case.
// Returns with the lock held; the caller sets the IRQL.
[[gnu::noinline]] void AcquireChecked(PKSPIN_LOCK lock, KIRQL irql)
{
    if (irql > DISPATCH_LEVEL) ReportIrql(rule::IrqlTooHigh, "KeAcquireSpinLock at IRQL " + std::to_string(irql));
    Acquire(lock, "KeAcquireSpinLock");
}

// KeReleaseSpinLock with every check, for all but its common case.
[[gnu::noinline]] void ReleaseChecked(PKSPIN_LOCK lock, KIRQL newIrql)
{
    Release(lock, "KeReleaseSpinLock");
    if (newIrql > t_currentIrql)
        ReportIrql(rule::IrqlMismatch, "KeReleaseSpinLock would raise the IRQL from " + std::to_string(t_currentIrql) +
                                           " to " + std::to_string(newIrql));
    else if (newIrql < DISPATCH_LEVEL && !t_held.empty())
        ReportIrql(rule::IrqlMismatch, "KeReleaseSpinLock lowers the IRQL below DISPATCH_LEVEL while spin lock " +
                                           DescribeAddress(t_held.back().lock) + " is still held");
    t_currentIrql = newIrql;
}

KSPIN_LOCK g_cancelSpinLock = 0;

}  // namespace

std::vector<PKSPIN_LOCK> HeldSpinLocks()
{
    std::vector<PKSPIN_LOCK> locks;
    for (std::size_t i = 0; i < t_held.size(); ++i) locks.push_back(t_held[i].lock);
    return locks;
}

bool HoldsSpinLock()
{
    return !t_held.empty();
}
void* ThreadIdentity()
{
    return &t_identity;
}

void ForgetLocksInRange(const void* begin, std::size_t size)
{
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    if (first + size <= g_lowestLock.load(std::memory_order_acquire) ||
        first > g_highestLock.load(std::memory_order_acquire))
        return;
    auto low = static_cast<const char*>(begin);
    auto high = low + size;
    auto inRange = [&](const void* p) {
        auto c = static_cast<const char*>(p);
        return c >= low && c < high;
    };
    std::lock_guard guard(g_graphMutex);
    if (g_acquiredAfter.empty()) return;
    for (auto it = g_acquiredAfter.begin(); it != g_acquiredAfter.end();) {
        if (inRange(it->first)) {
            it = g_acquiredAfter.erase(it);
            continue;
        }
        std::erase_if(it->second, inRange);
        ++it;
    }
}

bool HoldsCancelSpinLock()
{
    for (std::size_t i = 0; i < t_held.size(); ++i)
        if (t_held[i].lock == &g_cancelSpinLock) return true;
    return false;
}

}  // namespace ntk::detail

using namespace ntk;
using namespace ntk::detail;

extern "C" {

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    // A lock initialised anew is a new lock: what was learned about the
    // memory's previous use no longer applies.
    ForgetLocksInRange(SpinLock, sizeof *SpinLock);
    __atomic_store_n(SpinLock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    const KIRQL irql = t_currentIrql;
    HeldLocks& held = t_held;
    // The common case, a free lock taken with no other held at or below
    // DISPATCH_LEVEL, has nothing to report and no order to learn.
    if (__builtin_expect(irql <= DISPATCH_LEVEL && held.empty(), 1) &&
        __builtin_expect(__atomic_exchange_n(SpinLock, static_cast<KSPIN_LOCK>(1), __ATOMIC_ACQUIRE) == 0, 1)) {
        held.SetOnly({SpinLock, false});
        *OldIrql = irql;
        t_currentIrql = DISPATCH_LEVEL;
        return;
    }
    AcquireChecked(SpinLock, irql);
    *OldIrql = irql;
    if (irql < DISPATCH_LEVEL) t_currentIrql = DISPATCH_LEVEL;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    HeldLocks& held = t_held;
    // The common case: the only lock held, taken once, released to an IRQL
    // no higher than the current one.
    if (__builtin_expect(held.size() == 1 && held[0].lock == SpinLock && !held[0].recursive && NewIrql <= t_currentIrql,
                         1)) {
        __atomic_store_n(SpinLock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
        held.SetNone();
        t_currentIrql = NewIrql;
        return;
    }
    ReleaseChecked(SpinLock, NewIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (t_currentIrql != DISPATCH_LEVEL)
        ReportViolation(rule::IrqlMismatch, "KeAcquireSpinLockAtDpcLevel at IRQL " + std::to_string(t_currentIrql));
    Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

KIRQL NTAPI KeGetCurrentIrql(void)
{
    return t_currentIrql;
}

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    if (NewIrql < t_currentIrql)
        ReportViolation(rule::IrqlMismatch, "KeRaiseIrql to " + std::to_string(NewIrql) + " from the higher " +
                                                std::to_string(t_currentIrql));
    *OldIrql = t_currentIrql;
    t_currentIrql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > t_currentIrql)
        ReportViolation(rule::IrqlMismatch, "KeLowerIrql to " + std::to_string(NewIrql) + " from the lower " +
                                                std::to_string(t_currentIrql));
    else if (NewIrql < DISPATCH_LEVEL && !t_held.empty())
        ReportViolation(rule::IrqlMismatch, "KeLowerIrql below DISPATCH_LEVEL while spin lock " +
                                                DescribeAddress(t_held.back().lock) + " is held");
    t_currentIrql = NewIrql;
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&g_cancelSpinLock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&g_cancelSpinLock, Irql);
}

}  // extern "C"
