// Memory for the kernel's own objects and for pool: IRP packets, MDLs and
// pool blocks come and go by the thousand in a long transfer, one thread
// allocating and another freeing, so small blocks are kept by size for
// reuse instead of going back to the C library each time. Each thread keeps
// a few of each size to itself and trades them with the others in bunches;
// fresh blocks are carved from larger slabs, and none is given back, so the
// store holds as many of a size as were ever in use at once.
//
// Under the address sanitizer every block goes straight to malloc and free,
// so that its checks on freed memory see every block as it is released.
#pragma once

#include <cstddef>

namespace ntk::detail {

// Where blocks start, as ExAllocatePoolWithTag places pool: a block of a
// page or more at the start of a page; a smaller one on a 16-byte boundary
// (more than the 8 a 32-bit system promises) and within one page.
inline constexpr std::size_t BlockPage = 4096;
inline constexpr std::size_t BlockAlignment = 16;

// A block of at least `size` bytes (not cleared), placed as above, or null.
void* TakeBlock(std::size_t size);
// Gives back a block that TakeBlock returned for the same size.
void GiveBlock(void* block, std::size_t size);

}  // namespace ntk::detail
