// The few Win32 calls the editor's USB link makes on the handles a USB
// library gives it, and the handle table behind them.
//
// A library hands out handles by registering a HandleObject; ReadFile,
// WriteFile, DeviceIoControl, CancelIoEx and CloseHandle find the object again by its
// handle value. A value that is not in the table (a closed handle, the
// invalid handle value, a made-up number) fails with ERROR_INVALID_HANDLE
// and is never dereferenced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

typedef void* HANDLE;
typedef std::uint32_t DWORD;
typedef int BOOL;
typedef char16_t WCHAR;  // UTF-16, as Windows' wide strings
struct OVERLAPPED;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;  // a call gave up waiting
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOT_FOUND = 1168;

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED* overlapped);
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped);
// Cancels the calls running on a handle, from whichever thread they were
// made: each one then ends as its driver ends a cancelled request (a
// synchronous ReadFile, WriteFile or DeviceIoControl on another thread
// returns). The calls here are all synchronous, so with an OVERLAPPED
// there is nothing to match. FALSE with ERROR_NOT_FOUND when no call was
// running on the handle.
BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped);
// Closes one handle. The object behind it is closed (HandleObject::Close)
// when its last handle is: a duplicate keeps it open.
BOOL CloseHandle(HANDLE object);

// The pseudo handle of the calling process, valid only in this process.
HANDLE GetCurrentProcess();

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// A second handle on the object behind sourceHandle. Only within this
// process: both process handles must be GetCurrentProcess(), else
// ERROR_INVALID_HANDLE. The duplicate refers to the same object (for a
// device file, the same file object), so a CancelIoEx on either cancels
// the calls running on both, and the object is closed with its last handle.
// DUPLICATE_CLOSE_SOURCE closes sourceHandle, even when the duplicate could
// not be made. A null targetHandle still makes a duplicate, which then
// stays open for the life of the process. Handles here carry no access mask, so desiredAccess is not
// looked at; the duplicate has the source's access, as with
// DUPLICATE_SAME_ACCESS. inheritHandle has no meaning without child processes.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);
void Sleep(DWORD milliseconds);
DWORD GetLastError();
void SetLastError(DWORD error);

namespace win32 {

// What a handle refers to. Each operation a kind of handle does not support
// fails with ERROR_INVALID_FUNCTION. Calls may come from several threads.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    virtual BOOL Read(void* buffer, DWORD length, DWORD* transferred);
    virtual BOOL Write(const void* buffer, DWORD length, DWORD* transferred);
    // *returned holds the caller's value on entry and is written only when
    // the call reports a count; an error leaves it as it was.
    virtual BOOL IoControl(DWORD code, void* inBuffer, DWORD inLength, void* outBuffer, DWORD outLength,
                           DWORD* returned);
    // Cancels every call running on the handle (CancelIoEx); FALSE with
    // ERROR_NOT_FOUND when there was none, the default.
    virtual BOOL CancelIo();
    // Called exactly once, by the CloseHandle that removes the object's last
    // handle from the table. Operations already running on other threads
    // keep the object alive until they return.
    virtual BOOL Close();
};

// Enters an object in the table and returns its new handle value. Values are
// never reused within a process, so a stale handle cannot reach a newer object.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null when the handle is not open.
std::shared_ptr<HandleObject> LookUpHandle(HANDLE handle);

// How many handles are open; tests use it to show that nothing was left open.
std::size_t OpenHandleCount();

// Sleep really sleeps unless a test has put its own function in its place;
// an empty function restores the real one.
using SleepFunction = std::function<void(DWORD milliseconds)>;
void SetSleepFunction(SleepFunction function);

}  // namespace win32
