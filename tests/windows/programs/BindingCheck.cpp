// Binds orvex.dll the way the editor does: at load time, by ordinal, through
// the ordinal import library built beside the DLL and the operations'
// declarations in liborvex/include/orvex/UsbLibrary.h. Without a camera every
// operation fails cleanly. Built for both architectures (the 32-bit build
// shows that the declarations link against the ordinals); the 64-bit one
// runs under Wine, next to orvex.dll.
#include <windows.h>

#include <cstdio>

#include <orvex/UsbLibrary.h>

int main()
{
    int failures = 0;
    auto expect = [&failures](bool condition, const char* what) {
        std::printf("%s: %s\n", condition ? "ok" : "FAILED", what);
        failures += condition ? 0 : 1;
    };

    HANDLE device = UsbOpenDevice();
    expect(device == INVALID_HANDLE_VALUE, "UsbOpenDevice (ordinal 2) without a camera returns INVALID_HANDLE_VALUE");
    expect(UsbCheckDevice(INVALID_HANDLE_VALUE) != 0, "UsbCheckDevice (ordinal 7) fails on the invalid handle");
    unsigned char descriptors[256];
    expect(UsbGetConfigurationDescriptor(INVALID_HANDLE_VALUE, descriptors, sizeof(descriptors)) == 0,
           "UsbGetConfigurationDescriptor (ordinal 11) returns 0 on the invalid handle");
    expect(UsbOpenPipe(INVALID_HANDLE_VALUE, 0, 0) == INVALID_HANDLE_VALUE,
           "UsbOpenPipe (ordinal 4) returns INVALID_HANDLE_VALUE on the invalid handle");
    expect(UsbControlRequest(INVALID_HANDLE_VALUE, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x24, 9, 0, 0, nullptr) != 0,
           "UsbControlRequest (ordinal 6) fails on the invalid handle");
    expect(UsbFinishOpen(INVALID_HANDLE_VALUE) != 0, "UsbFinishOpen (ordinal 9) refuses the invalid handle");
    expect(UsbCloseDevice(INVALID_HANDLE_VALUE) != 0, "UsbCloseDevice (ordinal 3) refuses the invalid handle");
    std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
    return failures == 0 ? 0 : 1;
}
