// The user-mode side of devices over the user-mode kernel: what CreateFile,
// DeviceIoControl, ReadFile, WriteFile and CloseHandle do with a device's
// file handle, built as the I/O manager builds its requests, and a minimal
// listing of the enabled instances of a device interface class.
//
// A device path is the symbolic link name of an enabled interface instance
// (\\?\..., \\.\... or \??\...) followed by nothing (the device itself) or
// by a backslash and a name the driver interprets (a pipe name, say). The
// open sends IRP_MJ_CREATE with a file object whose FileName is that
// remainder; the close sends IRP_MJ_CLEANUP and, once no call on the handle
// is running any more, IRP_MJ_CLOSE. Every call is synchronous for the
// caller, however the driver completes it, and may come from any thread;
// CancelIoEx from another thread cancels the reads, writes and device
// control requests running on a handle (IoCancelIrp on their IRPs), and
// each then ends as its driver ends a cancelled request.
#pragma once

#include <win32/win32.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001u;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;

constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// Opens a device path (UTF-16, as the wide Win32 call takes it). Only
// OPEN_EXISTING is meaningful for a device; the access and share arguments
// are passed to the driver's create as they are. INVALID_HANDLE_VALUE and
// GetLastError on failure: ERROR_FILE_NOT_FOUND when no enabled instance has
// that name (or the device is being removed), else the driver's refusal.
HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// The same with an ASCII path.
HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

namespace win32nt {

// A GUID as the interface classes are named.
struct InterfaceClass {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

// The device paths (\\?\... form) of the enabled instances of a class, in the
// order they were registered: what SetupDiGetClassDevs with
// DIGCF_PRESENT | DIGCF_DEVICEINTERFACE and SetupDiGetDeviceInterfaceDetail
// give together.
std::vector<std::u16string> EnabledInterfaceInstances(const InterfaceClass& interfaceClass);

// The Win32 error a request's NTSTATUS shows as (RtlNtStatusToDosError):
// ERROR_MR_MID_NOT_FOUND for a status that has none.
DWORD Win32ErrorFromStatus(std::int32_t status);

std::u16string Widen(std::string_view text);

}  // namespace win32nt
