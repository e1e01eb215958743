// The file-system calls that adjustment files are read and saved with. The
// real calls serve by default; a test puts a file system of its own in place
// to fail one chosen call (a rename, a flush, a read) and see what the read
// or the save leaves behind.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Each does what the system call of its name does, with its result and
    // errno.
    virtual int Open(const char* path, int flags, mode_t mode);
    virtual ssize_t Read(int fd, void* buffer, std::size_t size);
    virtual ssize_t Write(int fd, const void* buffer, std::size_t size);
    virtual int Fsync(int fd);
    virtual int Close(int fd);
    // renameat2 relative to the current folder: flags 0 replaces `to`,
    // RENAME_NOREPLACE never does (and fails with EINVAL where the file
    // system cannot promise that).
    virtual int Rename(const char* from, const char* to, unsigned flags);
    virtual int Stat(const char* path, struct stat* status);
    virtual int Lstat(const char* path, struct stat* status);
    virtual int Chmod(const char* path, mode_t mode);
    virtual int Unlink(const char* path);
};

// The file system in use: the real one unless a FileSystemInUse says
// otherwise.
FileSystem& CurrentFileSystem();

// Puts a file system in place for its lifetime and the previous one back
// after it.
class FileSystemInUse {
public:
    explicit FileSystemInUse(FileSystem& fileSystem);
    ~FileSystemInUse();
    FileSystemInUse(const FileSystemInUse&) = delete;
    FileSystemInUse& operator=(const FileSystemInUse&) = delete;

private:
    FileSystem* previous_;
};
