// The device handles this library has handed out, each with the symbolic
// link it was opened on, so that a pipe can be opened below the same link.
#pragma once

#include <windows.h>

namespace orvexdll {

void InitialiseOpenDevices();
void ReleaseOpenDevices();

// Records handle as opened on path; takes ownership of path (a FreePath
// string) also when it fails. FALSE when no slot is free.
bool RememberDevice(HANDLE handle, WCHAR* path);

// A copy of the link that handle was opened on (FreePath), or nullptr with
// the last error set: ERROR_INVALID_HANDLE when handle is not an open device
// handle of this library, ERROR_NOT_ENOUGH_MEMORY when there was none for
// the copy.
WCHAR* CopyDevicePath(HANDLE handle);

// Forgets handle; FALSE when it was not an open device handle. Its pipe
// timer is stopped and the duplicates of its pipes are closed first.
bool ForgetDevice(HANDLE handle);

// The pipe watch of Deadlines.h. WatchPipe keeps a duplicate of a pipe
// handle just opened on the device (FALSE when it cannot, and the pipe is
// then not watched); StartPipeTimer starts the device's pipe timer when a
// control request has returned; StopPipeTimer stops it at the next call on
// the device, and once it has returned the timer touches nothing.
bool WatchPipe(HANDLE device, HANDLE pipe);
void StartPipeTimer(HANDLE device);
void StopPipeTimer(HANDLE device);

}  // namespace orvexdll
