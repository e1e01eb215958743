#include "Deadlines.h"

namespace orvexdll {
namespace {

struct RequestDeadline {
    HANDLE Device;
    volatile LONG Expired;
};

VOID CALLBACK CancelRequest(PVOID context, BOOLEAN)
{
    auto* deadline = static_cast<RequestDeadline*>(context);
    InterlockedExchange(&deadline->Expired, 1);
    CancelIoEx(deadline->Device, nullptr);
}

}  // namespace

BOOL BoundedDeviceIoControl(HANDLE device, DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength,
                            DWORD* returned)
{
    RequestDeadline deadline{device, 0};
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, nullptr, CancelRequest, &deadline, TRANSFER_TIME_LIMIT_MS, 0,
                               WT_EXECUTEONLYONCE))
        return FALSE;  // no request without its limit
    const BOOL sent = DeviceIoControl(device, code, input, inputLength, output, outputLength, returned, nullptr);
    const DWORD error = GetLastError();
    // Waits for a callback that is running: afterwards nothing touches the
    // deadline on this stack or the device handle any more.
    DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    if (InterlockedCompareExchange(&deadline.Expired, 0, 0) != 0) {
        *returned = 0;
        SetLastError(ERROR_SEM_TIMEOUT);
        return FALSE;
    }
    SetLastError(error);
    return sent;
}

}  // namespace orvexdll
