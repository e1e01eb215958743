/*
 * Provides renameat2, lstat and fsync on Windows through MoveFileExW, stat and _commit. Only the
 * rename converts by itself: its UTF-8 paths become UTF-16 before the call, and a Win32 error
 * becomes an errno value after it.
 */
#include "PosixFiles.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace {

std::wstring Wide(const char* text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    // The length includes the terminating zero: "abc" gives 4, so the string is cut back to 3.
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    default:
        return EIO;
    }
}

}  // namespace

extern "C" int renameat2(int oldFolder, const char* oldPath, int newFolder, const char* newPath, unsigned int flags)
{
    // Real folder descriptors and any other flag are refused before a file is touched.
    if (oldFolder != AT_FDCWD || newFolder != AT_FDCWD || (flags & ~RENAME_NOREPLACE) != 0) {
        errno = EINVAL;
        return -1;
    }
    const std::wstring from = Wide(oldPath);
    const std::wstring to = Wide(newPath);
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target
    // exists, atomically: the no-replace move Windows offers itself.
    const DWORD mode = (flags & RENAME_NOREPLACE) ? 0 : MOVEFILE_REPLACE_EXISTING;
    // Copying is not allowed here, so a move to another volume fails and is reported as EXDEV.
    if (MoveFileExW(from.c_str(), to.c_str(), mode | MOVEFILE_WRITE_THROUGH)) return 0;
    errno = ErrnoOf(GetLastError());
    return -1;
}

extern "C" int lstat(const char* path, struct stat* status)
{
    return stat(path, status);
}

extern "C" int fsync(int fd)
{
    return _commit(fd);
}
