// Executive pool: tagged blocks attributed to the driver that allocated them,
// the "Wdm " tag rule, double frees, leaks at unload, fault injection and
// statistics.
#include "brief_lock.h"
#include "address_table.h"
#include "internal.h"
#include "recycler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace ntk {
namespace detail {
namespace {

// `size` is the number of bytes asked for, without the recycler's rounding. Release needs it to
// fill the block and give it back.
struct Block {
    std::size_t size = 0;
    ULONG tag = 0;
    PDRIVER_OBJECT owner = nullptr;
};

// Guards the table and the four counters. g_outstandingBytes is the sum of the sizes in the table,
// so whoever inserts or erases a block must adjust it under the same lock.
BriefLock g_poolMutex;
AddressTable<Block> g_blocks;
std::uint64_t g_allocations = 0;
std::uint64_t g_frees = 0;
std::size_t g_outstandingBytes = 0;
std::size_t g_peakBytes = 0;

// Fresh pool is not zeroed by the kernel; filling it makes code that relies
// on zeros fail early. Freed blocks are filled before release, too.
constexpr int FreshFill = 0xCD;
constexpr int FreedFill = 0xDD;

// Counted without a lock: every allocation of a driver under test passes
// here. Arming and resetting happen between a test's steps.
struct FaultState {
    std::atomic<unsigned> failAt{0};  // 0: disarmed
    std::atomic<unsigned> count{0};
    std::atomic<bool> onward{false};  // every allocation from failAt on fails
};
// Only arming and resetting take it; ShouldFailAllocation does not.
std::mutex g_faultMutex;  // serialises arming and resetting
// Indexed by the value of the AllocationKind, so a kind with value 3 or more needs a larger array.
FaultState g_faults[3];

FaultState& FaultsOf(AllocationKind kind)
{
    return g_faults[static_cast<int>(kind)];
}

// Disarmed first, so that no allocation counts against a half-set state.
void ArmFaults(FaultState& state, unsigned n, bool onward)
{
    state.failAt.store(0, std::memory_order_relaxed);
    state.count.store(0, std::memory_order_relaxed);
    state.onward.store(onward, std::memory_order_relaxed);
    state.failAt.store(n, std::memory_order_relaxed);
}

}  // namespace

// Numbers each allocation of a driver under test and compares the number with the armed one.
// Allocations of other drivers, or outside any driver, are neither counted nor failed.
bool ShouldFailAllocation(AllocationKind kind)
{
    if (!IsUnderTest(ContextDriver())) return false;
    FaultState& state = FaultsOf(kind);
    // Counted even when disarmed, so that AllocationCount works without faults. fetch_add returns
    // the old value; adding 1 numbers the first allocation 1 and gives concurrent ones different
    // numbers.
    const unsigned count = state.count.fetch_add(1, std::memory_order_relaxed) + 1;
    const unsigned failAt = state.failAt.load(std::memory_order_relaxed);
    if (failAt == 0) return false;
    // Armed with 3, the one-shot form fails the third allocation and lets the fourth through; the
    // onward form fails the third and all that follow.
    return state.onward.load(std::memory_order_relaxed) ? count >= failAt : count == failAt;
}

void* AllocatePool(POOL_TYPE type, SIZE_T size, ULONG tag, bool libraryTag, const char* routine)
{
    // Paged pool may be allocated up to APC_LEVEL, other types up to DISPATCH_LEVEL.
    if (type == PagedPool || type == PagedPoolCacheAligned) {
        if (CurrentIrql() > APC_LEVEL)
            ReportViolation(rule::PageableAtRaisedIrql,
                            std::string(routine) + " of paged pool at IRQL " + std::to_string(CurrentIrql()));
    } else {
        VerifyAtMostDispatch(routine);
    }
    PDRIVER_OBJECT owner = ContextDriver();
    // `libraryTag` waives only the tag rule. The block still belongs to the context driver and
    // counts for fault injection and leaks.
    if (!libraryTag && tag != PoolTagWdm && IsUnderTest(owner))
        ReportViolation(rule::PoolTag, std::string(routine) + " of " + std::to_string(size) + " bytes with tag '" +
                                           TagText(tag) + "'; every allocation of the driver is tagged 'Wdm '");
    // Comes after the rule checks, so an allocation picked to fail is checked like the others, and
    // before the block is taken, so the pool statistics do not see it.
    if (ShouldFailAllocation(AllocationKind::Pool)) return nullptr;

    void* block = TakeBlock(size);
    if (!block) return nullptr;
    // Done before the lock is taken, as nobody else knows the block yet.
    std::memset(block, FreshFill, size);
    std::lock_guard lock(g_poolMutex);
    g_blocks.Insert(block, Block{size, tag, owner});
    ++g_allocations;
    g_outstandingBytes += size;
    // Taken after the addition. With blocks of 100 and 50 bytes the peak is 150; freeing the 100
    // and allocating 60 leaves 110 outstanding and the peak at 150.
    g_peakBytes = std::max(g_peakBytes, g_outstandingBytes);
    return block;
}

namespace {

// Takes a block out of the table; false when it is not allocated pool.
bool Unregister(void* block, Block* found)
{
    std::lock_guard lock(g_poolMutex);
    // A block that is not in the table leaves the counters alone, so a double free does not
    // distort the statistics.
    if (!g_blocks.Erase(block, found)) return false;
    ++g_frees;
    g_outstandingBytes -= found->size;
    return true;
}

// The block must already be out of the table. Once GiveBlock has it, another thread may receive
// the same address, so its locks are forgotten and its bytes filled before that.
void Release(void* block, const Block& record)
{
    ForgetLocksInRange(block, record.size);
    std::memset(block, FreedFill, record.size);
    GiveBlock(block, record.size);
}

}  // namespace

void FreePool(void* block, const char* routine)
{
    VerifyAtMostDispatch(routine);
    Block record;
    // Null counts as a violation too, and is not looked up.
    if (!block || !Unregister(block, &record)) {
        ReportViolation(rule::PoolDoubleFree, std::string(routine) + " of " + Hex(block) +
                                                  ", which is not allocated pool (freed already, or never allocated)");
        return;
    }
    Release(block, record);
}

// Copies the tag out under the lock, because the entry may be gone as soon as the lock is
// released.
bool PoolTagOf(const void* block, ULONG* tag)
{
    std::lock_guard lock(g_poolMutex);
    const Block* found = g_blocks.Find(block);
    if (!found) return false;
    *tag = found->tag;
    return true;
}

bool DescribePoolAddress(const void* address, std::string* description)
{
    // Only reports ask: a walk through every block is fine here.
    std::lock_guard lock(g_poolMutex);
    const char* start = nullptr;
    Block holder;
    g_blocks.ForEach([&](const void* key, const Block& block) {
        auto begin = static_cast<const char*>(key);
        auto at = static_cast<const char*>(address);
        // The first test keeps the difference from going negative and wrapping in the cast. For 64
        // bytes at 0x5000, address 0x5010 matches with offset 16, while 0x5040 is one past the end
        // and does not. A block of size 0 matches no address.
        if (at >= begin && static_cast<std::size_t>(at - begin) < block.size) {
            start = begin;
            holder = block;
        }
    });
    if (!start) return false;
    auto offset = static_cast<std::size_t>(static_cast<const char*>(address) - start);
    *description = Hex(address) + " (offset " + std::to_string(offset) + " in a pool block of " +
                   std::to_string(holder.size) + " bytes tagged '" + TagText(holder.tag) + "')";
    return true;
}

void ReleaseDriverPool(PDRIVER_OBJECT driver)
{
    std::vector<std::pair<void*, Block>> left;
    {
        std::lock_guard lock(g_poolMutex);
        g_blocks.ForEach([&](const void* block, const Block& record) {
            if (record.owner == driver) left.emplace_back(const_cast<void*>(block), record);
        });
        // Leaked blocks are booked as frees, and after the walk, so that ForEach does not see the
        // table change.
        for (auto& [block, record] : left) {
            g_blocks.Erase(block);
            ++g_frees;
            g_outstandingBytes -= record.size;
        }
    }
    // Compares addresses only, as Block has no ordering. Reports then come in address order.
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Runs without the lock, which DescribePoolAddress needs when a report asks it about an
    // address.
    for (auto& [block, record] : left) {
        ReportViolation(rule::PoolLeak, "pool block " + Hex(block) + " tagged '" + TagText(record.tag) + "' of " +
                                            std::to_string(record.size) +
                                            " bytes still allocated when the driver unloaded");
        Release(block, record);
    }
}

}  // namespace detail

