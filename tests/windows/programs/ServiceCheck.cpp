// Installs a kernel driver the way its INF says (the files of the install
// section copied, the services of its .Services section added), starts the
// service, stops it and removes it again, printing each step. Exit code 0
// only when the driver started (its DriverEntry succeeded) and stopped (it
// was unloaded).
//   orvex-service-check <inf path> <install section> <service name>
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cwchar>

namespace {

// A single limit for reaching RUNNING and, separately, for reaching STOPPED, so a run that passes
// through both waits can spend about a minute in them.
constexpr DWORD kStepTimeoutMs = 30000;

// Polls every 100 ms, asking 301 times at most (waited = 0, 100, ... 30000). The last state read
// stays in *status, which StartAndStop prints on failure, so callers that print it should start
// from a zeroed struct in case the first query fails.
bool WaitForState(SC_HANDLE service, DWORD wanted, SERVICE_STATUS* status)
{
    for (DWORD waited = 0; waited <= kStepTimeoutMs; waited += 100) {
        if (!QueryServiceStatus(service, status)) {
            std::printf("QueryServiceStatus failed: %lu\n", GetLastError());
            return false;
        }
        if (status->dwCurrentState == wanted) return true;
        // A service that falls back to STOPPED while another state is awaited has failed to start.
        // Returning at once reports that without sitting out the 30 s.
        if (status->dwCurrentState == SERVICE_STOPPED && wanted != SERVICE_STOPPED) return false;
        Sleep(100);
    }
    return false;
}

// A service left over from an interrupted run is stopped and removed first.
void RemoveService(SC_HANDLE manager, const wchar_t* name)
{
    SC_HANDLE old = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    if (old == nullptr) return;
    SERVICE_STATUS status;
    // The wait runs only when the stop was accepted. A leftover that is already stopped refuses
    // the control and goes straight to deletion.
    if (ControlService(old, SERVICE_CONTROL_STOP, &status)) WaitForState(old, SERVICE_STOPPED, &status);
    DeleteService(old);
    // DeleteService only marks the service. The entry disappears once the last handle to it is
    // closed, so this must come before the INF creates a service of the same name.
    CloseServiceHandle(old);
    std::printf("removed a leftover service\n");
}

// Copies the files that the install section names from the INF's folder to
// their destination, without any user interface.
bool CopyInfFiles(HINF inf, const wchar_t* infPath, const wchar_t* section)
{
    wchar_t sourceRoot[MAX_PATH];
    // wcsncpy adds no terminator when the path fills the buffer, so the next line sets one.
    // Cutting at the last backslash then leaves the folder: C:\pkg\orvex.inf becomes C:\pkg.
    std::wcsncpy(sourceRoot, infPath, MAX_PATH - 1);
    sourceRoot[MAX_PATH - 1] = L'\0';
    wchar_t* lastSeparator = std::wcsrchr(sourceRoot, L'\\');
    if (lastSeparator != nullptr) *lastSeparator = L'\0';

    HSPFILEQ queue = SetupOpenFileQueue();
    if (queue == INVALID_HANDLE_VALUE) return false;
    bool copied = false;
    // This call only puts the section's files in the queue. Nothing is copied until
    // SetupCommitFileQueueW, so both must succeed for the function to return true. SP_COPY_NOSKIP
    // takes away the choice of skipping a file.
    if (SetupInstallFilesFromInfSectionW(inf, nullptr, queue, section, sourceRoot, SP_COPY_NOSKIP)) {
        // INVALID_HANDLE_VALUE as the owner window: no dialogs.
        void* context =
            SetupInitDefaultQueueCallbackEx(nullptr, static_cast<HWND>(INVALID_HANDLE_VALUE), 0, 0, nullptr);
        copied = SetupCommitFileQueueW(nullptr, queue, SetupDefaultQueueCallbackW, context);
        if (!copied) std::printf("SetupCommitFileQueue failed: %lu\n", GetLastError());
        // The callback context is in use throughout the commit, so it is released only afterwards,
        // whether or not the copy worked.
        SetupTermDefaultQueueCallback(context);
    } else {
        std::printf("SetupInstallFilesFromInfSection failed: %lu\n", GetLastError());
    }
    SetupCloseFileQueue(queue);
    return copied;
}

bool InstallFromInf(const wchar_t* infPath, const wchar_t* section)
{
    UINT errorLine = 0;
    HINF inf = SetupOpenInfFileW(infPath, nullptr, INF_STYLE_WIN4, &errorLine);
    if (inf == INVALID_HANDLE_VALUE) {
        std::printf("SetupOpenInfFile failed: %lu (line %u)\n", GetLastError(), errorLine);
        return false;
    }
    // Files come before services, so the service is never registered for a driver file that failed
    // to copy. The INF handle stays open across both steps and is closed on either outcome.
    bool installed = CopyInfFiles(inf, infPath, section);
    if (installed) {
        std::printf("driver files copied\n");
        wchar_t servicesSection[256];
        // The services section is the install section's name with a suffix: DefaultInstall leads
        // to DefaultInstall.Services.
        std::swprintf(servicesSection, 256, L"%ls.Services", section);
        installed = SetupInstallServicesFromInfSectionW(inf, servicesSection, 0);
        if (installed)
            std::printf("services of the INF installed\n");
        else
            std::printf("SetupInstallServicesFromInfSection failed: %lu\n", GetLastError());
    }
    SetupCloseInfFile(inf);
    return installed;
}

// The INF's service: a kernel driver, started on demand, from orvex.sys.
bool CheckConfiguration(SC_HANDLE service)
{
    // QueryServiceConfigW writes the struct followed by the strings it points to, so it needs room
    // beyond the struct. The union provides that and keeps the alignment. lpBinaryPathName points
    // into this buffer and is valid only until the function returns.
    union {
        QUERY_SERVICE_CONFIGW config;
        unsigned char space[8192];
    } buffer;
    DWORD needed = 0;
    if (!QueryServiceConfigW(service, &buffer.config, sizeof(buffer), &needed)) {
        std::printf("QueryServiceConfig failed: %lu\n", GetLastError());
        return false;
    }
    const QUERY_SERVICE_CONFIGW& config = buffer.config;
    std::printf("service type %lu, start type %lu, binary %ls\n", config.dwServiceType, config.dwStartType,
                config.lpBinaryPathName);
    const wchar_t* binary = config.lpBinaryPathName != nullptr ? config.lpBinaryPathName : L"";
    const size_t length = std::wcslen(binary);
    const wchar_t suffix[] = L"\\orvex.sys";
    const size_t suffixLength = sizeof(suffix) / sizeof(suffix[0]) - 1;
    // The suffix is 10 characters without its terminator. A shorter path is rejected first, since
    // binary + length - 10 would point before its start. The leading backslash keeps a name such
    // as myorvex.sys from matching, and letter case is ignored.
    const bool named = length >= suffixLength && _wcsicmp(binary + length - suffixLength, suffix) == 0;
    if (config.dwServiceType != SERVICE_KERNEL_DRIVER || config.dwStartType != SERVICE_DEMAND_START || !named) {
        std::printf("the INF's service is not a demand-start kernel driver from orvex.sys\n");
        return false;
    }
    return true;
}

int StartAndStop(SC_HANDLE service)
{
    SERVICE_STATUS status = {};
    if (!StartServiceW(service, 0, nullptr)) {
        std::printf("StartService failed: %lu\n", GetLastError());
        return 1;
    }
    if (!WaitForState(service, SERVICE_RUNNING, &status)) {
        std::printf("service did not reach RUNNING: state %lu, exit code %lu\n", status.dwCurrentState,
                    status.dwWin32ExitCode);
        return 1;
    }
    std::printf("service running\n");
    // ERROR_SERVICE_NOT_ACTIVE means the driver has stopped already, which the wait below then
    // confirms. Any other refusal counts as a failed unload.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        std::printf("ControlService(STOP) failed: %lu\n", GetLastError());
        return 1;
    }
    if (!WaitForState(service, SERVICE_STOPPED, &status)) {
        std::printf("service did not reach STOPPED: state %lu\n", status.dwCurrentState);
        return 1;
    }
    std::printf("service stopped\n");
    return 0;
}

int Run(const wchar_t* infPath, const wchar_t* section, const wchar_t* name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        std::printf("OpenSCManager failed: %lu\n", GetLastError());
        return 2;
    }
    RemoveService(manager, name);

    // 2 stands for a setup that never got as far as a service to test, 1 for a service that was
    // wrongly configured or did not start and stop, 0 for success.
    int result = 2;
    if (InstallFromInf(infPath, section)) {
        SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
        if (service == nullptr) {
            std::printf("the INF did not create service %ls: %lu\n", name, GetLastError());
        } else {
            result = CheckConfiguration(service) ? StartAndStop(service) : 1;
            // Deletion is attempted after a failed check too, so the next run starts clean. It
            // takes effect once the handle is closed.
            if (DeleteService(service))
                std::printf("service deleted\n");
            else
                std::printf("DeleteService failed: %lu\n", GetLastError());
            CloseServiceHandle(service);
        }
    }
    CloseServiceHandle(manager);
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // Without buffering, each step's line is already out if the driver hangs or brings down the
    // process.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 4) {
        std::printf("usage: orvex-service-check <inf path> <install section> <service name>\n");
        return 2;
    }
    return Run(argv[1], argv[2], argv[3]);
}
