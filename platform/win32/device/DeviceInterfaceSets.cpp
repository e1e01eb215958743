// Device information sets over the kernel's enabled interface instances.
#include <win32nt/devices.h>
#include <win32nt/setupapi.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace win32nt {
namespace {

// The snapshot behind one HDEVINFO. Once it is in the table it is shared as const, so readers use
// it without a lock. Interface records refer to a path by its position, so the order and number of
// paths must not change after that.
struct DeviceInfoSet {
    GUID interfaceClass;
    std::vector<std::u16string> paths;
};

struct Sets {
    // Guards live and next only; the contents of a set are read after the lock is released.
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<const DeviceInfoSet>> live;
    // Apart from handle values and timer values.
    std::uintptr_t next = 0x6000'0000;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe.
Sets& AllSets()
{
    static Sets sets;
    return sets;
}

// Returns shared ownership taken under the lock, so a set that another thread destroys meanwhile
// stays alive until the caller is done with it. An unknown handle gives null.
std::shared_ptr<const DeviceInfoSet> FindSet(HDEVINFO set)
{
    std::lock_guard<std::mutex> guard(AllSets().lock);
    auto found = AllSets().live.find(reinterpret_cast<std::uintptr_t>(set));
    return found == AllSets().live.end() ? nullptr : found->second;
}

bool SameGuid(const GUID& a, const GUID& b)
{
    // A byte comparison is exact here because the fields (4 + 2 + 2 + 8 bytes) fill the 16-byte
    // GUID without padding.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The member an interface record names, or -1 when it names none of set's.
std::ptrdiff_t MemberOf(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA& data)
{
    // Reserved holds the position plus one, so a zeroed record is refused rather than taken for
    // the first path. With three paths, 1 to 3 are accepted and become 0 to 2. The size test comes
    // before the subtraction, which keeps the result within paths.
    if (data.Reserved == 0 || data.Reserved > set.paths.size() ||
        !SameGuid(data.InterfaceClassGuid, set.interfaceClass))
        return -1;
    return static_cast<std::ptrdiff_t>(data.Reserved - 1);
}

}  // namespace

std::size_t LiveDeviceInfoSetCount()
{
    std::lock_guard<std::mutex> guard(AllSets().lock);
    return AllSets().live.size();
}

}  // namespace win32nt

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND, DWORD flags)
{
    // Flags are judged before the pointers, so a call wrong in both reports ERROR_INVALID_FLAGS.
    // 0x12 (present and device interface) passes, 0x10 and 0x16 fail; DIGCF_DEFAULT and
    // DIGCF_PROFILE make no difference.
    if (!(flags & DIGCF_DEVICEINTERFACE) || !(flags & DIGCF_PRESENT) || (flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == nullptr || enumerator != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<win32nt::DeviceInfoSet>();
    set->interfaceClass = *classGuid;
    win32nt::InterfaceClass interfaceClass{classGuid->Data1, classGuid->Data2, classGuid->Data3, {}};
    std::memcpy(interfaceClass.data4, classGuid->Data4, sizeof interfaceClass.data4);
    // The kernel is asked before the table lock is taken, so other SetupAPI calls do not wait for
    // the listing. A class with no enabled instance still gives a valid set, whose first
    // enumeration ends with ERROR_NO_MORE_ITEMS.
    set->paths = win32nt::EnabledInterfaceInstances(interfaceClass);
    win32nt::Sets& sets = win32nt::AllSets();
    std::lock_guard<std::mutex> guard(sets.lock);
    // Values run 0x60000000, 0x60000004 and so on. A destroyed set's value is not handed out
    // again, so a stale handle fails the lookup instead of finding a newer set.
    const std::uintptr_t value = sets.next;
    sets.next += 4;
    sets.live.emplace(value, std::move(set));
    return reinterpret_cast<HDEVINFO>(value);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    std::shared_ptr<const win32nt::DeviceInfoSet> set = win32nt::FindSet(setHandle);
    if (!set) return win32nt::Fail(ERROR_INVALID_HANDLE);
    if (interfaceClassGuid == nullptr || interfaceData == nullptr || deviceInfoData != nullptr)
        return win32nt::Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return win32nt::Fail(ERROR_INVALID_USER_BUFFER);
    // The set holds interfaces of its own class only.
    if (!win32nt::SameGuid(*interfaceClassGuid, set->interfaceClass) || memberIndex >= set->paths.size())
        return win32nt::Fail(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = set->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    // One-based, as MemberOf expects it back. For two paths, indexes 0 and 1 store 1 and 2, and
    // index 2 has already failed above. cbSize is left alone, so the caller can pass the same
    // record again for the next index.
    interfaceData->Reserved = memberIndex + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA deviceInfoData)
{
    std::shared_ptr<const win32nt::DeviceInfoSet> set = win32nt::FindSet(setHandle);
    if (!set) return win32nt::Fail(ERROR_INVALID_HANDLE);
    if (interfaceData == nullptr) return win32nt::Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return win32nt::Fail(ERROR_INVALID_USER_BUFFER);
    const std::ptrdiff_t member = win32nt::MemberOf(*set, *interfaceData);
    if (member < 0) return win32nt::Fail(ERROR_INVALID_PARAMETER);
    // The path starts at offset 4, while sizeof the structure is 8 because of tail padding. cbSize
    // is therefore checked against sizeof, but buffer lengths are counted from this offset.
    constexpr DWORD fixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (detail == nullptr
            ? detailSize != 0
            : detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || detailSize < fixedPart + sizeof(WCHAR))
        return win32nt::Fail(ERROR_INVALID_USER_BUFFER);
    // Checked before anything is written, so a bad record leaves *requiredSize and the detail
    // buffer untouched.
    if (deviceInfoData != nullptr && deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return win32nt::Fail(ERROR_INVALID_USER_BUFFER);

    const std::u16string& path = set->paths[static_cast<std::size_t>(member)];
    // A path of 10 characters needs 4 + 11 * 2 = 26 bytes, terminator included.
    const DWORD needed = fixedPart + static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
    // Stored before the size test so that the usual first call, made without a buffer, learns the
    // size from its failure.
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detail == nullptr || detailSize < needed) return win32nt::Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    if (deviceInfoData != nullptr) {
        // No device setup classes here: the element is known by its place.
        deviceInfoData->ClassGuid = GUID{};
        // The same one-based number as the interface record's Reserved, so it is unique only
        // within this set.
        deviceInfoData->DevInst = static_cast<DWORD>(member + 1);
        deviceInfoData->Reserved = 0;
    }
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle)
{
    win32nt::Sets& sets = win32nt::AllSets();
    std::lock_guard<std::mutex> guard(sets.lock);
    // erase returns 0 for a value that is unknown or already destroyed, so a second destroy fails.
    // A call still using the set keeps it alive through its own shared_ptr.
    if (sets.live.erase(reinterpret_cast<std::uintptr_t>(setHandle)) == 0) return win32nt::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
