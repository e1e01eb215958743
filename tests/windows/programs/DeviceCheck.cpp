// The whole Windows chain under Wine, with the simulated USB bus standing in
// for the camera: orvex.inf (hardware ID filled in) is registered, the bus is
// installed as a root device and reports the camera, Wine installs orvex.sys
// for it from the INF and starts it, and orvex.dll, loaded by ordinal, opens
// the device, reads its configuration descriptor, sends vendor requests,
// closes and reopens it. Then the bus is removed; the driver is unloaded
// when the prefix shuts down.
//   orvex-device-check <folder with orvex.inf, orvex.sys, orvex.dll,
//                       orvexsimbus.inf, orvexsimbus.sys>
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include <orvex/UsbLibrary.h>

#include <ArgumentCases.h>

namespace {

int g_failures = 0;

void Expect(bool condition, const char* what)
{
    std::printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) ++g_failures;
}

const wchar_t kBusHardwareId[] = L"root\\orvexsimbus";
const GUID kNoClass = {};

// The configuration descriptor the simulated bus reports.
const unsigned char kConfiguration[32] = {
    9,    2, 32, 0, 1,    1, 0,  0x80, 50, 9, 4, 0,    0, 2,  0xFF, 0x00,
    0x00, 0, 7,  5, 0x01, 2, 64, 0,    0,  7, 5, 0x82, 2, 64, 0,    0,
};

struct Library {
    HMODULE Module = nullptr;
    decltype(&UsbOpenDevice) OpenDevice = nullptr;
    decltype(&UsbCloseDevice) CloseDevice = nullptr;
    decltype(&UsbOpenPipe) OpenPipe = nullptr;
    decltype(&UsbControlRequest) ControlRequest = nullptr;
    decltype(&UsbCheckDevice) CheckDevice = nullptr;
    decltype(&UsbFinishOpen) FinishOpen = nullptr;
    decltype(&UsbGetConfigurationDescriptor) GetConfigurationDescriptor = nullptr;
};

template <typename Function>
void Bind(HMODULE module, WORD ordinal, Function* function)
{
    // through void(*)(void), the type-erased function pointer
    *function =
        reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

bool LoadOrvexLibrary(const wchar_t* path, Library* library)
{
    library->Module = LoadLibraryW(path);
    if (library->Module == nullptr) return false;
    Bind(library->Module, 2, &library->OpenDevice);
    Bind(library->Module, 3, &library->CloseDevice);
    Bind(library->Module, 4, &library->OpenPipe);
    Bind(library->Module, 6, &library->ControlRequest);
    Bind(library->Module, 7, &library->CheckDevice);
    Bind(library->Module, 9, &library->FinishOpen);
    Bind(library->Module, 11, &library->GetConfigurationDescriptor);
    return library->OpenDevice && library->CloseDevice && library->OpenPipe && library->ControlRequest &&
           library->CheckDevice && library->FinishOpen && library->GetConfigurationDescriptor;
}

void Join(wchar_t* out, const wchar_t* folder, const wchar_t* name)
{
    std::swprintf(out, MAX_PATH, L"%ls\\%ls", folder, name);
}

bool RegisterCameraInf(const wchar_t* folder, wchar_t* oemName)
{
    wchar_t inf[MAX_PATH];
    Join(inf, folder, L"orvex.inf");
    wchar_t destination[MAX_PATH];
    wchar_t* component = nullptr;
    if (!SetupCopyOEMInfW(inf, nullptr, SPOST_PATH, 0, destination, MAX_PATH, nullptr, &component)) {
        std::printf("SetupCopyOEMInf(orvex.inf) failed: %lu\n", GetLastError());
        return false;
    }
    std::wcsncpy(oemName, component, MAX_PATH - 1);
    oemName[MAX_PATH - 1] = L'\0';
    std::printf("orvex.inf registered as %ls\n", destination);
    return true;
}

bool InstallBus(const wchar_t* folder, HDEVINFO set, SP_DEVINFO_DATA* device)
{
    if (!SetupDiCreateDeviceInfoW(set, L"ROOT\\ORVEXSIMBUS\\0000", &kNoClass, nullptr, nullptr, 0, device)) {
        std::printf("SetupDiCreateDeviceInfo failed: %lu\n", GetLastError());
        return false;
    }
    if (!SetupDiSetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID,
                                           reinterpret_cast<const BYTE*>(L"root\\orvexsimbus\0"),
                                           sizeof(L"root\\orvexsimbus\0")) ||
        !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, device)) {
        std::printf("registering the bus device failed: %lu\n", GetLastError());
        return false;
    }
    wchar_t inf[MAX_PATH];
    Join(inf, folder, L"orvexsimbus.inf");
    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, kBusHardwareId, inf, INSTALLFLAG_FORCE, &reboot)) {
        std::printf("UpdateDriverForPlugAndPlayDevices(bus) failed: %lu\n", GetLastError());
        return false;
    }
    std::printf("simulated USB bus installed\n");
    return true;
}

