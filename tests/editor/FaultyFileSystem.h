// A file system that does what the real one does, except for the calls a
// test chooses to fail: the read and the save of adjustment files go through
// it while a FileSystemInUse holds it in place.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/FileSystem.h"

enum class FileCall { Open, Read, Write, Fsync, Close, Rename, Stat, Lstat, Chmod, Unlink };

struct FileCallSeen {
    FileCall Call;
    std::string Path;  // the path, or for a descriptor the path it was opened on
    std::string To;  // a rename's target
    unsigned Flags;  // a rename's flags, an open's flags
};

class FaultyFileSystem : public FileSystem {
public:
    // Decides each call: 0 lets the real call run, an error number fails
    // the call with it.
    std::function<int(const FileCallSeen&)> Fault = [](const FileCallSeen&) { return 0; };
    // Every call, in order.
    std::vector<FileCallSeen> Calls;

    int Open(const char* path, int flags, mode_t mode) override
    {
        if (Fails({FileCall::Open, path, "", static_cast<unsigned>(flags)})) return -1;
        const int fd = FileSystem::Open(path, flags, mode);
        if (fd >= 0) paths_[fd] = path;
        return fd;
    }
    ssize_t Read(int fd, void* buffer, std::size_t size) override
    {
        if (Fails({FileCall::Read, paths_[fd], "", 0})) return -1;
        return FileSystem::Read(fd, buffer, size);
    }
    ssize_t Write(int fd, const void* buffer, std::size_t size) override
    {
        if (Fails({FileCall::Write, paths_[fd], "", 0})) return -1;
        return FileSystem::Write(fd, buffer, size);
    }
    int Fsync(int fd) override
    {
        if (Fails({FileCall::Fsync, paths_[fd], "", 0})) return -1;
        return FileSystem::Fsync(fd);
    }
    int Close(int fd) override
    {
        const std::string path = paths_[fd];
        paths_.erase(fd);
        // A close that fails has closed the descriptor all the same.
        const int result = FileSystem::Close(fd);
        if (Fails({FileCall::Close, path, "", 0})) return -1;
        return result;
    }
    int Rename(const char* from, const char* to, unsigned flags) override
    {
        if (Fails({FileCall::Rename, from, to, flags})) return -1;
        return FileSystem::Rename(from, to, flags);
    }
    int Stat(const char* path, struct stat* status) override
    {
        if (Fails({FileCall::Stat, path, "", 0})) return -1;
        return FileSystem::Stat(path, status);
    }
    int Lstat(const char* path, struct stat* status) override
    {
        if (Fails({FileCall::Lstat, path, "", 0})) return -1;
        return FileSystem::Lstat(path, status);
    }
    int Chmod(const char* path, mode_t mode) override
    {
        if (Fails({FileCall::Chmod, path, "", 0})) return -1;
        return FileSystem::Chmod(path, mode);
    }
    int Unlink(const char* path) override
    {
        if (Fails({FileCall::Unlink, path, "", 0})) return -1;
        return FileSystem::Unlink(path);
    }

private:
    bool Fails(const FileCallSeen& call)
    {
        Calls.push_back(call);
        const int error = Fault(call);
        if (error == 0) return false;
        errno = error;
        return true;
    }

    std::map<int, std::string> paths_;
};

// Whether path ends with the given name.
inline bool EndsWith(const std::string& path, const std::string& name)
{
    return path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
}
