// NTSTATUS to Win32 error, as RtlNtStatusToDosError maps them, for every
// status the kernel, the bus and the drivers here produce.
#include <win32nt/devices.h>

#include <ntkernel/wdm.h>

namespace win32nt {
namespace {

// The driver's own status for a name that does not fit (not in wdm.h).
constexpr NTSTATUS NAME_TOO_LONG_STATUS = static_cast<NTSTATUS>(0xC0000106u);

// A Win32 error carried inside an NTSTATUS (FACILITY_NTWIN32, as
// NTSTATUS_FROM_WIN32 makes it) comes back out unchanged.
constexpr std::uint32_t FACILITY_NT_WIN32_WARNING = 0x80070000u;
// Differs from the warning form only in the severity bits. The low 16 bits are zero in both, so
// they can be compared with a status whose code has been masked off.
constexpr std::uint32_t FACILITY_NT_WIN32_ERROR = 0xC0070000u;

}  // namespace

// Tries the listed statuses first, then an embedded Win32 error, then the fallback. It only
// returns the value; setting the last error is left to the caller. Several statuses share one
// error, so the result cannot be mapped back: three different ones give ERROR_NOT_READY, for
// example.
DWORD Win32ErrorFromStatus(std::int32_t status)
{
    switch (status) {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_TIMEOUT:
        return ERROR_TIMEOUT;
    case STATUS_PENDING:
        return ERROR_IO_PENDING;
    case STATUS_OBJECT_NAME_EXISTS:
        return ERROR_ALREADY_EXISTS;
    case STATUS_BUFFER_OVERFLOW:
        return ERROR_MORE_DATA;
    case STATUS_DEVICE_BUSY:
        return ERROR_BUSY;
    case STATUS_UNSUCCESSFUL:
        return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED:
        return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_HANDLE:
        return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
        return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST:
        return ERROR_INVALID_FUNCTION;
    case STATUS_MORE_PROCESSING_REQUIRED:
        return ERROR_MORE_DATA;
    case STATUS_NO_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
        return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_INVALID:
        return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_COLLISION:
        return ERROR_ALREADY_EXISTS;
    // Shares its result with STATUS_ACCESS_DENIED, so a caller cannot tell a name being deleted
    // from a refused open.
    case STATUS_DELETE_PENDING:
        return ERROR_ACCESS_DENIED;
    case STATUS_INSUFFICIENT_RESOURCES:
        return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DEVICE_DATA_ERROR:
        return ERROR_CRC;
    case STATUS_DEVICE_NOT_CONNECTED:
        return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_DEVICE_NOT_READY:
        return ERROR_NOT_READY;
    // Kept apart from STATUS_TIMEOUT, which gives ERROR_TIMEOUT.
    case STATUS_IO_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case STATUS_NOT_SUPPORTED:
        return ERROR_NOT_SUPPORTED;
    case NAME_TOO_LONG_STATUS:
        return ERROR_FILENAME_EXCED_RANGE;
    case STATUS_CANCELLED:
        return ERROR_OPERATION_ABORTED;
    case STATUS_INVALID_DEVICE_STATE:
        return ERROR_BAD_COMMAND;
    case STATUS_INVALID_BUFFER_SIZE:
        return ERROR_INVALID_USER_BUFFER;
    case STATUS_DEVICE_REMOVED:
        return ERROR_DEVICE_REMOVED;
    case STATUS_POWER_STATE_INVALID:
        return ERROR_NOT_READY;
    case STATUS_DEVICE_POWERED_OFF:
        return ERROR_NOT_READY;
    default:
        break;
    }
    // Unsigned, so the masks and comparisons work on the plain bit pattern of a negative status.
    const auto code = static_cast<std::uint32_t>(status);
    const std::uint32_t facility = code & 0xFFFF0000u;
    // 0xC0070005 has the upper half 0xC0070000 and returns 5, ERROR_ACCESS_DENIED; 0x80070015
    // returns 21, ERROR_NOT_READY.
    if (facility == FACILITY_NT_WIN32_WARNING || facility == FACILITY_NT_WIN32_ERROR) return code & 0xFFFFu;
    // Unlisted success and informational codes end here too, not as ERROR_SUCCESS, so a new status
    // that must count as success needs its own case.
    return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace win32nt