// The interface is enabled when the driver adds the device, a moment before
// the device has started and accepts I/O: wait for a handle on which
// UsbCheckDevice passes.
HANDLE WaitForCamera(const Library& library)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        HANDLE device = library.OpenDevice();
        if (device != INVALID_HANDLE_VALUE) {
            if (library.CheckDevice(device) == 0) return device;
            library.CloseDevice(device);
        }
        Sleep(100);
    }
    return INVALID_HANDLE_VALUE;
}

// What the simulated bus understands besides the camera's own requests.
constexpr std::uint8_t kHoldNextRequest = 0xE0;  // leave the next vendor request unanswered
constexpr std::uint8_t kHeldState = 0xE1;  // held now, cancelled, ended by the bus at its 8 s
constexpr ULONGLONG kBusHoldLimitMs = 8000;

struct PendingRequest {
    const Library* Owner;
    HANDLE Device;
    unsigned char Data[8];
    std::int32_t Result;
};

DWORD WINAPI SendStatusRequest(void* context)
{
    auto* request = static_cast<PendingRequest*>(context);
    request->Result = request->Owner->ControlRequest(request->Device, USB_DIRECTION_DEVICE_TO_HOST, 0, 0x53, 0, 0,
                                                     sizeof(request->Data), request->Data);
    return 0;
}

bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A camera that does not answer a control request: orvex.dll's 5 s limit
// fires and cancels it (CancelIoEx, orvex.sys's cancel routine, the bus
// driver's), the call fails with the library's timeout error, nothing stays
// pending at the camera, and the next request is answered.
//
// Under Wine 8.0 the cancel never reaches the driver: CancelIoEx succeeds,
// but the driver host calls no IoCancelIrp, and its one request thread sits
// in orvex.sys's dispatch routine, which waits for the bus. The bus therefore
// ends a held request itself after 8 s, and under Wine the check says what
// it could not see, instead of hanging.
void CheckUnansweredRequest(const Library& library, HANDLE device)
{
    Expect(library.ControlRequest(device, USB_DIRECTION_HOST_TO_DEVICE, 0, kHoldNextRequest, 0, 0, 0, nullptr) == 0,
           "the camera is told to leave the next control request unanswered");
    PendingRequest request = {&library, device, {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}, -1};
    const ULONGLONG started = GetTickCount64();
    HANDLE thread = CreateThread(nullptr, 0, SendStatusRequest, &request, 0, nullptr);
    if (thread == nullptr) {
        Expect(false, "a thread for the unanswered request");
        return;
    }
    // Watchdog: well past the library's 5 s and the bus's 8 s.
    if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) {
        std::printf("FAILED: UsbControlRequest to a camera that does not answer never ended (30 s)\n");
        std::printf("some checks FAILED\n");
        TerminateProcess(GetCurrentProcess(), 1);  // the request still holds the device and the thread
    }
    CloseHandle(thread);
    const ULONGLONG elapsed = GetTickCount64() - started;
    std::printf("the unanswered request ended after %lu ms with error %ld\n", static_cast<unsigned long>(elapsed),
                static_cast<long>(request.Result));
    Expect(request.Result == ERROR_SEM_TIMEOUT,
           "it fails with the library's timeout error, ERROR_SEM_TIMEOUT: the 5 s limit fired");
    bool untouched = true;
    for (unsigned char byte : request.Data) untouched = untouched && byte == 0x5A;
    Expect(untouched, "its data buffer is left as it was");

    unsigned char state[8] = {};
    Expect(
        library.ControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 0, kHeldState, 0, 0, sizeof(state), state) == 0 &&
            state[0] == kHeldState,
        "the next control request is answered");
    Expect(state[1] == 0, "nothing is left pending at the camera");
    const unsigned cancelled = state[2] | state[3] << 8;
    const unsigned endedByBus = state[4] | state[5] << 8;
    if (cancelled == 1 && endedByBus == 0) {
        Expect(elapsed >= 4900 && elapsed < kBusHoldLimitMs,
               "the limit's cancel went through orvex.sys to the bus, which ended the request, within the 5 s");
    } else if (UnderWine() && cancelled == 0 && endedByBus == 1) {
        std::printf(
            "not reachable under Wine: the limit's cancel reaching orvex.sys and the bus (Wine 8.0's "
            "driver host calls no IoCancelIrp for it, and its one request thread waits in orvex.sys's "
            "dispatch routine; the bus ended the request itself after %lu ms)\n",
            static_cast<unsigned long>(elapsed));
    } else {
        std::printf("FAILED: the camera counts %u cancelled and %u ended by the bus after %lu ms\n", cancelled,
                    endedByBus, static_cast<unsigned long>(elapsed));
        ++g_failures;
    }
    unsigned char status[8] = {};
    Expect(library.ControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 0, 0x53, 0, 0, sizeof(status), status) == 0 &&
               status[0] == 0x53,
           "and so is the one after it");
}

