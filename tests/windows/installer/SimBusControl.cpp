// Puts the simulated USB bus of the Wine checks into the prefix, or takes it
// out again, so that the camera it reports is connected while the installer
// is checked. It installs no driver for the camera itself: that is the
// installer's work.
//   orvex-simbus-control connect <folder with orvexsimbus.inf, orvexsimbus.sys>
//   orvex-simbus-control disconnect
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const wchar_t kInstance[] = L"ROOT\\ORVEXSIMBUS\\0000";
const wchar_t kHardwareIds[] = L"root\\orvexsimbus\0";

int Connect(const wchar_t* folder)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    const GUID noClass = {};
    if (!SetupDiCreateDeviceInfoW(set, kInstance, &noClass, nullptr, nullptr, 0, &device) ||
        !SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(kHardwareIds),
                                           sizeof(kHardwareIds)) ||
        !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        std::printf("registering the simulated bus failed: %lu\n", GetLastError());
        return 1;
    }
    SetupDiDestroyDeviceInfoList(set);
    std::wstring inf = std::wstring(folder) + L"\\orvexsimbus.inf";
    BOOL restart = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, L"root\\orvexsimbus", inf.c_str(), INSTALLFLAG_FORCE, &restart)) {
        std::printf("installing the simulated bus failed: %lu\n", GetLastError());
        return 1;
    }
    std::printf("simulated USB bus connected\n");
    return 0;
}

int Disconnect()
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    bool ok = SetupDiOpenDeviceInfoW(set, kInstance, nullptr, 0, &device) &&
              SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
    if (!ok) std::printf("removing the simulated bus failed: %lu\n", GetLastError());
    SetupDiDestroyDeviceInfoList(set);
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"connect") == 0) return Connect(argv[2]);
    if (argc == 2 && std::wcscmp(argv[1], L"disconnect") == 0) return Disconnect();
    std::printf("usage: orvex-simbus-control connect <folder> | disconnect\n");
    return 2;
}
