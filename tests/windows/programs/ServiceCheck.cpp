// Installs a kernel driver as a demand-start service, starts it, stops it
// and removes it again, printing each step; exit code 0 only when the
// driver started (its DriverEntry succeeded) and stopped (it was unloaded).
//   orvex-service-check <service name> <driver path>
#include <windows.h>

#include <cstdio>

namespace {

constexpr DWORD kStepTimeoutMs = 30000;

bool WaitForState(SC_HANDLE service, DWORD wanted, SERVICE_STATUS* status)
{
    for (DWORD waited = 0; waited <= kStepTimeoutMs; waited += 100) {
        if (!QueryServiceStatus(service, status)) {
            std::printf("QueryServiceStatus failed: %lu\n", GetLastError());
            return false;
        }
        if (status->dwCurrentState == wanted)
            return true;
        if (status->dwCurrentState == SERVICE_STOPPED && wanted != SERVICE_STOPPED)
            return false;
        Sleep(100);
    }
    return false;
}

// A service left over from an interrupted run is stopped and removed first.
void RemoveLeftover(SC_HANDLE manager, const wchar_t* name)
{
    SC_HANDLE old = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    if (old == nullptr)
        return;
    SERVICE_STATUS status;
    if (ControlService(old, SERVICE_CONTROL_STOP, &status))
        WaitForState(old, SERVICE_STOPPED, &status);
    DeleteService(old);
    CloseServiceHandle(old);
    std::printf("removed a leftover service\n");
}

int Run(const wchar_t* name, const wchar_t* driverPath)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        std::printf("OpenSCManager failed: %lu\n", GetLastError());
        return 2;
    }
    RemoveLeftover(manager, name);

    SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, driverPath, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    if (service == nullptr) {
        std::printf("CreateService failed: %lu\n", GetLastError());
        CloseServiceHandle(manager);
        return 2;
    }
    std::printf("service created\n");

    int result = 1;
    SERVICE_STATUS status = {};
    if (!StartServiceW(service, 0, nullptr)) {
        std::printf("StartService failed: %lu\n", GetLastError());
    } else if (!WaitForState(service, SERVICE_RUNNING, &status)) {
        std::printf("service did not reach RUNNING: state %lu, exit code %lu\n", status.dwCurrentState,
                    status.dwWin32ExitCode);
    } else {
        std::printf("service running\n");
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
            std::printf("ControlService(STOP) failed: %lu\n", GetLastError());
        } else if (!WaitForState(service, SERVICE_STOPPED, &status)) {
            std::printf("service did not reach STOPPED: state %lu\n", status.dwCurrentState);
        } else {
            std::printf("service stopped\n");
            result = 0;
        }
    }

    if (!DeleteService(service)) {
        std::printf("DeleteService failed: %lu\n", GetLastError());
        result = result == 0 ? 1 : result;
    } else {
        std::printf("service deleted\n");
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::printf("usage: orvex-service-check <service name> <driver path>\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    return Run(argv[1], argv[2]);
}
