// Where pool blocks start ("ExAllocatePoolWithTag"): a request of PAGE_SIZE
// or more is page-aligned; a smaller one is aligned to 16 bytes on a 64-bit
// system (8 on a 32-bit one) and does not cross a page. Many blocks of each
// size are taken at once, so that fresh ones come from more than one page.
#include "KernelFixture.h"

#include <cstdint>
#include <vector>

using namespace nttest;

namespace {

class PoolAlignment : public KernelTest, public ::testing::WithParamInterface<SIZE_T> {};

TEST_P(PoolAlignment, BlocksStartWhereTheSystemPromises)
{
    const SIZE_T size = GetParam();
    const std::uintptr_t alignment = size >= PAGE_SIZE ? PAGE_SIZE : sizeof(void*) == 8 ? 16 : 8;
    ntk::DriverScope scope(driver_);
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, size, ntk::PoolTagWdm);
        ASSERT_NE(block, nullptr);
        blocks.push_back(block);
        auto address = reinterpret_cast<std::uintptr_t>(block);
        EXPECT_EQ(address % alignment, 0u) << "block " << i << " of " << size << " bytes at " << block;
        if (size < PAGE_SIZE && size > 0) {
            EXPECT_EQ(address / PAGE_SIZE, (address + size - 1) / PAGE_SIZE)
                << "block " << i << " of " << size << " bytes at " << block << " crosses a page";
        }
    }
    for (void* block : blocks) ExFreePoolWithTag(block, ntk::PoolTagWdm);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolAlignment,
                         ::testing::Values<SIZE_T>(1, 8, 15, 17, 24, 100, 1000, 2032, 2033, 2048, 2049, 4095, 4096,
                                                   4097, 8192, 65536),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

}  // namespace
