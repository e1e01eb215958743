/*
 * Maps handle values to shared objects and forwards the Win32 file calls to the object behind the
 * handle. A call looks its object up under the table lock, then runs the object's method with the
 * lock released, holding a shared_ptr so that a concurrent close cannot free the object under it.
 * Several handles may name one object, and its Close runs only when the last of them is closed.
 * The thread's last error and a replaceable Sleep are kept here as well.
 */
#include <win32/win32.h>

#include <clock/Clock.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace win32 {
namespace {

// objects and handleCounts must change together under lock: an object's count equals the number of
// entries that hold it. Those entries also keep the object alive, so the raw pointer used as key
// stays valid as long as its count exists.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
    // How many handles each object has; it is closed with its last.
    std::unordered_map<const HandleObject*, std::size_t> handleCounts;
    // Handle values start well away from 0 and from the invalid value, and
    // step by 4 as the platform's do.
    std::uintptr_t next = 0x1000;
};

HandleTable& Table()
{
    static HandleTable table;
    return table;
}

std::mutex sleepLock;
SleepFunction sleepFunction;

// One per thread, so a failure on one thread does not disturb what another reads from
// GetLastError.
thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

// The fallback for an object that has no read of its own. It leaves the count alone, so ReadFile
// reports 0 bytes.
BOOL HandleObject::Read(void*, DWORD, DWORD*)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL HandleObject::Write(const void*, DWORD, DWORD*)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL HandleObject::IoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL HandleObject::CancelIo()
{
    // An object without cancellation answers as if no request were running on it.
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

BOOL HandleObject::Close()
{
    return TRUE;
}

namespace {

// The caller must hold table.lock, which is not recursive and is not taken here.
HANDLE EnterLocked(HandleTable& table, std::shared_ptr<HandleObject> object)
{
    std::uintptr_t value = table.next;
    table.next += 4;
    // Must come before the move below, which empties object. A new object's count starts at 0 and
    // becomes 1; a duplicate raises it to 2.
    ++table.handleCounts[object.get()];
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object)
{
    if (!object) return INVALID_HANDLE_VALUE;
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return EnterLocked(table, std::move(object));
}

std::shared_ptr<HandleObject> LookUpHandle(HANDLE handle)
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == table.objects.end() ? nullptr : found->second;
}

std::size_t OpenHandleCount()
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Counts handles, not objects: one object with a duplicate counts as 2.
    return table.objects.size();
}

// An empty function brings back the clock's own sleep.
void SetSleepFunction(SleepFunction function)
{
    std::lock_guard<std::mutex> guard(sleepLock);
    sleepFunction = std::move(function);
}

}  // namespace win32

using win32::HandleObject;

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED*)
{
    if (bytesRead) *bytesRead = 0;
    std::shared_ptr<HandleObject> object = win32::LookUpHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A local count gives the object a valid pointer even when the caller passed none. It is
    // copied out on failure too, so a partial transfer is still reported.
    DWORD moved = 0;
    BOOL ok = object->Read(buffer, bytesToRead, &moved);
    if (bytesRead) *bytesRead = moved;
    return ok;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED*)
{
    if (bytesWritten) *bytesWritten = 0;
    std::shared_ptr<HandleObject> object = win32::LookUpHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD moved = 0;
    BOOL ok = object->Write(buffer, bytesToWrite, &moved);
    if (bytesWritten) *bytesWritten = moved;
    return ok;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED*)
{
    // Unlike ReadFile and WriteFile, a failed call leaves the count as it
    // was: only the object writes it, when it reports one.
    std::shared_ptr<HandleObject> object = win32::LookUpHandle(device);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Starts from the caller's value, so an object that writes no count leaves, say, a 7 as 7.
    DWORD returned = bytesReturned ? *bytesReturned : 0;
    BOOL ok = object->IoControl(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, &returned);
    if (bytesReturned) *bytesReturned = returned;
    return ok;
}

BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped)
{
    std::shared_ptr<HandleObject> object = win32::LookUpHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // No OVERLAPPED is recorded by the calls here, so naming one can match no request. Null asks
    // the object to cancel what runs on it.
    if (overlapped) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return object->CancelIo();
}

BOOL CloseHandle(HANDLE object)
{
    std::shared_ptr<HandleObject> closing;
    {
        auto& table = win32::Table();
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(object));
        if (found == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        auto count = table.handleCounts.find(found->second.get());
        if (--count->second == 0) {
            table.handleCounts.erase(count);
            // Moved out so that Close runs after the lock is released and may itself use the
            // table. By then the handle no longer resolves. With two handles, the first close
            // takes the count from 2 to 1 and leaves closing empty; the second runs Close and
            // returns its result.
            closing = std::move(found->second);
        }
        table.objects.erase(found);
    }
    // Another handle still refers to the object: it stays open.
    return closing ? closing->Close() : TRUE;
}

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle, DWORD, BOOL,
                     DWORD options)
{
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL made = FALSE;
    {
        auto& table = win32::Table();
        // The lookup and the new entry share one lock, so the source cannot be closed between
        // them.
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(sourceHandle));
        if (found == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else {
            // Without a place for it the duplicate is made all the same and
            // stays open for the life of the process, as Windows keeps it.
            HANDLE duplicate = win32::EnterLocked(table, found->second);
            if (targetHandle != nullptr) *targetHandle = duplicate;
            made = TRUE;
        }
    }
    // Outside the block above because CloseHandle takes the same lock. The duplicate already
    // counts, so the object goes from 1 to 2 and back to 1 and is not closed.
    if (options & DUPLICATE_CLOSE_SOURCE) {
        // CloseHandle may set an error of its own; the one the duplication left is put back.
        const DWORD error = GetLastError();
        CloseHandle(sourceHandle);
        SetLastError(error);
    }
    return made;
}

void Sleep(DWORD milliseconds)
{
    win32::SleepFunction function;
    {
        std::lock_guard<std::mutex> guard(win32::sleepLock);
        // Copied so that the function runs without the lock; threads can sleep at the same time,
        // and the function can be replaced meanwhile.
        function = win32::sleepFunction;
    }
    if (function)
        function(milliseconds);
    else
        clk::SleepFor(std::chrono::milliseconds(milliseconds));
}

DWORD GetLastError()
{
    return win32::lastError;
}

void SetLastError(DWORD error)
{
    win32::lastError = error;
}
