// Fault injection: the n-th pool, IRP or MDL allocation of a driver under
// test fails, counted per kind from arming.
#include "KernelFixture.h"

using namespace nttest;

namespace {

// Arms a failure for one kind of allocation, runs kernel routines that allocate, and checks which
// call fails and how it reports that. An allocation counts only while a DriverScope names a driver
// under test, so the tests open and close scopes around the calls they mean to affect. The last
// test combines the pieces: one clean run yields the counts, then each allocation is failed in
// turn.
class FaultInjectionTest : public KernelTest {};

TEST_F(FaultInjectionTest, FailsOnlyTheNthAllocationOfTheArmedKind)
{
    ntk::DriverScope scope(driver_);
    void* before = ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm);  // not counted
    // Counting starts here. If the earlier block counted, first would be the one to fail instead
    // of second.
    ntk::FailNthAllocation(ntk::AllocationKind::Pool, 2);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm);
    PIRP irp = IoAllocateIrp(1, FALSE);  // another kind: not affected
    // Succeeds because the fault hits the second allocation alone, not those after it.
    void* third = ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(irp, nullptr);
    EXPECT_NE(third, nullptr);
    // The failed attempt counts too, so two successes and one failure make 3.
    EXPECT_EQ(ntk::AllocationCount(ntk::AllocationKind::Pool), 3u);
    for (void* block : {before, first, third}) ExFreePool(block);
    IoFreeIrp(irp);
}

TEST_F(FaultInjectionTest, EachKindFailsThroughItsOwnRoutines)
{
    ntk::DriverScope scope(driver_);
    char buffer[32];
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING link{};
    const GUID someClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

    ntk::FailNthAllocation(ntk::AllocationKind::Irp, 1);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
    // Armed again because the previous fault was used up. CreateDevice can sit between arming and
    // the build only as long as it allocates no IRP.
    ntk::FailNthAllocation(ntk::AllocationKind::Irp, 1);
    PDEVICE_OBJECT target = CreateDevice();
    KEVENT event;
    IO_STATUS_BLOCK status;
    EXPECT_EQ(IoBuildDeviceIoControlRequest(0x220003, target, nullptr, 0, nullptr, 0, TRUE, &event, &status), nullptr);

    ntk::FailNthAllocation(ntk::AllocationKind::Mdl, 1);
    EXPECT_EQ(IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr), nullptr);

    ntk::FailNthAllocation(ntk::AllocationKind::Pool, 1);
    // Routines that return a status report the failed allocation that way, and the device pointer
    // must stay null.
    EXPECT_EQ(IoCreateDevice(driver_, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device, nullptr);
    ntk::FailNthAllocation(ntk::AllocationKind::Pool, 1);
    EXPECT_EQ(IoRegisterDeviceInterface(target, &someClass, nullptr, &link), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(FaultInjectionTest, AllocationsOfOthersAreNeitherCountedNorFailed)
{
    PDRIVER_OBJECT platform = nullptr;
    ntk::DriverOptions options;
    options.name = u"bus";
    options.underTest = false;
    ASSERT_EQ(ntk::LoadDriver(TestDriverEntry, &platform, options), STATUS_SUCCESS);
    // Stays armed through the next two allocations; the driver's own allocation at the end is the
    // first to count, and it fails.
    ntk::FailNthAllocation(ntk::AllocationKind::Pool, 1);
    {
        ntk::DriverScope scope(platform);
        void* block = ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm);
        EXPECT_NE(block, nullptr);
        ExFreePool(block);
    }
    // Made with no scope open, so it belongs to no driver.
    void* unowned = ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm);
    EXPECT_NE(unowned, nullptr);
    ExFreePool(unowned);
    EXPECT_EQ(ntk::AllocationCount(ntk::AllocationKind::Pool), 0u);
    {
        ntk::DriverScope scope(driver_);
        EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, ntk::PoolTagWdm), nullptr);
    }
    ntk::UnloadDriver(platform);
}

TEST_F(FaultInjectionTest, EveryAllocationOfAPathCanBeFailedInTurn)
{
    // A path of the driver: a table, an IRP and an MDL for it. Counted once,
    // then each allocation failed in turn; the path undoes what it did.
    char buffer[64];
    auto path = [&]() -> NTSTATUS {
        ntk::DriverScope scope(driver_);
        void* table = ExAllocatePoolWithTag(NonPagedPool, 16, ntk::PoolTagWdm);
        if (!table) return STATUS_INSUFFICIENT_RESOURCES;
        PIRP irp = IoAllocateIrp(1, FALSE);
        // Skipped when the IRP failed, so a null mdl covers both failures in the status below.
        PMDL mdl = irp ? IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, irp) : nullptr;
        NTSTATUS status = mdl ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        if (mdl) IoFreeMdl(mdl);
        if (irp) IoFreeIrp(irp);
        ExFreePool(table);
        return status;
    };
    // Clears the counts and any armed fault, so the clean run below measures the path alone.
    ntk::ResetFaultInjection();
    ASSERT_EQ(path(), STATUS_SUCCESS);
    const ntk::AllocationKind kinds[] = {ntk::AllocationKind::Pool, ntk::AllocationKind::Irp, ntk::AllocationKind::Mdl};
    unsigned counts[3];
    for (int i = 0; i < 3; ++i) {
        counts[i] = ntk::AllocationCount(kinds[i]);
        EXPECT_EQ(counts[i], 1u);
    }
    for (int i = 0; i < 3; ++i) {
        ntk::AllocationKind kind = kinds[i];
        // n starts at 1 and must not pass the count: with one allocation of a kind, n = 2 would
        // never be reached and the path would succeed.
        for (unsigned n = 1; n <= counts[i]; ++n) {
            ntk::ResetFaultInjection();
            ntk::FailNthAllocation(kind, n);
            EXPECT_EQ(path(), STATUS_INSUFFICIENT_RESOURCES);
            // Catches a table left allocated on an error path, after each failed run.
            EXPECT_TRUE(ntk::OutstandingPool(driver_).empty());
        }
    }
    // Disarms the last fault; the path must then succeed again, so the failed runs left nothing
    // behind that blocks it.
    ntk::ResetFaultInjection();
    EXPECT_EQ(path(), STATUS_SUCCESS);
}

}  // namespace
