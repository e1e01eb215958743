// Memory descriptor lists. Every buffer here is resident and mapped, so an
// MDL is its description only: start page, byte offset, byte count, and the
// room for as many pages as it was allocated for. Partial MDLs describe a
// window of another MDL's buffer.
#include "brief_lock.h"
#include "address_table.h"
#include "irp_internal.h"
#include "recycler.h"

#include <algorithm>
#include <cstdlib>

namespace ntk::detail {
namespace {

// The page count fixed at allocation. It limits what IoBuildPartialMdl may describe and gives the
// block size at release, whatever the driver has written into the MDL since.
struct MdlRecord {
    std::size_t pageCapacity;
    PDRIVER_OBJECT owner;
};

// Guards the table and the counter below. The counter only grows; how many MDLs are outstanding is
// the size of the table.
BriefLock g_mdlMutex;
AddressTable<MdlRecord> g_mdls;
std::uint64_t g_mdlsAllocated = 0;

// With 4 KiB pages, 2 bytes at 0x1FFF touch pages 1 and 2, giving 2. Length 0 is answered first,
// since the `- 1` below would otherwise step back before the address.
std::size_t PagesSpanned(const void* address, std::size_t length)
{
    if (length == 0) return 0;
    auto first = reinterpret_cast<ULONG_PTR>(address) >> PAGE_SHIFT;
    auto last = (reinterpret_cast<ULONG_PTR>(address) + length - 1) >> PAGE_SHIFT;
    return static_cast<std::size_t>(last - first + 1);
}

// The page entries follow the MDL header in the same block. Allocation and release must both use
// this formula, because the recycler files a block by the size it is given.
std::size_t BlockSizeFor(std::size_t pages)
{
    return sizeof(MDL) + pages * sizeof(PFN_NUMBER);
}

// Splits the address at its page: 0x12345 becomes StartVa 0x12000 and ByteOffset 0x345. Flags,
// Next and Process are left as they are, so IoBuildPartialMdl sets its flags and Process itself.
void Describe(PMDL mdl, PVOID address, ULONG length)
{
    mdl->StartVa = PAGE_ALIGN(address);
    mdl->ByteOffset = BYTE_OFFSET(address);
    mdl->ByteCount = length;
    mdl->MappedSystemVa = address;
}

PMDL Allocate(PVOID address, ULONG length, PDRIVER_OBJECT owner)
{
    std::size_t pages = PagesSpanned(address, length);
    std::size_t size = BlockSizeFor(pages);
    auto mdl = static_cast<PMDL>(TakeBlock(size));
    if (!mdl) return nullptr;
    // A recycled block still holds old contents. Clearing it is what makes Next and Process start
    // out null.
    std::memset(mdl, 0, size);
    // Size is a signed 16-bit field, so large MDLs show 32767 at most: 4096 page entries of 8
    // bytes already take 32768. Release takes the size from the MdlRecord and not from here.
    mdl->Size = static_cast<CSHORT>(size > 0x7FFF ? 0x7FFF : size);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    Describe(mdl, address, length);
    // Locked only once the MDL is complete, as no other thread knows of it before then. A failed
    // allocation has returned earlier and is not counted.
    std::lock_guard lock(g_mdlMutex);
    g_mdls.Insert(mdl, MdlRecord{pages, owner});
    ++g_mdlsAllocated;
    return mdl;
}

// Takes the MDL out of the books; false when it is not an allocated MDL.
bool Unregister(PMDL mdl, std::size_t* blockSize)
{
    MdlRecord record{};
    {
        std::lock_guard lock(g_mdlMutex);
        // Lookup and removal are one step under the lock, so of two threads freeing the same MDL
        // only one gets true and gives the block back.
        if (!g_mdls.Erase(mdl, &record)) return false;
    }
    *blockSize = BlockSizeFor(record.pageCapacity);
    return true;
}

bool CapacityOf(PMDL mdl, std::size_t* pages)
{
    std::lock_guard lock(g_mdlMutex);
    const MdlRecord* record = g_mdls.Find(mdl);
    if (!record) return false;
    *pages = record->pageCapacity;
    return true;
}

}  // namespace

PMDL AllocateMdlQuietly(PVOID address, ULONG length)
{
    PMDL mdl = Allocate(address, length, nullptr);
    // The MDL looks as if it had been locked and mapped already; Describe has set the mapped
    // address. With no owner recorded, it is not among the leaks of a driver that unloads.
    if (mdl) mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
    return mdl;
}

void FreeMdlQuietly(PMDL mdl)
{
    std::size_t blockSize;
    // An address that is not in the table is ignored without a report, unlike in IoFreeMdl.
    // `blockSize` is read only after Unregister has set it.
    if (Unregister(mdl, &blockSize)) GiveBlock(mdl, blockSize);
}

void MdlStats(std::uint64_t* allocated, std::size_t* outstanding)
{
    std::lock_guard lock(g_mdlMutex);
    *allocated = g_mdlsAllocated;
    *outstanding = g_mdls.size();
}

void ReleaseDriverMdls(PDRIVER_OBJECT driver)
{
    std::vector<std::pair<PMDL, std::size_t>> left;
    {
        std::lock_guard lock(g_mdlMutex);
        g_mdls.ForEach([&](const void* mdl, const MdlRecord& record) {
            if (record.owner == driver)
                left.emplace_back(static_cast<PMDL>(const_cast<void*>(mdl)), BlockSizeFor(record.pageCapacity));
        });
        // Erased after the walk, so that the table does not change under ForEach. From here on a
        // late IoFreeMdl of one of these finds nothing.
        for (auto& entry : left) g_mdls.Erase(entry.first);
    }
    // By address, so the order of the reports does not depend on the table's layout.
    std::sort(left.begin(), left.end());
    for (auto& [mdl, blockSize] : left) {
        // The block is out of the table but not yet given back, so ByteCount can still be read.
        ReportViolation(rule::MdlLeak, "MDL " + Hex(mdl) + " for " + std::to_string(mdl->ByteCount) +
                                           " bytes still allocated when the driver unloaded");
        GiveBlock(mdl, blockSize);
    }
}

}  // namespace ntk::detail

