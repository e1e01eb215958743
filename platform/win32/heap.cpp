// The process heap, on the C runtime's allocator.
#include <win32/heap.h>

#include <cstdlib>
#include <mutex>

namespace {

// Any value that is not a handle of the table will do; this one is odd, so
// no handle value or pointer can be it.
HANDLE const processHeap = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFF'0001));

std::mutex failureLock;
std::function<bool()> failure;

bool AllocationFails()
{
    std::lock_guard<std::mutex> guard(failureLock);
    return failure && failure();
}

}  // namespace

void win32::SetHeapFailure(std::function<bool()> fails)
{
    std::lock_guard<std::mutex> guard(failureLock);
    failure = std::move(fails);
}

HANDLE GetProcessHeap()
{
    return processHeap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (heap != processHeap || AllocationFails()) return nullptr;
    // A block of 0 bytes is a valid block, as on Windows.
    const SIZE_T size = bytes != 0 ? bytes : 1;
    return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory)
{
    if (heap != processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::free(memory);
    return TRUE;
}
