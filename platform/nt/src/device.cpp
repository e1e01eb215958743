// Device objects and device stacks: creation with an extension, attach and
// detach, deletion (deferred while referenced), object references, instance
// paths, and the file objects that opens create.
#include "internal.h"

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

// The kernel's private part of a device object.
struct _DEVOBJ_EXTENSION {
    // Back pointer to the public object; the two are separate allocations, tied by the g_devices
    // entry that owns this record.
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    std::u16string name;
    // Starts as a generated ROOT path and can be replaced by SetDeviceInstancePath. Interface
    // links are built from it.
    std::u16string instancePath;
    // Bytes from the start of the device object to the end of its extension. Address lookups and
    // the forgetting of locks use it as their bound.
    std::size_t allocationSize = 0;
    // Set by IoDeleteDevice. The record and the memory outlive it while references remain, so a
    // lookup that finds a record has not yet shown the device to be usable.
    bool deleted = false;
};

namespace ntk::detail {
namespace {

// Guards g_devices, the attachment links in both directions and the drivers' device lists. Helpers
// named Locked, and UnlinkFromDriver, expect the caller to hold it.
std::mutex g_deviceMutex;
std::map<PDEVICE_OBJECT, std::unique_ptr<_DEVOBJ_EXTENSION>> g_devices;
// Bumped (under g_deviceMutex) whenever g_devices gains or loses an entry,
// so that a thread's remembered answer of DeviceMemoryValid is known to be
// current without taking the lock: every request sent asks it.
std::atomic<std::uint64_t> g_devicesVersion{1};
struct ValidDevice {
    PDEVICE_OBJECT device = nullptr;
    std::uint64_t version = 0;
};
// The last device this thread found valid. It starts with version 0 while the global count starts
// at 1, so the empty value can't match.
thread_local ValidDevice t_validDevice;
unsigned g_nextDeviceNumber = 1;
std::mutex g_fileMutex;
std::set<PFILE_OBJECT> g_files;

// Rounds the object's size up to a multiple of 16 so that the extension starts aligned: a size of
// 200 would give 215 / 16 = 13, times 16 = 208.
constexpr std::size_t ExtensionOffset = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;

// Under g_deviceMutex.
_DEVOBJ_EXTENSION* RecordOf(PDEVICE_OBJECT device)
{
    // The pointer serves only as a key and is not dereferenced, so null, freed or foreign
    // addresses may be asked about and yield null.
    auto it = g_devices.find(device);
    return it == g_devices.end() ? nullptr : it->second.get();
}

PDEVICE_OBJECT TopLocked(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// Walks the driver's list by the address of each link, so removing the head and removing a later
// entry are the same assignment. A device that is not in the list leaves it unchanged.
void UnlinkFromDriver(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
    while (*link && *link != device) link = &(*link)->NextDevice;
    if (*link) *link = device->NextDevice;
    device->NextDevice = nullptr;
}

// Under g_deviceMutex; the record is erased and the memory freed.
void FreeDeviceLocked(PDEVICE_OBJECT device)
{
    auto it = g_devices.find(device);
    // Copied out first because erasing the entry destroys the record that holds it. The device
    // must be in the map; the lookup is not checked.
    std::size_t size = it->second->allocationSize;
    g_devices.erase(it);
    g_devicesVersion.fetch_add(1, std::memory_order_acq_rel);
    // Must precede the free: once the memory is returned, another allocation may reuse these
    // addresses and put new locks there.
    ForgetLocksInRange(device, size);
    std::free(device);
}

}  // namespace

bool DescribeDeviceAddress(const void* address, std::string* description)
{
    std::lock_guard lock(g_deviceMutex);
    auto p = static_cast<const char*>(address);
    for (const auto& [device, record] : g_devices) {
        auto base = reinterpret_cast<const char*>(device);
        // The range is half open: the byte just past the extension belongs to no device.
        if (p < base || p >= base + record->allocationSize) continue;
        // Offsets count from the start of the extension, so they match the driver's own structure:
        // an address 24 bytes into it is reported as offset 24. Padding before the extension
        // counts as the device object.
        if (p >= base + ExtensionOffset)
            *description = Hex(address) + " (offset " + std::to_string(p - base - ExtensionOffset) +
                           " in the extension of device object " + Hex(device) + ")";
        else
            *description = Hex(address) + " (inside device object " + Hex(device) + ")";
        return true;
    }
    return false;
}

bool DeviceMemoryValid(PDEVICE_OBJECT device)
{
    ValidDevice& remembered = t_validDevice;
    // An equal version means no device was added or freed since the answer was stored. Without
    // that check, an address freed and then reused or left invalid would still pass.
    if (device && remembered.device == device && remembered.version == g_devicesVersion.load(std::memory_order_acquire))
        return true;
    std::lock_guard lock(g_deviceMutex);
    if (!RecordOf(device)) return false;
    // Only positive answers are remembered. A relaxed load is enough here, since the version
    // changes only under the mutex held now.
    remembered = ValidDevice{device, g_devicesVersion.load(std::memory_order_relaxed)};
    return true;
}

std::u16string InstancePathOf(PDEVICE_OBJECT device)
{
    std::lock_guard lock(g_deviceMutex);
    _DEVOBJ_EXTENSION* record = RecordOf(device);
    return record ? record->instancePath : std::u16string();
}

void ReleaseDriverDevices(PDRIVER_OBJECT driver)
{
    std::lock_guard lock(g_deviceMutex);
    // Takes the head off the list each time round, so the loop ends even when an entry has no
    // record. Devices already deleted but still referenced are no longer in this list and stay
    // until their last reference goes.
    while (PDEVICE_OBJECT device = driver->DeviceObject) {
        driver->DeviceObject = device->NextDevice;
        if (_DEVOBJ_EXTENSION* record = RecordOf(device)) {
            // Clears the upward link of the device below before this memory goes, otherwise later
            // walks to the top would follow it into freed memory.
            if (record->lower && record->lower->AttachedDevice == device) record->lower->AttachedDevice = nullptr;
            FreeDeviceLocked(device);
        }
    }
}

}  // namespace ntk::detail

namespace ntk {

using namespace detail;

// Takes no reference, so the result is protected only until the lock is released;
// IoGetAttachedDeviceReference is the form that holds on to the device.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device)
{
    std::lock_guard lock(g_deviceMutex);
    return RecordOf(device) ? TopLocked(device) : nullptr;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device)
{
    std::lock_guard lock(g_deviceMutex);
    _DEVOBJ_EXTENSION* record = RecordOf(device);
    if (!record) return nullptr;
    // The way down exists only in the private records; the public AttachedDevice field leads
    // upwards.
    while (record->lower) {
        device = record->lower;
        record = RecordOf(device);
    }
    return device;
}

void ReferenceDevice(PDEVICE_OBJECT device)
{
    std::lock_guard lock(g_deviceMutex);
    if (!RecordOf(device)) {
        ReportViolation(rule::DeviceUnknown, "reference taken on " + Hex(device) + ", which is no device object");
        return;
    }
    __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
}

// Gives back one reference and completes a deletion that was waiting for it. With two references
// at IoDeleteDevice, the first call leaves 1 and keeps the memory, the second reaches 0 and frees
// it.
void DereferenceDevice(PDEVICE_OBJECT device)
{
    std::unique_lock lock(g_deviceMutex);
    _DEVOBJ_EXTENSION* record = RecordOf(device);
    if (!record) {
        lock.unlock();
        ReportViolation(rule::DeviceUnknown, "reference given back on " + Hex(device) + ", which is no device object");
        return;
    }
    LONG count = __atomic_sub_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
    if (count < 0) {
        // Undoes the decrement, so that one surplus call does not leave the count at -1 and
        // swallow the next real reference.
        __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
        lock.unlock();
        ReportViolation(rule::DeviceUnknown,
                        "reference given back on device object " + Hex(device) + ", which holds none");
        return;
    }
    if (count == 0 && record->deleted) FreeDeviceLocked(device);
}

// False for a device that is deleted but still referenced, whereas DeviceMemoryValid answers true
// for it.
bool DeviceExists(PDEVICE_OBJECT device)
{
    std::lock_guard lock(g_deviceMutex);
    _DEVOBJ_EXTENSION* record = RecordOf(device);
    return record && !record->deleted;
}

// Call it before interfaces are registered: a link copies the path when it is made and does not
// follow later changes. An unknown device is ignored.
void SetDeviceInstancePath(PDEVICE_OBJECT physicalDeviceObject, std::u16string_view path)
{
    std::lock_guard lock(g_deviceMutex);
    if (_DEVOBJ_EXTENSION* record = RecordOf(physicalDeviceObject)) record->instancePath = path;
}

// The file object owns its name buffer and one reference on the device; FreeFileObject releases
// both.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, std::u16string_view fileName)
{
    auto file = new FILE_OBJECT{};
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    auto buffer = new WCHAR[fileName.size() + 1];
    fileName.copy(buffer, fileName.size());
    buffer[fileName.size()] = 0;
    file->FileName.Buffer = buffer;
    // Lengths are in bytes and Length leaves out the terminator: a name of 4 characters gives
    // Length 8 and MaximumLength 10.
    file->FileName.Length = static_cast<USHORT>(fileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = static_cast<USHORT>((fileName.size() + 1) * sizeof(WCHAR));
    ReferenceDevice(device);
    std::lock_guard lock(g_fileMutex);
    g_files.insert(file);
    return file;
}

void FreeFileObject(PFILE_OBJECT file)
{
    {
        std::lock_guard lock(g_fileMutex);
        // Membership is checked by address before the object is read, so a second free is reported
        // without touching released memory.
        if (!g_files.erase(file)) {
            ReportViolation(rule::UnknownObject, "FreeFileObject of " + Hex(file) + ", which is no open file object");
            return;
        }
    }
    // May free the device itself, if it was deleted and this was its last reference.
    DereferenceDevice(file->DeviceObject);
    delete[] file->FileName.Buffer;
    delete file;
}

}  // namespace ntk

using namespace ntk;
using namespace ntk::detail;

extern "C" {

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject)
{
    VerifyPassive("IoCreateDevice");
    *DeviceObject = nullptr;
    if (!FindDriver(DriverObject)) {
        ReportViolation(rule::UnknownObject,
                        "IoCreateDevice for " + Hex(DriverObject) + ", which is not a loaded driver object");
        return STATUS_INVALID_PARAMETER;
    }
    if (ShouldFailAllocation(AllocationKind::Pool)) return STATUS_INSUFFICIENT_RESOURCES;

    std::u16string name;
    if (DeviceName && DeviceName->Length) name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));