using namespace ntk;
using namespace ntk::detail;

extern "C" {

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp)
{
    VerifyAtMostDispatch("IoAllocateMdl");
    // An injected failure returns before Allocate, so it neither enters the table nor adds to the
    // count of allocated MDLs.
    if (ShouldFailAllocation(AllocationKind::Mdl)) return nullptr;
    PMDL mdl = Allocate(VirtualAddress, Length, ContextDriver());
    if (!mdl || !Irp) return mdl;
    if (!SecondaryBuffer) {
        // A primary buffer replaces whatever MdlAddress held; an earlier chain is not freed.
        Irp->MdlAddress = mdl;
    } else {
        // Starts at MdlAddress itself, so an empty chain needs no case of its own. With A and B
        // already linked, the loop ends at B's Next.
        PMDL* link = &Irp->MdlAddress;
        while (*link) link = &(*link)->Next;
        *link = mdl;
    }
    return mdl;
}

// All checks come before the first write, so a rejected call leaves the target as it was.
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    auto sourceStart = static_cast<const char*>(MmGetMdlVirtualAddress(SourceMdl));
    auto sourceEnd = sourceStart + SourceMdl->ByteCount;
    auto start = static_cast<const char*>(VirtualAddress);
    // Length 0 asks for the rest of the source: with 0x3000 bytes at 0x1000, address 0x1800 gives
    // 0x2800. The range is tested first, as a start past the end would make the difference
    // negative.
    if (Length == 0 && start >= sourceStart && start <= sourceEnd) Length = static_cast<ULONG>(sourceEnd - start);
    // The bounds on `start` come first so that the subtraction cannot go negative. Comparing with
    // the bytes remaining, and not adding Length to `start`, avoids an overflow.
    if (start < sourceStart || start > sourceEnd || Length > static_cast<ULONG>(sourceEnd - start)) {
        ReportViolation(rule::MdlRange, "IoBuildPartialMdl of " + std::to_string(Length) + " bytes at " +
                                            Hex(VirtualAddress) + " outside the source MDL's " +
                                            std::to_string(SourceMdl->ByteCount) + " bytes at " + Hex(sourceStart));
        return;
    }
    std::size_t capacity = 0;
    if (!CapacityOf(TargetMdl, &capacity)) {
        ReportViolation(rule::MdlDoubleFree,
                        "IoBuildPartialMdl into " + Hex(TargetMdl) + ", which is not an allocated MDL");
        return;
    }
    // Pages depend on the offset as well as the length: 0x1000 bytes at 0x1800 touch two pages and
    // do not fit a target allocated for 0x1000 bytes at a page start.
    if (PagesSpanned(VirtualAddress, Length) > capacity) {
        ReportViolation(rule::MdlRange, "IoBuildPartialMdl of " + std::to_string(Length) + " bytes at " +
                                            Hex(VirtualAddress) + " into MDL " + Hex(TargetMdl) +
                                            ", which has room for " + std::to_string(capacity) + " pages only");
        return;
    }
    Describe(TargetMdl, VirtualAddress, Length);
    TargetMdl->Process = SourceMdl->Process;
    // Built anew, so a reused target keeps nothing but its allocation flag. Mapping and pool
    // origin come from the source; MDL_PAGES_LOCKED is not passed on.
    TargetMdl->MdlFlags =
        static_cast<CSHORT>((TargetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE) | MDL_PARTIAL |
                            (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)));
}

VOID NTAPI IoFreeMdl(PMDL Mdl)
{
    VerifyAtMostDispatch("IoFreeMdl");
    std::size_t blockSize = 0;
    if (!Mdl || !Unregister(Mdl, &blockSize)) {
        ReportViolation(rule::MdlDoubleFree,
                        "IoFreeMdl of " + Hex(Mdl) + ", which is not an allocated MDL (freed already?)");
        return;
    }
    // Only this MDL goes back. Next is not followed, so a chain has to be freed one MDL at a time.
    GiveBlock(Mdl, blockSize);
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

// Only the flag changes: nothing is probed and no failure is raised.
VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION)
{
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList)
{
    // The complement is an int, hence the cast back to the width of MdlFlags.
    MemoryDescriptorList->MdlFlags &= static_cast<CSHORT>(~MDL_PAGES_LOCKED);
}

PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG)
{
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    return Mdl->MappedSystemVa;
}

}  // extern "C"