using namespace detail;

// `n` counts from this call, because arming sets the count back to zero. The first allocation is
// 1, and 0 leaves the kind disarmed.
void FailNthAllocation(AllocationKind kind, unsigned n)
{
    std::lock_guard lock(g_faultMutex);
    ArmFaults(FaultsOf(kind), n, false);
}

void FailAllocationsFrom(AllocationKind kind, unsigned n)
{
    std::lock_guard lock(g_faultMutex);
    ArmFaults(FaultsOf(kind), n, true);
}

void ResetFaultInjection()
{
    std::lock_guard lock(g_faultMutex);
    // `onward` can keep its old value: it is not consulted while failAt is 0, and arming sets it
    // again.
    for (FaultState& state : g_faults) {
        state.failAt.store(0, std::memory_order_relaxed);
        state.count.store(0, std::memory_order_relaxed);
    }
}

// Allocations by drivers under test since the last arming or reset, those made to fail included. A
// run without faults thus tells how many points of failure there are to try.
unsigned AllocationCount(AllocationKind kind)
{
    return FaultsOf(kind).count.load(std::memory_order_relaxed);
}

PoolStats GetPoolStats()
{
    PoolStats stats;
    {
        // The pool numbers form one snapshot. The IRP and MDL numbers are read after the lock is
        // released, so another thread's work may fall in between.
        std::lock_guard lock(g_poolMutex);
        stats.poolAllocations = g_allocations;
        stats.poolFrees = g_frees;
        stats.outstandingBlocks = g_blocks.size();
        stats.outstandingBytes = g_outstandingBytes;
        stats.peakBytes = g_peakBytes;
    }
    IrpStats(&stats.irpAllocations, &stats.outstandingIrps);
    MdlStats(&stats.mdlAllocations, &stats.outstandingMdls);
    return stats;
}

