// libusb's error codes as the Win32 errors the library's callers read with
// GetLastError, and the library's messages on standard error.
#pragma once

#include <win32/win32.h>

#include <string>

namespace orvex::libusb {

// Win32 error values that win32.h does not name.
inline constexpr DWORD WIN32_ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD WIN32_ERROR_IO_DEVICE = 1117;

// A libusb_error (negative) as a Win32 error, never ERROR_SUCCESS.
DWORD Win32ErrorOf(int libusbError);

// Writes "liborvex: <text>" and a line end to standard error.
void Report(const std::string& text);

} // namespace orvex::libusb