    // Object and extension share one zeroed block, so a single free releases both and the driver
    // finds its extension cleared.
    std::size_t size = ExtensionOffset + DeviceExtensionSize;
    auto device = static_cast<PDEVICE_OBJECT>(std::calloc(1, size));
    if (!device) return STATUS_INSUFFICIENT_RESOURCES;

    auto record = std::make_unique<_DEVOBJ_EXTENSION>();
    record->device = device;
    record->allocationSize = size;

    // Held from the name check to the insertion, so two threads can't both create a device with
    // the same name.
    std::lock_guard lock(g_deviceMutex);
    if (!name.empty()) {
        for (const auto& entry : g_devices) {
            // A deleted device that lingers for its references no longer blocks its name.
            if (entry.second->name == name && !entry.second->deleted) {
                std::free(device);
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
    }
    unsigned number = g_nextDeviceNumber++;
    // An explicit name wins over the flag. Number 26 gives \Device\0000001a.
    if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", number);
        name = u"\\Device\\";
        for (const char* c = text; *c; ++c) name += static_cast<char16_t>(*c);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04u", number);
    // The same number in decimal keeps default paths distinct: device 1 becomes
    // ROOT\NTKERNEL\0001.
    record->instancePath = u"ROOT\\NTKERNEL\\";
    for (const char* c = text; *c; ++c) record->instancePath += static_cast<char16_t>(*c);
    record->name = name;

    device->Type = 3;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // The driver is expected to clear DO_DEVICE_INITIALIZING once its device is ready.
    device->Flags = DO_DEVICE_INITIALIZING;
    if (Exclusive) device->Flags |= DO_EXCLUSIVE;
    if (!name.empty()) device->Flags |= DO_DEVICE_HAS_NAME;
    device->Characteristics = DeviceCharacteristics & ~static_cast<ULONG>(FILE_AUTOGENERATED_DEVICE_NAME);
    device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<char*>(device) + ExtensionOffset : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    // Stays valid after the record is moved into the map below, because the move passes on
    // ownership and not the object.
    device->DeviceObjectExtension = record.get();
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    g_devices.emplace(device, std::move(record));
    g_devicesVersion.fetch_add(1, std::memory_order_acq_rel);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    VerifyPassive("IoDeleteDevice");
    // Violations are gathered under the lock and reported at the end, when the links are
    // consistent and the mutex is free.
    std::vector<std::pair<std::string_view, std::string>> violations;
    bool deleted = false;
    {
        std::lock_guard lock(g_deviceMutex);
        _DEVOBJ_EXTENSION* record = RecordOf(DeviceObject);
        if (!record || record->deleted) {
            violations.emplace_back(rule::DeviceUnknown,
                                    "IoDeleteDevice of " + Hex(DeviceObject) +
                                        (record ? ", which is deleted already" : ", which is no device object"));
        } else {
            // Deleting inside a stack is reported but still carried out, so both ends of each link
            // are cut first; a neighbour would otherwise keep a pointer to freed memory.
            if (DeviceObject->AttachedDevice) {
                violations.emplace_back(rule::DeviceDeletedAttached,
                                        "IoDeleteDevice of " + Hex(DeviceObject) + " while device " +
                                            Hex(DeviceObject->AttachedDevice) + " is still attached on top of it");
                _DEVOBJ_EXTENSION* above = RecordOf(DeviceObject->AttachedDevice);
                if (above) above->lower = nullptr;
                DeviceObject->AttachedDevice = nullptr;
            }
            if (record->lower) {
                violations.emplace_back(rule::DeviceDeletedAttached,
                                        "IoDeleteDevice of " + Hex(DeviceObject) + " while it is still attached to " +
                                            Hex(record->lower) + " (IoDetachDevice first)");
                if (record->lower->AttachedDevice == DeviceObject) record->lower->AttachedDevice = nullptr;
                record->lower = nullptr;
            }
            LONG references = __atomic_load_n(&DeviceObject->ReferenceCount, __ATOMIC_SEQ_CST);
            if (references > 0)
                violations.emplace_back(rule::DeviceDeletedReferenced, "IoDeleteDevice of " + Hex(DeviceObject) +
                                                                           " with " + std::to_string(references) +
                                                                           " references outstanding");
            record->deleted = true;
            UnlinkFromDriver(DeviceObject);
            deleted = true;
            // With references left, the device is already out of the driver's list but its memory
            // stays until DereferenceDevice brings the count to 0.
            if (references <= 0) FreeDeviceLocked(DeviceObject);
        }
    }
    // The memory may be gone by now; the pointer is used only as a key to find the interface
    // records.
    if (deleted) DisableInterfacesOf(DeviceObject);
    for (auto& [ruleName, message] : violations) ReportViolation(ruleName, std::move(message));
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    VerifyPassive("IoAttachDeviceToDeviceStack");
    std::unique_lock lock(g_deviceMutex);
    _DEVOBJ_EXTENSION* source = RecordOf(SourceDevice);
    _DEVOBJ_EXTENSION* target = RecordOf(TargetDevice);
    if (!source || !target || source->deleted) {
        lock.unlock();
        ReportViolation(rule::DeviceUnknown, "IoAttachDeviceToDeviceStack of " + Hex(SourceDevice) + " onto " +
                                                 Hex(TargetDevice) + ": not both are device objects");
        return nullptr;
    }
    // The target may be any device of the stack, but the new one goes on top: if B sits on A,
    // attaching C to A links C to B and returns B.
    PDEVICE_OBJECT top = TopLocked(TargetDevice);
    if (RecordOf(top)->deleted) return nullptr;
    top->AttachedDevice = SourceDevice;
    // The downward half of the link. It and AttachedDevice change together, as walks in both
    // directions depend on them.
    source->lower = top;
    // A request sent to the new top needs a stack location for every device below it as well: on a
    // top of size 2 the new size is 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// Takes the lower device, the one the attach returned, and cuts off whatever is directly above it.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    VerifyPassive("IoDetachDevice");
    std::unique_lock lock(g_deviceMutex);
    _DEVOBJ_EXTENSION* target = RecordOf(TargetDevice);
    if (!target || !TargetDevice->AttachedDevice) {
        lock.unlock();
        ReportViolation(rule::DetachNotAttached,
                        "IoDetachDevice of " + Hex(TargetDevice) + ", which has no device attached");
        return;
    }
    if (_DEVOBJ_EXTENSION* attached = RecordOf(TargetDevice->AttachedDevice)) attached->lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::unique_lock lock(g_deviceMutex);
    if (!RecordOf(DeviceObject)) {
        lock.unlock();
        ReportViolation(rule::DeviceUnknown,
                        "IoGetAttachedDeviceReference of " + Hex(DeviceObject) + ", which is no device object");
        return nullptr;
    }
    PDEVICE_OBJECT top = TopLocked(DeviceObject);
    // Taken under the same lock as the walk, so the top can't be freed between being found and
    // being referenced. The caller owns this reference.
    __atomic_add_fetch(&top->ReferenceCount, 1, __ATOMIC_SEQ_CST);
    return top;
}

}  // extern "C"
