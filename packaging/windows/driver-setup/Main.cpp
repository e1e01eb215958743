// orvex-driver-setup: installs the orvex driver for the camera that the
// technician picks among the connected USB devices, or removes the driver
// packages again.
//
//   orvex-driver-setup                    lists the devices and asks which is the camera
//   orvex-driver-setup /camera=VVVV:PPPP  installs for that vendor and product ID, without asking
//   orvex-driver-setup /list              lists the devices only
//   orvex-driver-setup /remove            removes the orvex packages from the driver store
//
// The INF is the installed copy beside the program, driver\orvex.inf.
// Exit codes: 0 done, 1 no such camera connected, 2 Windows refused the
// driver, 3 administrator rights needed, 4 wrong arguments or nothing chosen,
// 5 the installed INF is missing or unreadable.
#include "DriverPackage.h"
#include "UsbDevices.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

enum ExitCode { kDone = 0, kNoCamera = 1, kRefused = 2, kNeedsAdministrator = 3, kUsage = 4, kNoInf = 5 };

void Print(const std::wstring& text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr, nullptr);
    WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::wstring ReadLine()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char c;
    DWORD read = 0;
    while (ReadFile(in, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
        if (c != '\r')
            line += c;
    }
    return std::wstring(line.begin(), line.end());
}

bool IsAdministrator()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

const wchar_t kAdministratorNeeded[] =
    L"Installing or removing the camera driver needs administrator rights. Run this again as administrator.\n";

std::wstring InstalledInf()
{
    wchar_t program[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring path(program, length);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"driver\\orvex.inf";
}

void PrintDevices(const std::vector<UsbDevice>& devices)
{
    Print(L"Connected USB devices (the ones without a driver first):\n");
    for (size_t i = 0; i < devices.size(); ++i) {
        wchar_t number[16];
        std::swprintf(number, 16, L"%3u  ", static_cast<unsigned>(i + 1));
        Print(number + UsbIdText(devices[i].Id) + L"  " + devices[i].Description + L"  "
              + (devices[i].Driver.empty() ? L"(no driver)" : L"(driver: " + devices[i].Driver + L")") + L"\n");
    }
}

int Install(UsbId camera)
{
    if (!IsAdministrator()) {
        Print(kAdministratorNeeded);
        return kNeedsAdministrator;
    }
    std::wstring detail;
    Print(L"Installing the orvex driver for the camera " + UsbIdText(camera) + L"...\n");
    switch (InstallCameraDriver(InstalledInf(), camera, &detail)) {
    case DriverResult::Installed:
        Print(L"The driver is installed for the camera " + UsbIdText(camera) + L" (driver package " + detail + L").\n");
        return kDone;
    case DriverResult::InstalledRestartNeeded:
        Print(L"The driver is installed for the camera " + UsbIdText(camera)
              + L". Restart Windows before using the camera.\n");
        return kDone;
    case DriverResult::NoSuchDevice:
        Print(L"No camera with the USB ID " + UsbIdText(camera)
              + L" is connected. Connect the camera, switch it on and try again.\n");
        return kNoCamera;
    case DriverResult::NeedsAdministrator:
        Print(kAdministratorNeeded);
        return kNeedsAdministrator;
    case DriverResult::Refused:
        Print(L"Windows refused the driver for the camera " + UsbIdText(camera) + L": " + detail + L"\n");
        return kRefused;
    case DriverResult::InfUnusable:
        break;
    }
    Print(L"The driver's setup file is missing or damaged; install corvane again. (" + detail + L")\n");
    return kNoInf;
}

// The connected devices; a sentence and an exit code when there are none.
int ListOrSay(std::vector<UsbDevice>* devices)
{
    if (!ListUsbDevices(devices)) {
        Print(L"Windows could not list the USB devices.\n");
        return kRefused;
    }
    if (devices->empty()) {
        Print(L"No USB device is connected. Connect the camera, switch it on and try again.\n");
        return kNoCamera;
    }
    return kDone;
}

int InstallForConnected(UsbId camera)
{
    std::vector<UsbDevice> devices;
    ListUsbDevices(&devices);
    bool connected = false;
    for (const UsbDevice& device : devices)
        connected = connected || (device.Id.Vendor == camera.Vendor && device.Id.Product == camera.Product);
    if (!connected) {
        Print(L"No camera with the USB ID " + UsbIdText(camera)
              + L" is connected. Connect the camera, switch it on and try again.\n");
        return kNoCamera;
    }
    return Install(camera);
}

int Choose()
{
    std::vector<UsbDevice> devices;
    int status = ListOrSay(&devices);
    if (status != kDone)
        return status;
    PrintDevices(devices);
    Print(L"Number of the camera (Enter alone cancels): ");
    std::wstring answer = ReadLine();
    wchar_t* end = nullptr;
    unsigned long chosen = std::wcstoul(answer.c_str(), &end, 10);
    if (answer.empty() || *end != L'\0' || chosen < 1 || chosen > devices.size()) {
        Print(L"\nNo camera chosen; nothing was installed.\n");
        return kUsage;
    }
    return Install(devices[chosen - 1].Id);
}

int Remove()
{
    if (!IsAdministrator()) {
        Print(kAdministratorNeeded);
        return kNeedsAdministrator;
    }
    std::wstring detail;
    int removed = RemoveDriverPackages(&detail);
    if (removed < 0) {
        Print(L"Windows did not remove the camera driver package: " + detail + L"\n");
        return kRefused;
    }
    wchar_t count[16];
    std::swprintf(count, 16, L"%d", removed);
    Print(std::wstring(L"Camera driver packages removed from the driver store: ") + count + L".\n");
    return kDone;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const wchar_t usage[] = L"usage: orvex-driver-setup [/camera=VVVV:PPPP | /list | /remove]\n";
    if (argc > 2) {
        Print(usage);
        return kUsage;
    }
    if (argc == 1) {
        int status = Choose();
        // Started from the Start menu the window would close at once.
        Print(L"Press Enter to close this window.");
        ReadLine();
        return status;
    }
    std::wstring argument = argv[1];
    if (argument == L"/list") {
        std::vector<UsbDevice> devices;
        int status = ListOrSay(&devices);
        if (status == kDone)
            PrintDevices(devices);
        return status;
    }
    if (argument == L"/remove")
        return Remove();
    const std::wstring camera = L"/camera=";
    UsbId id;
    if (argument.compare(0, camera.size(), camera) == 0) {
        if (!ParseUsbIdArgument(argument.substr(camera.size()), &id)) {
            Print(L"The camera's USB ID is four hexadecimal digits, a colon and four more, such as /camera=1209:0007.\n");
            return kUsage;
        }
        return InstallForConnected(id);
    }
    Print(usage);
    return kUsage;
}
