#include "OpenDevices.h"

#include "Deadlines.h"
#include "DevicePath.h"

namespace orvexdll {
namespace {

// The driver admits one device handle per camera, so a few slots serve
// every program that talks to a handful of cameras at once.
constexpr int SLOT_COUNT = 16;
// A camera has a few pipes; more opens than this go unwatched.
constexpr int WATCHED_PIPES = 8;

struct OpenDevice {
    HANDLE Handle;
    WCHAR* Path;
    // The library's own duplicates of the pipe handles opened on it.
    HANDLE Pipes[WATCHED_PIPES];
    int PipeCount;
    // The pipe timer while it runs.
    HANDLE Timer;
};

OpenDevice g_devices[SLOT_COUNT];
CRITICAL_SECTION g_lock;

OpenDevice* FindSlot(HANDLE handle)
{
    for (OpenDevice& device : g_devices) {
        if (device.Path != nullptr && device.Handle == handle) return &device;
    }
    return nullptr;
}

// The pipe timer ran out: the transfers still running on the device's pipes
// are cancelled.
VOID CALLBACK CancelPipeTransfers(PVOID context, BOOLEAN)
{
    HANDLE pipes[WATCHED_PIPES];
    int count = 0;
    EnterCriticalSection(&g_lock);
    auto* device = static_cast<OpenDevice*>(context);
    for (int i = 0; i < device->PipeCount; ++i) pipes[count++] = device->Pipes[i];
    LeaveCriticalSection(&g_lock);
    // The duplicates stay open until the timer has been stopped, which
    // waits for this callback.
    for (int i = 0; i < count; ++i) CancelIoEx(pipes[i], nullptr);
}

// Takes the running timer out of its slot; the caller deletes it without
// holding the lock (the deletion waits for the callback, which takes it).
HANDLE TakeTimerLocked(OpenDevice* device)
{
    HANDLE timer = device->Timer;
    device->Timer = nullptr;
    return timer;
}

void DeleteTimer(HANDLE timer)
{
    if (timer != nullptr) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
}

}  // namespace

void InitialiseOpenDevices()
{
    InitializeCriticalSection(&g_lock);
}

void ReleaseOpenDevices()
{
    for (OpenDevice& device : g_devices) {
        // An explicit unload with a device still open. The loader lock is
        // held here, so the timer is deleted without waiting for a callback.
        if (device.Timer != nullptr) DeleteTimerQueueTimer(nullptr, device.Timer, nullptr);
        device.Timer = nullptr;
        for (int i = 0; i < device.PipeCount; ++i) CloseHandle(device.Pipes[i]);
        device.PipeCount = 0;
        FreePath(device.Path);
        device.Path = nullptr;
    }
    DeleteCriticalSection(&g_lock);
}

bool RememberDevice(HANDLE handle, WCHAR* path)
{
    EnterCriticalSection(&g_lock);
    OpenDevice* free = FindSlot(handle);
    for (int i = 0; free == nullptr && i < SLOT_COUNT; ++i) {
        if (g_devices[i].Path == nullptr) free = &g_devices[i];
    }
    if (free != nullptr) {
        FreePath(free->Path);
        free->Handle = handle;
        free->Path = path;
        free->PipeCount = 0;
        free->Timer = nullptr;
    }
    LeaveCriticalSection(&g_lock);
    if (free == nullptr) FreePath(path);
    return free != nullptr;
}

WCHAR* CopyDevicePath(HANDLE handle)
{
    EnterCriticalSection(&g_lock);
    OpenDevice* device = FindSlot(handle);
    WCHAR* path = device != nullptr ? CopyPath(device->Path) : nullptr;
    LeaveCriticalSection(&g_lock);
    if (path == nullptr) SetLastError(device != nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
    return path;
}

bool ForgetDevice(HANDLE handle)
{
    HANDLE pipes[WATCHED_PIPES];
    int pipeCount = 0;
    HANDLE timer = nullptr;
    EnterCriticalSection(&g_lock);
    OpenDevice* device = FindSlot(handle);
    if (device != nullptr) {
        timer = TakeTimerLocked(device);
        for (int i = 0; i < device->PipeCount; ++i) pipes[pipeCount++] = device->Pipes[i];
        device->PipeCount = 0;
    }
    LeaveCriticalSection(&g_lock);
    DeleteTimer(timer);
    for (int i = 0; i < pipeCount; ++i) CloseHandle(pipes[i]);
    // The slot is given up last: a timer callback may still have read it.
    EnterCriticalSection(&g_lock);
    if (device != nullptr) {
        FreePath(device->Path);
        device->Path = nullptr;
        device->Handle = nullptr;
    }
    LeaveCriticalSection(&g_lock);
    return device != nullptr;
}

bool WatchPipe(HANDLE handle, HANDLE pipe)
{
    HANDLE process = GetCurrentProcess();
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(process, pipe, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) return false;
    EnterCriticalSection(&g_lock);
    OpenDevice* device = FindSlot(handle);
    const bool kept = device != nullptr && device->PipeCount < WATCHED_PIPES;
    if (kept) device->Pipes[device->PipeCount++] = duplicate;
    LeaveCriticalSection(&g_lock);
    if (!kept) CloseHandle(duplicate);
    return kept;
}

void StartPipeTimer(HANDLE handle)
{
    StopPipeTimer(handle);
    EnterCriticalSection(&g_lock);
    OpenDevice* device = FindSlot(handle);
    if (device != nullptr && device->PipeCount > 0) {
        HANDLE timer = nullptr;
        if (CreateTimerQueueTimer(&timer, nullptr, CancelPipeTransfers, device, TRANSFER_TIME_LIMIT_MS, 0,
                                  WT_EXECUTEONLYONCE))
            device->Timer = timer;
    }
    LeaveCriticalSection(&g_lock);
}

void StopPipeTimer(HANDLE handle)
{
    EnterCriticalSection(&g_lock);
    OpenDevice* device = FindSlot(handle);
    HANDLE timer = device != nullptr ? TakeTimerLocked(device) : nullptr;
    LeaveCriticalSection(&g_lock);
    DeleteTimer(timer);
}

}  // namespace orvexdll