// A null `owner` selects the blocks of all owners, including those allocated outside any driver.
std::vector<PoolBlock> OutstandingPool(PDRIVER_OBJECT owner)
{
    std::vector<PoolBlock> blocks;
    {
        std::lock_guard lock(g_poolMutex);
        g_blocks.ForEach([&](const void* address, const Block& record) {
            if (!owner || record.owner == owner)
                blocks.push_back(PoolBlock{address, record.tag, record.size, record.owner});
        });
    }
    // std::less orders pointers into unrelated blocks, for which a plain < promises nothing.
    std::sort(blocks.begin(), blocks.end(),
              [](const PoolBlock& a, const PoolBlock& b) { return std::less<const void*>()(a.address, b.address); });
    return blocks;
}

}  // namespace ntk

using namespace ntk::detail;

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return AllocatePool(PoolType, NumberOfBytes, Tag, InLibraryScope(), "ExAllocatePoolWithTag");
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    // The untagged form carries the tag "None", which a driver under test
    // may not use.
    return AllocatePool(PoolType, NumberOfBytes, 0x656E6F4E, InLibraryScope(), "ExAllocatePool");
}

VOID NTAPI ExFreePool(PVOID P)
{
    FreePool(P, "ExFreePool");
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    ULONG allocatedTag = 0;
    // Compared before the free, which removes the record of the tag. A block not in the table
    // skips this report and leaves it to FreePool; a wrong tag is reported and the free goes
    // ahead.
    if (PoolTagOf(P, &allocatedTag) && allocatedTag != Tag)
        ntk::ReportViolation(ntk::rule::PoolTag, "ExFreePoolWithTag of " + Hex(P) + " with tag '" + ntk::TagText(Tag) +
                                                     "' but it was allocated with '" + ntk::TagText(allocatedTag) +
                                                     "'");
    FreePool(P, "ExFreePoolWithTag");
}

}  // extern "C"
