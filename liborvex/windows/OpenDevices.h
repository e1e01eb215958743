// The device handles this library has handed out, each with the symbolic
// link it was opened on, so that a pipe can be opened below the same link.
#pragma once

#include <windows.h>

namespace orvexdll {

void InitialiseOpenDevices();
void ReleaseOpenDevices();

// Records handle as opened on path; takes ownership of path (a FreePath
// string) also when it fails. FALSE when no slot is free.
bool RememberDevice(HANDLE handle, wchar_t* path);

// A copy of the link that handle was opened on (FreePath), or nullptr when
// handle is not an open device handle of this library.
wchar_t* CopyDevicePath(HANDLE handle);

// Forgets handle; FALSE when it was not an open device handle.
bool ForgetDevice(HANDLE handle);

} // namespace orvexdll
