// The process heap: what code written for Windows allocates with when it
// does without the C runtime.
#pragma once

#include <win32/types.h>

#include <functional>

constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// A pseudo value that names the one heap of the process.
HANDLE GetProcessHeap();
// bytes of memory (zeroed with HEAP_ZERO_MEMORY), or null when there are none
// or heap is not the process heap.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// Frees a block of HeapAlloc; a null block is freed trivially.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

namespace win32 {

// For tests of what a caller does without memory: while set, the function
// is asked at each HeapAlloc whether it fails (returns null). An empty
// function restores the real heap.
void SetHeapFailure(std::function<bool()> fails);

}  // namespace win32