void ExerciseCamera(const Library& library, HANDLE device)
{
    unsigned char descriptors[256];
    std::memset(descriptors, 0xA5, sizeof(descriptors));
    const std::int32_t got = library.GetConfigurationDescriptor(device, descriptors, sizeof(descriptors));
    bool rest_clear = true;
    for (size_t i = sizeof(kConfiguration); i < sizeof(descriptors); ++i)
        rest_clear = rest_clear && descriptors[i] == 0;
    Expect(got != 0 && std::memcmp(descriptors, kConfiguration, sizeof(kConfiguration)) == 0 && rest_clear,
           "UsbGetConfigurationDescriptor copies the camera's descriptors into a cleared buffer");

    Expect(library.ControlRequest(device, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x4F, 0x0001, 0x2340, 0, nullptr) == 0,
           "UsbControlRequest host to device without data");
    unsigned char status[8] = {};
    Expect(library.ControlRequest(device, USB_DIRECTION_DEVICE_TO_HOST, 0, 0x53, 0, 0, sizeof(status), status) == 0,
           "UsbControlRequest device to host with 8 bytes");
    const unsigned char expected_status[8] = {0x53, 0x4F, 0x01, 0x00, 0x40, 0x23, 0x00, 0x00};
    Expect(std::memcmp(status, expected_status, sizeof(status)) == 0,
           "the camera saw both requests with their codes, wValue and wIndex");

    // The argument cases that every library of the operations answers alike.
    const argumentcases::Operations operations = {library.CloseDevice,    library.OpenPipe,
                                                  library.ControlRequest, library.CheckDevice,
                                                  library.FinishOpen,     library.GetConfigurationDescriptor};
    int casesAnswered = 0;
    for (const argumentcases::Case& c : argumentcases::CASES) {
        char why[160];
        if (argumentcases::RunCase(operations, device, c, why, sizeof(why)))
            ++casesAnswered;
        else
            Expect(false, why);
    }
    Expect(casesAnswered == static_cast<int>(sizeof(argumentcases::CASES) / sizeof(argumentcases::CASES[0])),
           "the argument cases are answered as by every library of the operations");

    CheckUnansweredRequest(library, device);

    // Wine hands IRP_MJ_CREATE no file name beyond the device's own, and
    // opens of a name below it fail before they reach the driver; so pipe
    // handles, and with them bulk reads and writes, cannot be had here.
    std::printf("not checked under Wine: pipe opens and bulk transfers\n");

    library.FinishOpen(device);
    Expect(library.CloseDevice(device) == 0, "UsbCloseDevice");

    HANDLE again = WaitForCamera(library);
    Expect(again != INVALID_HANDLE_VALUE, "after the close the device opens again and is usable");
    if (again != INVALID_HANDLE_VALUE) library.CloseDevice(again);
}

// Stops and removes a service, printing what the service manager says.
void StopService(const wchar_t* name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        SERVICE_STATUS status = {};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status))
            std::printf("service %ls: stop refused (error %lu)\n", name, GetLastError());
        for (int waited = 0; waited < 100; ++waited) {
            if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
            Sleep(100);
        }
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2) {
        std::printf("usage: orvex-device-check <staging folder>\n");
        return 2;
    }
    const wchar_t* folder = argv[1];

    wchar_t dll[MAX_PATH];
    Join(dll, folder, L"orvex.dll");
    Library library;
    if (!LoadOrvexLibrary(dll, &library)) {
        std::printf("FAILED: loading orvex.dll by ordinal: %lu\n", GetLastError());
        return 1;
    }

    wchar_t oemName[MAX_PATH] = L"";
    if (!RegisterCameraInf(folder, oemName)) return 1;

    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA bus = {};
    bus.cbSize = sizeof(bus);
    if (InstallBus(folder, set, &bus)) {
        HANDLE device = WaitForCamera(library);
        Expect(
            device != INVALID_HANDLE_VALUE,
            "UsbOpenDevice finds the camera through orvex's interface, and UsbCheckDevice passes once it has started");
        if (device != INVALID_HANDLE_VALUE) ExerciseCamera(library, device);
        Expect(SetupDiCallClassInstaller(DIF_REMOVE, set, &bus), "the bus device is removed, and the camera with it");
    } else {
        ++g_failures;
    }
    SetupDiDestroyDeviceInfoList(set);

    Expect(library.OpenDevice() == INVALID_HANDLE_VALUE,
           "without the camera UsbOpenDevice returns INVALID_HANDLE_VALUE");
    FreeLibrary(library.Module);

    // Wine's driver host refuses to stop a driver that Plug and Play loaded
    // (ERROR_SERVICE_CANNOT_ACCEPT_CTRL) and unloads it when the prefix
    // shuts down; the trace shows DriverUnload then.
    StopService(L"orvex");
    StopService(L"orvexsimbus");
    if (oemName[0] != L'\0') SetupUninstallOEMInfW(oemName, SUOI_FORCEDELETE, nullptr);

    std::printf("%s\n", g_failures == 0 ? "all checks passed" : "some checks FAILED");
    return g_failures == 0 ? 0 : 1;
}
