// MDLs: what they describe, how they chain on an IRP, and partial MDLs as
// windows of another MDL's buffer.
#include "KernelFixture.h"

#include <vector>

using namespace nttest;

namespace {

class MdlTest : public KernelTest {};

TEST_F(MdlTest, DescribesTheBufferItWasAllocatedFor)
{
    std::vector<char> buffer(3 * PAGE_SIZE);
    // A vector may begin anywhere within a page, so the offset of start in its page is not known
    // to be 100; the checks compare with start itself.
    char* start = buffer.data() + 100;
    ntk::DriverScope scope(driver_);
    PMDL mdl = IoAllocateMdl(start, 1924, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 1924u);
    // StartVa is the page's base and ByteOffset the rest: a start of 0x12064 would split into
    // 0x12000 and 0x64.
    EXPECT_EQ(static_cast<char*>(mdl->StartVa) + mdl->ByteOffset, start);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(mdl->StartVa) % PAGE_SIZE, 0u);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), start);
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, FirstMdlBecomesTheIrpsAndSecondaryOnesChainBehind)
{
    char a[8], b[8], c[8];
    ntk::DriverScope scope(driver_);
    PIRP irp = IoAllocateIrp(1, FALSE);
    // With FALSE as the third argument the MDL becomes the IRP's MdlAddress; with TRUE, as below,
    // it goes to the end of the chain that begins there.
    PMDL first = IoAllocateMdl(a, sizeof a, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(b, sizeof b, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(c, sizeof c, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    // IoFreeIrp does not free the MDLs chained on an IRP, so each is freed here, from a list of
    // pointers that does not rely on Next.
    for (PMDL mdl : {first, second, third}) IoFreeMdl(mdl);
    IoFreeIrp(irp);
}

struct WindowCase {
    const char* name;
    std::size_t sourceOffset, sourceLength;  // within a 3-page buffer
    std::size_t windowOffset, windowLength;  // within the source; 0 length: to its end
    std::size_t expectedLength;
};

class PartialMdl : public MdlTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(PartialMdl, DescribesItsWindowOfTheSource)
{
    const WindowCase& c = GetParam();
    std::vector<char> buffer(3 * PAGE_SIZE);
    char* source = buffer.data() + c.sourceOffset;
    char* window = source + c.windowOffset;
    ntk::DriverScope scope(driver_);
    PMDL whole = IoAllocateMdl(source, static_cast<ULONG>(c.sourceLength), FALSE, FALSE, nullptr);
    // As the transfer code does: a piece MDL with room for the whole buffer.
    PMDL piece = IoAllocateMdl(source, static_cast<ULONG>(c.sourceLength), FALSE, FALSE, nullptr);
    // The target MDL must have room for all pages of the window; one allocated for the whole
    // source does for any window inside it.
    IoBuildPartialMdl(whole, piece, window, static_cast<ULONG>(c.windowLength));
    EXPECT_EQ(MmGetMdlVirtualAddress(piece), window);
    EXPECT_EQ(MmGetMdlByteCount(piece), c.expectedLength);
    EXPECT_TRUE(piece->MdlFlags & MDL_PARTIAL);
    // The source is untouched.
    EXPECT_EQ(MmGetMdlVirtualAddress(whole), source);
    EXPECT_EQ(MmGetMdlByteCount(whole), c.sourceLength);
    IoFreeMdl(piece);
    IoFreeMdl(whole);
}

// A 1924-byte source cut into 256-byte pieces gives seven full ones, 7 * 256 = 1792, and a last
// one of 1924 - 1792 = 132. With a zero length from offset 1000, the window is 1924 - 1000 = 924
// bytes.
INSTANTIATE_TEST_SUITE_P(Cases, PartialMdl,
                         ::testing::Values(WindowCase{"FirstPiece", 100, 1924, 0, 256, 256},
                                           WindowCase{"LastShortPiece", 100, 1924, 1792, 132, 132},
                                           WindowCase{"AcrossAPageBoundary", 4000, 1924, 0, 256, 256},
                                           WindowCase{"ZeroLengthMeansToTheEnd", 100, 1924, 1000, 0, 924},
                                           WindowCase{"WholeSource", 0, 257, 0, 257, 257}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
