// Loading and unloading drivers: the entry routine, AddDevice, DriverUnload,
// and what a failed entry leaves behind.
#include "KernelFixture.h"

using namespace nttest;

namespace {

// What the logged routines record, plus two settings a test makes before loading: entryStatus and
// leakInEntry. The routines get no context argument, so they share the one global g_log.
struct LoaderLog {
    int entries = 0, unloads = 0, addDevices = 0;
    std::u16string registryPath;
    PDEVICE_OBJECT addedFor = nullptr;
    NTSTATUS entryStatus = STATUS_SUCCESS;
    bool leakInEntry = false;
};
LoaderLog g_log;

VOID NTAPI LoggedUnload(PDRIVER_OBJECT)
{
    ++g_log.unloads;
}

NTSTATUS NTAPI LoggedAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT pdo)
{
    ++g_log.addDevices;
    g_log.addedFor = pdo;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI LoggedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    ++g_log.entries;
    // Length counts bytes, not characters, and the string need not be terminated: 10 bytes give 5
    // characters of 2 bytes each.
    g_log.registryPath.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    driver->DriverUnload = LoggedUnload;
    driver->DriverExtension->AddDevice = LoggedAddDevice;
    // Nothing keeps the address, so these 12 bytes are still outstanding when the entry returns.
    if (g_log.leakInEntry) ExAllocatePoolWithTag(NonPagedPool, 12, ntk::PoolTagWdm);
    return g_log.entryStatus;
}

class LoaderTest : public KernelTest {
protected:
    void SetUp() override
    {
        // Tests in one process share g_log, so counts and settings of an earlier test must go
        // before this one starts.
        g_log = LoaderLog{};
        KernelTest::SetUp();
    }
};

TEST_F(LoaderTest, EntryAddDeviceAndUnloadAreCalledInTurn)
{
    PDRIVER_OBJECT driver = nullptr;
    ntk::DriverOptions options;
    options.name = u"orvex";
    ASSERT_EQ(ntk::LoadDriver(LoggedEntry, &driver, options), STATUS_SUCCESS);
    EXPECT_EQ(g_log.entries, 1);
    EXPECT_EQ(g_log.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\orvex");
    EXPECT_EQ(std::u16string_view(driver->DriverName.Buffer, driver->DriverName.Length / 2), u"\\Driver\\orvex");

    PDEVICE_OBJECT pdo = CreateDevice();
    EXPECT_EQ(ntk::CallAddDevice(driver, pdo), STATUS_SUCCESS);
    EXPECT_EQ(g_log.addedFor, pdo);
    EXPECT_EQ(ntk::CallAddDevice(driver_, pdo), STATUS_NOT_SUPPORTED);  // no AddDevice there

    ntk::UnloadDriver(driver);
    EXPECT_EQ(g_log.unloads, 1);
}

TEST_F(LoaderTest, FailedEntryLeavesNoDriverAndItsPoolIsReported)
{
    g_log.entryStatus = STATUS_INSUFFICIENT_RESOURCES;
    g_log.leakInEntry = true;
    // A start value other than null shows that the failed load itself clears the pointer.
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(0x1);
    // The capture has to exist before the load; a report without one fails the running test.
    ntk::ViolationCapture capture;
    EXPECT_EQ(ntk::LoadDriver(LoggedEntry, &driver), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    // LoggedEntry had already set DriverUnload, yet a driver whose entry failed is dropped without
    // that call.
    EXPECT_EQ(g_log.unloads, 0);
    EXPECT_EQ(capture.Count(ntk::rule::PoolLeak), 1u);
}

TEST_F(LoaderTest, PoolIsAttributedToTheDriverThatAllocatedIt)
{
    void* block;
    {
        // The scope decides which driver the block is charged to. Only the allocation needs it;
        // the free below runs outside.
        ntk::DriverScope scope(driver_);
        block = ExAllocatePoolWithTag(NonPagedPool, 20, ntk::PoolTagWdm);
    }
    std::vector<ntk::PoolBlock> owned = ntk::OutstandingPool(driver_);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].address, block);
    EXPECT_EQ(owned[0].size, 20u);
    EXPECT_EQ(ntk::TagText(owned[0].tag), "Wdm ");
    ntk::PoolStats before = ntk::GetPoolStats();
    ExFreePool(block);
    ntk::PoolStats after = ntk::GetPoolStats();
    EXPECT_EQ(after.poolFrees, before.poolFrees + 1);
    EXPECT_EQ(after.outstandingBytes + 20, before.outstandingBytes);
}

}  // namespace
