// The same READ and WRITE through liborvex's other path, the orvex driver
// with the embedded simulated camera, for comparison with the libusb path:
// a test binary started with LIBUSB_TEST_DRIVER_REFERENCE set runs them in
// place of its tests and prints what the camera saw.
#pragma once

#include <simcamera/SimCamera.h>

#include <string>

namespace libusbtest {

inline constexpr const char* DRIVER_REFERENCE_VARIABLE = "LIBUSB_TEST_DRIVER_REFERENCE";
// Started with this set, a test binary opens the camera once and prints
// "opened" or "invalid": as user nobody when the value is "unprivileged",
// as the same user otherwise.
inline constexpr const char* OPEN_ONCE_VARIABLE = "LIBUSB_TEST_OPEN_ONCE";

// A READ, then a WRITE of the values read with three of them changed, on
// `camera`, which the library in this process reaches; the results as the
// link saw them and the requests and values as the camera saw them, as text.
std::string ReadThenWrite(simcamera::SimCamera& camera);

// The driver path's run: prints ReadThenWrite on the embedded camera to
// standard output; 0 when the embedded system came up and went down clean.
int RunDriverReference();

}  // namespace libusbtest
