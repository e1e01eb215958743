/*
 * Passes file operations straight to the operating system and holds the one process-wide pointer
 * that decides which FileSystem object the callers get. AdjustmentFile.cpp fetches that object
 * through CurrentFileSystem for its reads, writes and renames, so a FileSystemInUse guard
 * redirects them for as long as it lives. The forwarding methods return the system's results with
 * errno untouched, which the callers inspect after a failure.
 */
#include "model/FileSystem.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileSystem realFileSystem;
// Shared by the whole process and not locked, so change it only while no other thread is doing
// file work. It does not own its target.
FileSystem* current = &realFileSystem;

}  // namespace

int FileSystem::Open(const char* path, int flags, mode_t mode)
{
#ifdef O_BINARY
    // Bytes as they are where the runtime knows a text mode: a value whose
    // byte is 0x1A would otherwise end a read early, whatever the default.
    flags |= O_BINARY;
#endif
    // The mode matters only when flags create a file, and the process umask is applied to it: 0666
    // under umask 022 gives 0644.
    return ::open(path, flags, mode);
}
ssize_t FileSystem::Read(int fd, void* buffer, std::size_t size)
{
    return ::read(fd, buffer, size);
}
ssize_t FileSystem::Write(int fd, const void* buffer, std::size_t size)
{
    // May accept fewer bytes than asked for; WriteImage loops over the rest.
    return ::write(fd, buffer, size);
}
int FileSystem::Fsync(int fd)
{
    return ::fsync(fd);
}
int FileSystem::Close(int fd)
{
    return ::close(fd);
}
int FileSystem::Rename(const char* from, const char* to, unsigned flags)
{
    // Flags 0 replaces an existing target, while RENAME_NOREPLACE fails and leaves it alone.
    // AT_FDCWD resolves relative paths against the current folder. EINVAL or ENOSYS must reach the
    // caller, since BackUpReplacedFile and RestoreBackup take them as the sign to look first and
    // then move.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int FileSystem::Stat(const char* path, struct stat* status)
{
    return ::stat(path, status);
}
int FileSystem::Lstat(const char* path, struct stat* status)
{
    // Does not follow a final symbolic link, so a dangling link at the backup's name still counts
    // as taken; Stat would report it as absent.
    return ::lstat(path, status);
}
int FileSystem::Chmod(const char* path, mode_t mode)
{
    return ::chmod(path, mode);
}
int FileSystem::Unlink(const char* path)
{
    return ::unlink(path);
}

FileSystem& CurrentFileSystem()
{
    return *current;
}

// Guards must end in the reverse order of their creation, because each puts back the pointer it
// found. The given object is held by address and must outlive the guard.
FileSystemInUse::FileSystemInUse(FileSystem& fileSystem) : previous_(current)
{
    current = &fileSystem;
}
FileSystemInUse::~FileSystemInUse()
{
    current = previous_;
}
