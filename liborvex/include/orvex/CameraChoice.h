// What the user-mode USB library tells beside the seven operations of
// UsbLibrary.h: which camera it serves in this process, how much it says on
// standard error, and the cameras it can see. orvex.dll has none of these:
// on Windows the library always reaches a real camera through the driver.
#pragma once

#include <orvex/UsbLibrary.h>

#include <string>
#include <vector>

// How much the library writes on standard error.
// Only why a camera could not be opened.
constexpr int ORVEX_DIAGNOSTICS_FAILURES = 0;
// Also, once, at the first open, which camera it chose (the default):
// "liborvex: simulated camera 1209:0007 (ORVEX_CAMERA is not set)" or
// "liborvex: camera 04b0:043f on bus 001 device 005".
constexpr int ORVEX_DIAGNOSTICS_CHOICE = 1;
// Also the messages of the USB stack it uses (libusb's own log).
constexpr int ORVEX_DIAGNOSTICS_VERBOSE = 2;

#if defined(_WIN32)

inline int OrvexCameraIsSimulated(void)
{
    return 0;
}

#else

// 1 when this process's camera is the simulated one, 0 when it is a real
// camera (or the setting that should name one). Makes the library's choice
// if no operation has made it yet; opens nothing.
USBLIB_API int USBLIB_CALL OrvexCameraIsSimulated(void);

// One of the ORVEX_DIAGNOSTICS_ levels, from now on.
USBLIB_API void USBLIB_CALL OrvexSetDiagnostics(int level);

// The cameras the library can see now, one line each: "1209:0007 simulated
// camera", or "04b0:043f bus 001 device 005" for each connected USB device
// with the configured IDs. Empty when there is none.
__attribute__((visibility("default"))) std::vector<std::string> OrvexListCameras();

#endif
