// Loads orvex.dll the way the editor binds it, by ordinal, and checks what a
// machine without a camera must see: every operation is there under its
// ordinal (and under its name, at the same address), no other ordinal is,
// UsbOpenDevice gives INVALID_HANDLE_VALUE, and the operations that take a
// device handle fail cleanly on that value.
//   orvex-library-check <path of orvex.dll>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include <orvex/UsbLibrary.h>

#include "DevicePath.h"

namespace {

int g_failures = 0;

void Expect(bool condition, const char* what)
{
    std::printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) ++g_failures;
}

struct Operation {
    WORD Ordinal;
    const char* Name;
    FARPROC Address;
};

Operation g_operations[] = {
    {2, "UsbOpenDevice", nullptr},
    {3, "UsbCloseDevice", nullptr},
    {4, "UsbOpenPipe", nullptr},
    {6, "UsbControlRequest", nullptr},
    {7, "UsbCheckDevice", nullptr},
    {9, "UsbFinishOpen", nullptr},
    {11, "UsbGetConfigurationDescriptor", nullptr},
};

template <typename Function>
Function Bound(WORD ordinal)
{
    for (const Operation& operation : g_operations) {
        if (operation.Ordinal == ordinal)
            // through void(*)(void), the type-erased function pointer
            return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(operation.Address));
    }
    return nullptr;
}

bool BindAll(HMODULE library)
{
    bool all = true;
    char what[128];
    for (Operation& operation : g_operations) {
        operation.Address = GetProcAddress(library, MAKEINTRESOURCEA(operation.Ordinal));
        FARPROC byName = GetProcAddress(library, operation.Name);
        std::snprintf(what, sizeof(what), "ordinal %u carries %s", operation.Ordinal, operation.Name);
        Expect(operation.Address != nullptr && operation.Address == byName, what);
        all = all && operation.Address != nullptr;
    }
    static const WORD unusedOrdinals[] = {1, 5, 8, 10, 12};
    for (WORD unused : unusedOrdinals) {
        std::snprintf(what, sizeof(what), "ordinal %u is not exported", unused);
        Expect(GetProcAddress(library, MAKEINTRESOURCEA(unused)) == nullptr, what);
    }
    return all;
}

void CheckWithoutCamera()
{
    HANDLE device = Bound<decltype(&UsbOpenDevice)>(2)();
    Expect(device == INVALID_HANDLE_VALUE, "UsbOpenDevice without a camera returns INVALID_HANDLE_VALUE");
    if (device != INVALID_HANDLE_VALUE) Bound<decltype(&UsbCloseDevice)>(3)(device);

    Expect(Bound<decltype(&UsbCheckDevice)>(7)(INVALID_HANDLE_VALUE) != 0,
           "UsbCheckDevice on the invalid handle reports the device unusable");

    unsigned char descriptors[256];
    std::memset(descriptors, 0xA5, sizeof(descriptors));
    Expect(Bound<decltype(&UsbGetConfigurationDescriptor)>(11)(INVALID_HANDLE_VALUE, descriptors, 256) == 0,
           "UsbGetConfigurationDescriptor on the invalid handle returns 0");

    Expect(Bound<decltype(&UsbOpenPipe)>(4)(INVALID_HANDLE_VALUE, 0, 1) == INVALID_HANDLE_VALUE,
           "UsbOpenPipe on the invalid handle returns INVALID_HANDLE_VALUE");

    unsigned char status[8] = {};
    Expect(Bound<decltype(&UsbControlRequest)>(6)(INVALID_HANDLE_VALUE, USB_DIRECTION_DEVICE_TO_HOST, 0, 0x53, 0, 0,
                                                  sizeof(status), status) != 0,
           "UsbControlRequest on the invalid handle fails");
    Expect(Bound<decltype(&UsbControlRequest)>(6)(INVALID_HANDLE_VALUE, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x24, 9, 0, 0,
                                                  nullptr) != 0,
           "UsbControlRequest without data stage on the invalid handle fails");

    Expect(Bound<decltype(&UsbCloseDevice)>(3)(INVALID_HANDLE_VALUE) != 0,
           "UsbCloseDevice refuses the invalid handle value");
    Bound<decltype(&UsbFinishOpen)>(9)(INVALID_HANDLE_VALUE);
}

// The pipe names the library appends to the device's link, which the driver
// takes apart at open (Wine cannot carry them to a driver, so they are
// checked here, on the library's own routine).
void CheckPipeNames()
{
    struct Case {
        unsigned Interface;
        unsigned Pipe;
        const wchar_t* Expected;
    };
    static const Case cases[] = {
        {0, 1, L"\\\\?\\usb#vid_1209&pid_0007#1#{guid}\\0\\1"},
        {0, 0, L"\\\\?\\usb#vid_1209&pid_0007#1#{guid}\\0\\0"},
        {255, 31, L"\\\\?\\usb#vid_1209&pid_0007#1#{guid}\\255\\31"},
    };
    for (const Case& c : cases) {
        wchar_t* path = orvexdll::MakePipePath(L"\\\\?\\usb#vid_1209&pid_0007#1#{guid}", c.Interface, c.Pipe);
        char what[96];
        std::snprintf(what, sizeof(what), "pipe %u of interface %u is named \\%u\\%u below the link", c.Pipe,
                      c.Interface, c.Interface, c.Pipe);
        Expect(path != nullptr && std::wcscmp(path, c.Expected) == 0, what);
        orvexdll::FreePath(path);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::printf("usage: orvex-library-check <path of orvex.dll>\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    HMODULE library = LoadLibraryW(argv[1]);
    if (library == nullptr) {
        std::printf("FAILED: LoadLibrary: %lu\n", GetLastError());
        return 1;
    }
    if (BindAll(library)) CheckWithoutCamera();
    CheckPipeNames();
    Expect(FreeLibrary(library) != 0, "FreeLibrary");
    std::printf("%s\n", g_failures == 0 ? "all checks passed" : "some checks FAILED");
    return g_failures == 0 ? 0 : 1;
}
