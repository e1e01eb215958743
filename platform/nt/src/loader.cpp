// Driver objects: loading (DriverEntry), AddDevice, unloading with the
// verifier's account of what the driver left behind, and the per-thread
// record of which driver the running code belongs to.
#include "internal.h"

#include <atomic>
#include <map>

namespace ntk {
namespace detail {

// Null while the thread runs no driver's code. DriverScope saves the old value and puts it back,
// so scopes on one thread must end in the reverse order of their start.
constinit thread_local PDRIVER_OBJECT t_contextDriver = nullptr;

// The strings in `object` and `extension` point into the three names held here, so a record must
// stay at one address and its names unchanged once LoadDriver has filled it in.
struct DriverRecord {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name;  // \Driver\<service>
    std::u16string registryPath;  // \Registry\Machine\System\CurrentControlSet\Services\<service>
    std::u16string serviceName;
    bool underTest = true;
};

namespace {

std::mutex g_driversMutex;
// The key is the address of the `object` inside the record it maps to. Erasing an entry therefore
// destroys the very DRIVER_OBJECT that callers hold a pointer to.
std::map<PDRIVER_OBJECT, std::unique_ptr<DriverRecord>> g_drivers;
// Bumped whenever g_drivers changes, so that a thread's cached answer of
// IsUnderTest is known to be current without taking the lock.
std::atomic<std::uint64_t> g_driversVersion{1};

// One answer of IsUnderTest, with the driver and the g_driversVersion it holds for. Version 0
// matches nothing, because the global count starts at 1.
struct UnderTestCache {
    PDRIVER_OBJECT driver = nullptr;
    std::uint64_t version = 0;
    bool underTest = false;
};
constinit thread_local UnderTestCache t_underTest;

// How deep the thread is in kernel library routines that allocate for the
// driver that called them.
constinit thread_local int t_libraryDepth = 0;

// The result borrows the buffer of `text`, so the string has to outlive it unchanged. Lengths are
// in bytes, and MaximumLength includes the terminator: \Driver\abc has 11 characters, giving
// Length 22 and MaximumLength 24.
UNICODE_STRING Counted(std::u16string& text)
{
    UNICODE_STRING string;
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
    return string;
}

// The default of every major function: the request is not for this driver.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    // The status is filled in first because completion reads it and may free the packet. For the
    // same reason the return below repeats the constant and does not read it from Irp.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void ReportLeftDevices(DriverRecord* record)
{
    for (PDEVICE_OBJECT device = record->object.DeviceObject; device; device = device->NextDevice)
        ReportViolation(rule::DeviceLeak, "driver " + Narrow(record->name) + " unloaded while its device object " +
                                              Hex(device) + " still exists");
}

// Both callers run this before they erase the driver from g_drivers, as the erase frees the object
// whose address is passed here.
void ReleaseEverythingOf(PDRIVER_OBJECT driver)
{
    ReleaseDriverDevices(driver);
    ReleaseDriverIrps(driver);
    ReleaseDriverMdls(driver);
    ReleaseDriverPool(driver);
}

}  // namespace

// Compares the address only and never reads through it, so a stale pointer simply yields null. The
// result stays valid until the driver is unloaded or its DriverEntry fails.
DriverRecord* FindDriver(PDRIVER_OBJECT driver)
{
    std::lock_guard lock(g_driversMutex);
    auto it = g_drivers.find(driver);
    return it == g_drivers.end() ? nullptr : it->second.get();
}

bool IsUnderTest(PDRIVER_OBJECT driver)
{
    if (!driver) return false;
    UnderTestCache& cache = t_underTest;
    if (cache.driver == driver && cache.version == g_driversVersion.load(std::memory_order_acquire))
        return cache.underTest;
    std::lock_guard lock(g_driversMutex);
    auto it = g_drivers.find(driver);
    cache.driver = driver;
    // Relaxed is enough under the lock, since every bump of the version happens with it held: the
    // version and the lookup below belong together. A load that moves the version from 1 to 2
    // makes an answer stamped 1 miss the test above.
    cache.version = g_driversVersion.load(std::memory_order_relaxed);
    cache.underTest = it != g_drivers.end() && it->second->underTest;
    return cache.underTest;
}

bool InLibraryScope()
{
    return t_libraryDepth > 0;
}

}  // namespace detail

using namespace detail;

DriverScope::DriverScope(PDRIVER_OBJECT driver) : outer_(t_contextDriver)
{
    t_contextDriver = driver;
}
DriverScope::~DriverScope()
{
    t_contextDriver = outer_;
}

PDRIVER_OBJECT CurrentDriver()
{
    return ContextDriver();
}

LibraryPoolScope::LibraryPoolScope()
{
    ++t_libraryDepth;
}
LibraryPoolScope::~LibraryPoolScope()
{
    --t_libraryDepth;
}

NTSTATUS LoadDriver(DriverEntryRoutine entry, PDRIVER_OBJECT* driver, const DriverOptions& options)
{
    *driver = nullptr;
    auto record = std::make_unique<DriverRecord>();
    record->serviceName = options.name;
    record->name = u"\\Driver\\" + options.name;
    record->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + options.name;
    record->underTest = options.underTest;

    DRIVER_OBJECT& object = record->object;
    object.Type = 4;
    object.Size = sizeof(DRIVER_OBJECT);
    object.DriverExtension = &record->extension;
    object.DriverName = Counted(record->name);
    object.DriverInit = entry;
    record->extension.DriverObject = &object;
    record->extension.ServiceKeyName = Counted(record->serviceName);
    // Set before DriverEntry runs, which then overwrites the entries the driver handles.
    for (PDRIVER_DISPATCH& dispatch : object.MajorFunction) dispatch = InvalidDeviceRequest;

    PDRIVER_OBJECT created = &object;
    // Taken now because `record` is empty after the move into the map. The DriverRecord itself
    // does not move, so both pointers stay good.
    DriverRecord* raw = record.get();
    {
        // The driver is listed before its DriverEntry runs, so that IsUnderTest already knows it.
        // The lock is dropped before that call, because IsUnderTest takes it again and the mutex
        // is not recursive.
        std::lock_guard lock(g_driversMutex);
        g_drivers.emplace(created, std::move(record));
        g_driversVersion.fetch_add(1, std::memory_order_release);
    }

    UNICODE_STRING registryPath = Counted(raw->registryPath);
    NTSTATUS status;
    {
        ContextScope scope(created);
        status = entry(created, &registryPath);
    }
    // DriverUnload is not called for a driver whose entry failed. What it left is reported and
    // released here, and the caller's pointer stays null.
    if (!NT_SUCCESS(status)) {
        ReportLeftDevices(raw);
        ReleaseEverythingOf(created);
        std::lock_guard lock(g_driversMutex);
        g_drivers.erase(created);
        g_driversVersion.fetch_add(1, std::memory_order_release);
        return status;
    }
    *driver = created;
    return status;
}

void UnloadDriver(PDRIVER_OBJECT driver)
{
    DriverRecord* record = FindDriver(driver);
    if (!record) {
        ReportViolation(rule::UnknownObject,
                        "UnloadDriver of " + Hex(driver) + ", which is not a loaded driver object");
        return;
    }
    ReportLeftDevices(record);
    if (driver->DriverUnload) {
        ContextScope scope(driver);
        driver->DriverUnload(driver);
    }
    ReleaseEverythingOf(driver);
    // Last, because the erase destroys the record: `record` and `driver` both dangle afterwards.
    std::lock_guard lock(g_driversMutex);
    g_drivers.erase(driver);
    g_driversVersion.fetch_add(1, std::memory_order_release);
}

NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject)
{
    // Checked before anything is read through `driver`, which may point to an object already
    // destroyed.
    if (!FindDriver(driver)) {
        ReportViolation(rule::UnknownObject, "AddDevice for " + Hex(driver) + ", which is not a loaded driver object");
        return STATUS_INVALID_PARAMETER;
    }
    if (!driver->DriverExtension->AddDevice) return STATUS_NOT_SUPPORTED;
    ContextScope scope(driver);
    return driver->DriverExtension->AddDevice(driver, physicalDeviceObject);
}

}  // namespace ntk
