/*
 * Routes each request sent to a test device to the function stored in that device's extension, and
 * creates and removes those devices for a test. CreateDevice constructs the extension that
 * Dispatch, PassDown and DeleteDevice later read, and devices_ records what TearDown still has to
 * delete. SetUp has to load the driver first, because CreateDevice needs driver_.
 */
#include "KernelFixture.h"

#include <algorithm>
#include <new>

namespace nttest {
namespace {

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    TestExtension* extension = Extension(device);
    if (extension->handler) return extension->handler(device, irp);
    Complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

}  // namespace

TestExtension* Extension(PDEVICE_OBJECT device)
{
    return static_cast<TestExtension*>(device->DeviceExtension);
}

NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = Dispatch;
    return STATUS_SUCCESS;
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    // The lower driver gets this device's own stack location again, so passing down uses up no
    // location, but no completion routine can be set on the way.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Extension(device)->lower, irp);
}

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void KernelTest::SetUp()
{
    ntk::DriverOptions options;
    options.name = u"nttest";
    ASSERT_EQ(ntk::LoadDriver(TestDriverEntry, &driver_, options), STATUS_SUCCESS);
}

void KernelTest::TearDown()
{
    while (!devices_.empty()) DeleteDevice(devices_.back());
    ntk::UnloadDriver(driver_);
    ntk::ResetFaultInjection();
    ntk::PoolStats stats = ntk::GetPoolStats();
    EXPECT_EQ(stats.outstandingIrps, 0u);
    EXPECT_EQ(stats.outstandingMdls, 0u);
}

PDEVICE_OBJECT KernelTest::CreateDevice(Handler handler, PDEVICE_OBJECT lower)
{
    ntk::DriverScope scope(driver_);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(TestExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    if (!device) return nullptr;
    // IoCreateDevice hands out raw bytes, so the extension with its std::function is constructed
    // in place, and DeleteDevice has to run the destructor by hand.
    auto extension = new (device->DeviceExtension) TestExtension{std::move(handler)};
    if (lower) extension->lower = IoAttachDeviceToDeviceStack(device, lower);
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    // A lower device is recorded before the one attached to it; TearDown deletes from the back, so
    // the upper one goes first.
    devices_.push_back(device);
    return device;
}

void KernelTest::DeleteDevice(PDEVICE_OBJECT device)
{
    ntk::DriverScope scope(driver_);
    TestExtension* extension = Extension(device);
    if (extension->lower) IoDetachDevice(extension->lower);
    extension->~TestExtension();
    IoDeleteDevice(device);
    devices_.erase(std::find(devices_.begin(), devices_.end(), device));
}

}  // namespace nttest
