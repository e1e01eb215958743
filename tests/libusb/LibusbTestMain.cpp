// The tests of the libusb path: liborvex reads ORVEX_CAMERA once, at its
// first call, so each binary sets it before any test runs. Two other modes
// serve tests that need a process of their own: the driver path's reference
// run, and one device open from a second program.
#include "DriverReference.h"
#include "UmockdevMain.h"

#include <orvex/UsbLibrary.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Opens the camera once, as user nobody when asked (and started as root),
// and says on standard output whether that gave a handle.
int OpenOnce(bool unprivileged)
{
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        std::perror("cannot drop privileges");
        return 2;
    }
    HANDLE device = UsbOpenDevice();
    std::printf("%s\n", device == INVALID_HANDLE_VALUE ? "invalid" : "opened");
    if (device != INVALID_HANDLE_VALUE) UsbCloseDevice(device);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The exchange waits 100 ms after every status poll; the simulated
    // camera does not need the time.
    win32::SetSleepFunction([](DWORD) {});
    if (std::getenv(libusbtest::DRIVER_REFERENCE_VARIABLE)) {
        unsetenv("ORVEX_CAMERA");
        return libusbtest::RunDriverReference();
    }
    libusbtest::RunUnderUmockdev(argc, argv);
    setenv("ORVEX_CAMERA", CAMERA_SETTING, 1);
    if (const char* openOnce = std::getenv(libusbtest::OPEN_ONCE_VARIABLE))
        return OpenOnce(std::strcmp(openOnce, "unprivileged") == 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
