// libusb's error codes as the Win32 errors the library's callers read with
// GetLastError: the libusb back end's half of the one error list of each
// operation (BackEndOperations.h).
#pragma once

#include <win32/win32.h>

namespace orvex::libusb {

// A Win32 error value that win32.h does not name.
inline constexpr DWORD WIN32_ERROR_IO_DEVICE = 1117;

// A libusb_error (negative) as a Win32 error, never ERROR_SUCCESS.
DWORD Win32ErrorOf(int libusbError);

}  // namespace orvex::libusb
