/*
 * Edits the INF on disk, copies it into the driver store and has Windows install it for connected
 * devices with the camera's hardware ID, or finds and uninstalls such packages. Installing runs
 * strictly in that order, since the later two steps read the file the first one wrote. File
 * helpers report failure through a bool and the thread's last error, which the two public
 * functions turn into a result and a readable detail. An install that stops at a later step keeps
 * the edited INF, and running it again overwrites the value.
 */
#include "DriverPackage.h"

#include "InfHardwareId.h"

#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

namespace {

// The system allocates the text, so it goes back through LocalFree. Trailing line breaks and
// blanks are trimmed so that the number fits on the same line: 5 gives the system's text and then
// "(error 5)". A code without a text gives only "error" and its number.
std::wstring SystemMessage(DWORD error)
{
    wchar_t* text = nullptr;
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed to
    // fill them.
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message;
    if (length != 0 && text != nullptr) {
        message.assign(text, length);
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
            message.pop_back();
        LocalFree(text);
    }
    wchar_t code[32];
    wsprintfW(code, L"error %lu", error);
    return message.empty() ? code : message + L" (" + code + L")";
}

// ERROR_ELEVATION_REQUIRED, which the headers declare only for Vista on
const DWORD kElevationRequired = 740;

// Separates missing rights from the other failures, so that the technician is told to elevate and
// not that the driver or INF is at fault.
bool IsAccessDenied(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD || error == kElevationRequired;
}

// Succeeds only when the whole file was read. Files of 1 MiB (1048576 bytes) or more are turned
// down, which also keeps the size within a DWORD.
bool ReadWholeFile(const std::wstring& path, std::string* text)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size = {};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 20);
    if (ok) {
        text->resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        // An empty file counts as read without a ReadFile call; the missing key line is then what
        // fails the install.
        ok = text->empty() ||
             (ReadFile(file, &(*text)[0], static_cast<DWORD>(text->size()), &read, nullptr) && read == text->size());
    }
    CloseHandle(file);
    return ok;
}

bool WriteWholeFile(const std::wstring& path, const std::string& text)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    // CloseHandle may change the last error, and the caller reads it to tell missing rights from
    // other failures.
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return ok;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());  // hardware IDs are ASCII
}

// One of ours: an INF whose provider is orvex and that installs the orvex
// camera driver.
bool IsOrvexInf(const std::wstring& path)
{
    // An INF that cannot be opened in this style counts as not ours, so removal passes over it.
    HINF inf = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return false;
    bool ours = false;
    INFCONTEXT line;
    wchar_t provider[64] = {};
    // Field 1 is the first value after the equals sign. The provider is compared without regard to
    // case, and the ServiceBinary line must be there too, so another package from the same
    // provider is left alone.
    if (SetupFindFirstLineW(inf, L"Version", L"Provider", &line) &&
        SetupGetStringFieldW(&line, 1, provider, 64, nullptr) && lstrcmpiW(provider, L"orvex") == 0)
        ours = SetupFindFirstLineW(inf, L"OrvexService", L"ServiceBinary", &line) != FALSE;
    SetupCloseInfFile(inf);
    return ours;
}

}  // namespace

DriverResult InstallCameraDriver(const std::wstring& infPath, UsbId camera, std::wstring* detail)
{
    std::wstring hardwareId = UsbHardwareId(camera);
    std::string inf;
    if (!ReadWholeFile(infPath, &inf)) {
        *detail = infPath + L": " + SystemMessage(GetLastError());
        return DriverResult::InfUnusable;
    }
    // Only the copy in memory changes here; the file stays untouched when the key line is missing.
    if (!FillInfHardwareId(&inf, Narrow(hardwareId))) {
        *detail = infPath + L" has no CameraHardwareId line";
        return DriverResult::InfUnusable;
    }
    if (!WriteWholeFile(infPath, inf)) {
        DWORD error = GetLastError();
        *detail = infPath + L": " + SystemMessage(error);
        return IsAccessDenied(error) ? DriverResult::NeedsAdministrator : DriverResult::InfUnusable;
    }

    // Into the driver store first, so that the camera finds its driver
    // again whenever it is plugged in.
    wchar_t published[MAX_PATH] = {};
    // The buffer receives the path of the stored copy, which becomes the detail on success.
    if (!SetupCopyOEMInfW(infPath.c_str(), nullptr, SPOST_PATH, 0, published, MAX_PATH, nullptr, nullptr)) {
        DWORD error = GetLastError();
        *detail = SystemMessage(error);
        return IsAccessDenied(error) ? DriverResult::NeedsAdministrator : DriverResult::Refused;
    }
    BOOL restart = FALSE;
    // FORCE installs this driver even where Windows ranks the current one as better.
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId.c_str(), infPath.c_str(), INSTALLFLAG_FORCE,
                                            &restart)) {
        DWORD error = GetLastError();
        *detail = SystemMessage(error);
        // No connected device has this ID, for example because the camera was unplugged after the
        // caller looked for it.
        if (error == ERROR_NO_SUCH_DEVINST) return DriverResult::NoSuchDevice;
        return IsAccessDenied(error) ? DriverResult::NeedsAdministrator : DriverResult::Refused;
    }
    *detail = published;
    return restart ? DriverResult::InstalledRestartNeeded : DriverResult::Installed;
}

int RemoveDriverPackages(std::wstring* detail)
{
    wchar_t windows[MAX_PATH];
    if (GetWindowsDirectoryW(windows, MAX_PATH) == 0) {
        *detail = SystemMessage(GetLastError());
        return -1;
    }
    std::wstring folder = std::wstring(windows) + L"\\INF\\";
    // Windows publishes a package as oemN.inf; look at every INF all the
    // same, as other setup API implementations keep the original name.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*.inf").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int removed = 0;
    bool failed = false;
    do {
        // In a do-while loop, continue goes to the condition, so the search still moves on to the
        // next file.
        if (!IsOrvexInf(folder + found.cFileName)) continue;
        // FORCEDELETE removes the package even while a device uses it. A failure does not stop the
        // loop: detail keeps the last one, and the result is -1 even if other packages were
        // removed.
        if (SetupUninstallOEMInfW(found.cFileName, SUOI_FORCEDELETE, nullptr)) {
            ++removed;
        } else {
            *detail = std::wstring(found.cFileName) + L": " + SystemMessage(GetLastError());
            failed = true;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return failed ? -1 : removed;
}
