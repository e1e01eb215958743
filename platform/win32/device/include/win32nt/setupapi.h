// SetupAPI's device information sets, as far as they list the present
// instances of a device interface class: SetupDiGetClassDevsW with
// DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, SetupDiEnumDeviceInterfaces,
// SetupDiGetDeviceInterfaceDetailW and SetupDiDestroyDeviceInfoList. A set
// is a snapshot of the kernel's enabled interface instances at the moment it
// was made. Device setup classes, enumerator filters and instances that are
// registered but not enabled are not modelled; the calls refuse to be asked
// for them.
//
// Not for a unit that includes the kernel's headers, which name their own GUID.
#pragma once

#include <win32/types.h>

#include <cstddef>
#include <cstdint>

typedef struct _GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
} GUID;

typedef PVOID HDEVINFO;
typedef std::uintptr_t ULONG_PTR;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;
constexpr DWORD SPINT_DEFAULT = 0x00000002;
constexpr DWORD SPINT_REMOVED = 0x00000004;

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;  // the fixed part's size, whatever the buffer's
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// A set of the present instances of classGuid's interface, in the order they
// were registered; INVALID_HANDLE_VALUE on failure: ERROR_INVALID_FLAGS
// without DIGCF_DEVICEINTERFACE or DIGCF_PRESENT, or with DIGCF_ALLCLASSES;
// ERROR_INVALID_PARAMETER for a null classGuid or an enumerator.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);

// Member memberIndex of the set's interfaces of interfaceClassGuid into
// *interfaceData, whose cbSize the caller has set to its size
// (ERROR_INVALID_USER_BUFFER otherwise). ERROR_NO_MORE_ITEMS past the last;
// ERROR_INVALID_HANDLE for a set that is not one; ERROR_INVALID_PARAMETER
// for a null guid or interfaceData, or a deviceInfoData (no device
// information elements here).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);

// The device path of an interface of the set. Asked with no buffer (a null
// detail and a size of 0), or with one too small, it fails with
// ERROR_INSUFFICIENT_BUFFER and sets *requiredSize (when given) to the bytes
// it needs: the fixed part and the path with its terminator. A detail
// buffer needs its cbSize set to sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)
// and room for at least the fixed part and an empty path
// (ERROR_INVALID_USER_BUFFER otherwise, also for a size with a null
// detail). deviceInfoData, when given (its cbSize set), receives the
// element's record.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA deviceInfoData);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace win32nt {

// Sets made and not yet destroyed; tests use it to show none was left.
std::size_t LiveDeviceInfoSetCount();

}  // namespace win32nt
