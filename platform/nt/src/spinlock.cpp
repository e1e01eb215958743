// Spin locks and the IRQL of each thread. A spin lock raises the thread to
// DISPATCH_LEVEL; the verifier learns which locks are taken while which are
// held and reports an acquisition that inverts a learned order, a lock taken
// twice by one thread, and a release of a lock the thread does not hold.
#include "internal.h"

#include <atomic>
#include <cstdint>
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
thread_local std::vector<HeldLock> t_held;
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
    if (address < g_lowestLock.load(std::memory_order_relaxed))
        g_lowestLock.store(address, std::memory_order_release);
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
        if (node == to)
            return true;
        if (!seen.insert(node).second)
            continue;
        auto it = g_acquiredAfter.find(node);
        if (it != g_acquiredAfter.end())
            pending.insert(pending.end(), it->second.begin(), it->second.end());
    }
    return false;
}

// Records that `lock` is being taken while the thread holds t_held, and
// returns the held locks whose learned order this inverts.
std::vector<const void*> LearnOrder(PKSPIN_LOCK lock)
{
    std::vector<const void*> inverted;
    std::lock_guard guard(g_graphMutex);
    for (const HeldLock& entry : t_held) {
        PKSPIN_LOCK held = entry.lock;
        if (held == lock)
            continue;
        auto& after = g_acquiredAfter[held];
        Widen(held);
        if (after.count(lock))
            continue;
        if (Reaches(lock, held)) {
            inverted.push_back(held);
        } else {
            after.insert(lock);
            Widen(lock);
        }
    }
    return inverted;
}

void Spin(PKSPIN_LOCK lock)
{
    while (__atomic_exchange_n(lock, static_cast<KSPIN_LOCK>(1), __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0)
            std::this_thread::yield();
    }
}

// Taking a lock while holding others: the recursion and lock-order checks.
// Kept out of line, so that the common case (no lock held) stays small.
[[gnu::noinline]] void AcquireWhileHolding(std::vector<HeldLock>& held, PKSPIN_LOCK lock, const char* routine)
{
    for (const HeldLock& entry : held) {
        if (entry.lock == lock) {
            ReportViolation(rule::SpinLockRecursion,
                            std::string(routine) + " of spin lock " + DescribeAddress(lock) +
                                ", which this thread already holds (it would spin forever)");
            held.push_back({lock, true});
            return;
        }
    }
    for (const void* inverted : LearnOrder(lock))
        ReportViolation(rule::SpinLockOrder,
                        std::string(routine) + " of spin lock " + DescribeAddress(lock) + " while holding " +
                            DescribeAddress(inverted) +
                            ", but earlier the held lock was taken while this one (or a "
                            "lock taken under it) was held: the two orders can deadlock");
    Spin(lock);
    held.push_back({lock, false});
}

inline void Acquire(PKSPIN_LOCK lock, const char* routine)
{
    std::vector<HeldLock>& held = t_held;
    if (__builtin_expect(!held.empty(), 0)) {
        AcquireWhileHolding(held, lock, routine);
        return;
    }
    Spin(lock);
    held.push_back({lock, false});
}

// A release of any but the most recently taken lock, or of one not held.
[[gnu::noinline]] void ReleaseOutOfOrder(std::vector<HeldLock>& held, PKSPIN_LOCK lock, const char* routine)
{
    for (std::size_t i = held.size(); i-- > 0;) {
        if (held[i].lock != lock)
            continue;
        if (!held[i].recursive)
            __atomic_store_n(lock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
    ReportViolation(rule::SpinLockNotHeld, std::string(routine) + " of spin lock " + DescribeAddress(lock) +
                                               ", which this thread does not hold");
}

inline void Release(PKSPIN_LOCK lock, const char* routine)
{
    std::vector<HeldLock>& held = t_held;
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

KSPIN_LOCK g_cancelSpinLock = 0;

}  // namespace

std::vector<PKSPIN_LOCK> HeldSpinLocks()
{
    std::vector<PKSPIN_LOCK> locks;
    for (const HeldLock& entry : t_held)
        locks.push_back(entry.lock);
    return locks;
}

bool HoldsSpinLock() { return !t_held.empty(); }
void* ThreadIdentity() { return &t_identity; }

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
    if (g_acquiredAfter.empty())
        return;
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
    for (const HeldLock& entry : t_held)
        if (entry.lock == &g_cancelSpinLock)
            return true;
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
    KIRQL irql = t_currentIrql;
    if (__builtin_expect(irql > DISPATCH_LEVEL, 0))
        ReportIrql(rule::IrqlTooHigh, "KeAcquireSpinLock at IRQL " + std::to_string(irql));
    Acquire(SpinLock, "KeAcquireSpinLock");
    *OldIrql = irql;
    if (t_currentIrql < DISPATCH_LEVEL)
        t_currentIrql = DISPATCH_LEVEL;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Release(SpinLock, "KeReleaseSpinLock");
    if (__builtin_expect(NewIrql > t_currentIrql, 0))
        ReportIrql(rule::IrqlMismatch, "KeReleaseSpinLock would raise the IRQL from " +
                                           std::to_string(t_currentIrql) + " to " + std::to_string(NewIrql));
    else if (NewIrql < DISPATCH_LEVEL && __builtin_expect(!t_held.empty(), 0))
        ReportIrql(rule::IrqlMismatch,
                   "KeReleaseSpinLock lowers the IRQL below DISPATCH_LEVEL while spin lock " +
                       DescribeAddress(t_held.back().lock) + " is still held");
    t_currentIrql = NewIrql;
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (t_currentIrql != DISPATCH_LEVEL)
        ReportViolation(rule::IrqlMismatch, "KeAcquireSpinLockAtDpcLevel at IRQL " +
                                                std::to_string(t_currentIrql));
    Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

KIRQL NTAPI KeGetCurrentIrql(void) { return t_currentIrql; }

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    if (NewIrql < t_currentIrql)
        ReportViolation(rule::IrqlMismatch, "KeRaiseIrql to " + std::to_string(NewIrql) +
                                                " from the higher " + std::to_string(t_currentIrql));
    *OldIrql = t_currentIrql;
    t_currentIrql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > t_currentIrql)
        ReportViolation(rule::IrqlMismatch, "KeLowerIrql to " + std::to_string(NewIrql) +
                                                " from the lower " + std::to_string(t_currentIrql));
    else if (NewIrql < DISPATCH_LEVEL && !t_held.empty())
        ReportViolation(rule::IrqlMismatch,
                        "KeLowerIrql below DISPATCH_LEVEL while spin lock " +
                            DescribeAddress(t_held.back().lock) + " is held");
    t_currentIrql = NewIrql;
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelSpinLock, Irql); }

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelSpinLock, Irql); }

}  // extern "C"
