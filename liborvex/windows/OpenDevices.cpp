#include "OpenDevices.h"

#include "DevicePath.h"

namespace orvexdll {
namespace {

// The driver admits one device handle per camera, so a few slots serve
// every program that talks to a handful of cameras at once.
constexpr int kSlotCount = 16;

struct OpenDevice {
    HANDLE Handle;
    wchar_t* Path;
};

OpenDevice g_devices[kSlotCount];
CRITICAL_SECTION g_lock;

OpenDevice* FindSlot(HANDLE handle)
{
    for (OpenDevice& device : g_devices) {
        if (device.Path != nullptr && device.Handle == handle)
            return &device;
    }
    return nullptr;
}

} // namespace

void InitialiseOpenDevices()
{
    InitializeCriticalSection(&g_lock);
}

void ReleaseOpenDevices()
{
    for (OpenDevice& device : g_devices) {
        FreePath(device.Path);
        device.Path = nullptr;
    }
    DeleteCriticalSection(&g_lock);
}

bool RememberDevice(HANDLE handle, wchar_t* path)
{
    EnterCriticalSection(&g_lock);
    OpenDevice* free = FindSlot(handle);
    for (int i = 0; free == nullptr && i < kSlotCount; ++i) {
        if (g_devices[i].Path == nullptr)
            free = &g_devices[i];
    }
    if (free != nullptr) {
        FreePath(free->Path);
        free->Handle = handle;
        free->Path = path;
    }
    LeaveCriticalSection(&g_lock);
    if (free == nullptr)
        FreePath(path);
    return free != nullptr;
}

wchar_t* CopyDevicePath(HANDLE handle)
{
    EnterCriticalSection(&g_lock);
    OpenDevice* device = FindSlot(handle);
    wchar_t* path = device != nullptr ? CopyPath(device->Path) : nullptr;
    LeaveCriticalSection(&g_lock);
    return path;
}

bool ForgetDevice(HANDLE handle)
{
    EnterCriticalSection(&g_lock);
    OpenDevice* device = FindSlot(handle);
    if (device != nullptr) {
        FreePath(device->Path);
        device->Path = nullptr;
        device->Handle = nullptr;
    }
    LeaveCriticalSection(&g_lock);
    return device != nullptr;
}

} // namespace orvexdll
