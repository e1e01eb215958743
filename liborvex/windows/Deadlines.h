// The time limit of every call that waits for the camera, on Windows.
//
// The library's own device control requests run under a timer-queue timer:
// if one is still running when the limit has passed, the timer's callback
// cancels the device handle's I/O with CancelIoEx, which ends the request
// however the caller's thread waits for it, and the call fails with
// ERROR_SEM_TIMEOUT.
//
// The bulk transfers are the caller's own synchronous ReadFile and WriteFile
// on the pipe handles, which never pass through the library. The camera's
// protocol announces each of them with a control request just before it,
// so the library watches the pipes from there: when a control request on a
// device returns, a timer starts for the device's pipes, and the next
// control request on that device, or its close, stops it. A transfer still running when the
// timer runs out is cancelled with CancelIoEx, which cancels synchronous I/O
// issued by any thread of the process. The library cancels through its own
// duplicate of each pipe handle (the same file object), so a handle value
// the caller has closed and the system has reused is never touched; the
// duplicates are closed with the device handle.
#pragma once

#include <windows.h>

namespace orvexdll {

constexpr DWORD TRANSFER_TIME_LIMIT_MS = 5000;

// DeviceIoControl that gives up after the limit (ERROR_SEM_TIMEOUT).
BOOL BoundedDeviceIoControl(HANDLE device, DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength,
                            DWORD* returned);

}  // namespace orvexdll
