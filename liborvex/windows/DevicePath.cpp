/*
 * Asks SetupAPI for the driver's device interface and builds the path strings used to open the
 * device and its pipes. The link is copied out of a temporary detail record, and a pipe path is
 * that link with a suffix appended. Each returned string is a separate process-heap block that the
 * caller owns and gives back through FreePath.
 */
#include "DevicePath.h"

#include <setupapi.h>

#include "DriverProtocol.h"
#include "orvexioctl.h"

namespace orvexdll {
namespace {

const GUID INTERFACE_CLASS = ORVEX_INTERFACE_GUID_INITIALIZER;

// Counted by hand because the DLL is linked without the C runtime. The terminator is not included.
SIZE_T TextLength(const WCHAR* text)
{
    SIZE_T length = 0;
    while (text[length] != L'\0') ++length;
    return length;
}

// The count must include the terminator, and the memory is not zeroed, so callers write the
// terminator themselves.
WCHAR* AllocatePath(SIZE_T characters)
{
    return static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, characters * sizeof(WCHAR)));
}

// The detail record of one interface instance, on the process heap.
SP_DEVICE_INTERFACE_DETAIL_DATA_W* ReadInterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* instance)
{
    DWORD required = 0;
    // This call is meant to fail: without a buffer it only reports the size needed, and
    // ERROR_INSUFFICIENT_BUFFER is the expected outcome.
    SetupDiGetDeviceInterfaceDetailW(set, instance, nullptr, 0, &required, nullptr);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return nullptr;
    auto* detail =
        static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, required));
    if (detail == nullptr) return nullptr;
    // SetupAPI wants the size of the fixed structure here, not the larger allocated size in
    // required.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, instance, detail, required, nullptr, nullptr)) {
        HeapFree(GetProcessHeap(), 0, detail);
        return nullptr;
    }
    return detail;
}

}  // namespace

WCHAR* FindFirstInterfacePath()
{
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return nullptr;

    WCHAR* path = nullptr;
    SP_DEVICE_INTERFACE_DATA instance;
    instance.cbSize = sizeof(instance);
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &INTERFACE_CLASS, 0, &instance)) {
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = ReadInterfaceDetail(set, &instance);
        if (detail != nullptr) {
            // DevicePath lies inside the detail record, so it must be copied before the record is
            // freed.
            path = CopyPath(detail->DevicePath);
            HeapFree(GetProcessHeap(), 0, detail);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

WCHAR* MakePipePath(const WCHAR* devicePath, unsigned interfaceIndex, unsigned pipeIndex)
{
    char suffix[orvex::protocol::PIPE_SUFFIX_CAPACITY];
    const SIZE_T suffixLength = orvex::protocol::PipeSuffix(suffix, interfaceIndex, pipeIndex);
    const SIZE_T deviceLength = TextLength(devicePath);
    // A 40-character link with a 6-character suffix needs 47 WCHARs, the last for the terminator.
    WCHAR* path = AllocatePath(deviceLength + suffixLength + 1);
    if (path == nullptr) return nullptr;
    WCHAR* out = path;
    for (SIZE_T i = 0; i < deviceLength; ++i) *out++ = devicePath[i];
    for (SIZE_T i = 0; i < suffixLength; ++i) *out++ = static_cast<WCHAR>(suffix[i]);
    *out = L'\0';
    return path;
}

WCHAR* CopyPath(const WCHAR* source)
{
    const SIZE_T length = TextLength(source);
    WCHAR* path = AllocatePath(length + 1);
    if (path == nullptr) return nullptr;
    // The <= takes the terminator along.
    for (SIZE_T i = 0; i <= length; ++i) path[i] = source[i];
    return path;
}

void FreePath(WCHAR* path)
{
    // Null is accepted, which lets ReleaseOpenDevices pass the Path of empty slots.
    if (path != nullptr) HeapFree(GetProcessHeap(), 0, path);
}

}  // namespace orvexdll
