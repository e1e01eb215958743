#include "brief_lock.h"
#include "recycler.h"

#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define NTK_PLAIN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NTK_PLAIN_HEAP 1
#endif
#endif

namespace ntk::detail {
namespace {

// A block straight from the C library, placed as the pool places it: a
// smaller block is aligned to the power of two that holds it, so that it
// cannot cross a page.
[[gnu::noinline]] void* TakeHeapBlock(std::size_t size)
{
    std::size_t alignment = BlockPage;
    if (size < BlockPage) {
        alignment = BlockAlignment;
        while (alignment < size) alignment *= 2;
    }
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
    return block;
}

}  // namespace

#ifdef NTK_PLAIN_HEAP

void* TakeBlock(std::size_t size)
{
    return TakeHeapBlock(size);
}
void GiveBlock(void* block, std::size_t)
{
    std::free(block);
}

#else

namespace {

constexpr std::size_t Granule = BlockAlignment;
constexpr std::size_t Classes = 128;  // blocks up to 2 KiB are kept
constexpr std::size_t Bunch = 64;  // traded between threads at once
constexpr std::size_t SlabPages = 4;  // fresh blocks are carved from slabs this big
static_assert((Classes - 1) * Granule <= BlockPage / 2, "every kept size fits a page at least twice");

struct FreeBlock {
    FreeBlock* next;
};

struct List {
    FreeBlock* head = nullptr;
    std::size_t count = 0;
};

struct Shared {
    BriefLock mutex;
    List lists[Classes];
};

Shared& Common()
{
    static Shared* shared = new Shared;  // lives as long as any thread may free
    return *shared;
}

std::size_t ClassOf(std::size_t size)
{
    return (size + Granule - 1) / Granule;
}  // 0 for size 0
std::size_t ClassSize(std::size_t sizeClass)
{
    return sizeClass == 0 ? Granule : sizeClass * Granule;
}

// Hands a thread's list of one size to the common store.
void Flush(List& local, std::size_t sizeClass)
{
    if (!local.head) return;
    FreeBlock* tail = local.head;
    while (tail->next) tail = tail->next;
    Shared& shared = Common();
    std::lock_guard lock(shared.mutex);
    List& common = shared.lists[sizeClass];
    tail->next = common.head;
    common.head = local.head;
    common.count += local.count;
    local = List{};
}

// Blocks of a size that none are kept of: a slab of them at once, all but
// the first into `local`. How many blocks of a size a transfer needs grows
// with how far the sending thread runs ahead of the completing one, which
// varies from run to run; carving them by the slab keeps that growth to one
// allocation in many. Slabs are never returned: blocks stay in the store,
// so the memory kept is what the busiest moment needed. A slab starts on a
// page and each page holds whole blocks, so that none crosses a page.
void* CarveSlab(List& local, std::size_t sizeClass)
{
    const std::size_t blockSize = ClassSize(sizeClass);
    const std::size_t perPage = BlockPage / blockSize;
    auto* slab = static_cast<char*>(std::aligned_alloc(BlockPage, SlabPages * BlockPage));
    if (!slab) return nullptr;
    for (std::size_t page = SlabPages; page-- > 0;) {
        for (std::size_t i = perPage; i-- > 0;) {
            if (page == 0 && i == 0) break;  // the caller's
            auto* entry = reinterpret_cast<FreeBlock*>(slab + page * BlockPage + i * blockSize);
            entry->next = local.head;
            local.head = entry;
        }
    }
    local.count += SlabPages * perPage - 1;
    return slab;
}

// A thread's own lists: plain thread-local data, reached in one load on
// every block taken or given. What is left in them when the thread ends is
// handed on by t_flush, which the thread's first block puts in place.
constinit thread_local List t_lists[Classes];
constinit thread_local bool t_flushArranged = false;

struct FlushAtExit {
    bool armed = false;
    ~FlushAtExit()
    {
        for (std::size_t sizeClass = 0; sizeClass < Classes; ++sizeClass) Flush(t_lists[sizeClass], sizeClass);
    }
};
thread_local FlushAtExit t_flush;

List& LocalList(std::size_t sizeClass)
{
    if (__builtin_expect(!t_flushArranged, 0)) {
        t_flushArranged = true;
        t_flush.armed = true;  // constructed, and its destructor registered, on first use
    }
    return t_lists[sizeClass];
}

// The thread has none of the size: the common store's, or a fresh slab.
[[gnu::noinline]] void* RefillAndTake(List& local, std::size_t sizeClass)
{
    {
        Shared& shared = Common();
        std::lock_guard lock(shared.mutex);
        local = shared.lists[sizeClass];
        shared.lists[sizeClass] = List{};
    }
    if (FreeBlock* block = local.head) {
        local.head = block->next;
        --local.count;
        return block;
    }
    return CarveSlab(local, sizeClass);
}

// Keeps one bunch for this thread's own allocations and trades the rest.
[[gnu::noinline]] void TradeSurplus(List& local, std::size_t sizeClass)
{
    List rest;
    FreeBlock* last = local.head;
    for (std::size_t kept = 1; kept < Bunch; ++kept) last = last->next;
    rest.head = last->next;
    rest.count = local.count - Bunch;
    last->next = nullptr;
    local.count = Bunch;
    Flush(rest, sizeClass);
}

}  // namespace

// Both are called for every IRP, MDL and pool block: the common cases, a
// block from or to the thread's own list, stay a handful of instructions.
void* TakeBlock(std::size_t size)
{
    const std::size_t sizeClass = ClassOf(size);
    if (__builtin_expect(sizeClass >= Classes, 0)) return TakeHeapBlock(size);
    List& local = LocalList(sizeClass);
    FreeBlock* block = local.head;
    if (__builtin_expect(!block, 0)) return RefillAndTake(local, sizeClass);
    local.head = block->next;
    --local.count;
    return block;
}

void GiveBlock(void* block, std::size_t size)
{
    const std::size_t sizeClass = ClassOf(size);
    if (__builtin_expect(sizeClass >= Classes, 0)) {
        std::free(block);
        return;
    }
    List& local = LocalList(sizeClass);
    auto* entry = static_cast<FreeBlock*>(block);
    entry->next = local.head;
    local.head = entry;
    if (__builtin_expect(++local.count >= 2 * Bunch, 0)) TradeSurplus(local, sizeClass);
}

#endif

}  // namespace ntk::detail
