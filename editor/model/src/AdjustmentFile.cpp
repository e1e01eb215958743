// Adjustment files on disk. Values are stored little-endian byte by byte so
// that files move between hosts unchanged.
#include "model/AdjustmentFile.h"
#include "model/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

AdjustmentImage EncodeAdjustmentImage(const AdjustmentRecord& record)
{
    AdjustmentImage image{};
    for (int i = 0; i < ItemCount; ++i) {
        const auto bits = static_cast<std::uint32_t>(record[i]);
        for (int b = 0; b < 4; ++b) image[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return image;
}

AdjustmentRecord DecodeAdjustmentImage(const AdjustmentImage& image)
{
    AdjustmentRecord record{};
    for (int i = 0; i < ItemCount; ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(image[4 * i + b]) << (8 * b);
        record[i] = static_cast<std::int32_t>(bits);
    }
    return record;
}

namespace {

std::size_t LastComponentStart(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Writes every byte of image to fd, going on after interruptions.
bool WriteImage(int fd, const AdjustmentImage& image)
{
    std::size_t written = 0;
    while (written < image.size()) {
        const ssize_t n = CurrentFileSystem().Write(fd, image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Moves a backup made by this save back to its file's name, so that a save
// that fails after the backup leaves the file where it was.
void RestoreBackup(const std::string& path)
{
    FileSystem& files = CurrentFileSystem();
    const std::string backup = BackupPath(path);
    if (files.Rename(backup.c_str(), path.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat status {};
        if (files.Lstat(path.c_str(), &status) != 0) files.Rename(backup.c_str(), path.c_str(), 0);
    }
}

// A file the save writes before it replaces anything, beside the target.
// Its name is random and it is created exclusively, so that nobody can have
// prepared it (a link put there would otherwise redirect the write); it is
// removed again unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& folder)
    {
        std::random_device random;
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, ".corvane-%08x%08x.tmp", static_cast<unsigned>(random()),
                          static_cast<unsigned>(random()));
            path_ = folder + name;
            fd_ = CurrentFileSystem().Open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) path_.clear();
    }
    ~TemporaryFile()
    {
        Close();
        if (!path_.empty() && !renamed_) CurrentFileSystem().Unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    const std::string& Path() const { return path_; }

    // Closes the file; false when the close reports a delayed write error.
    bool Close()
    {
        if (fd_ < 0) return true;
        const int result = CurrentFileSystem().Close(fd_);
        fd_ = -1;
        return result == 0;
    }

    // Puts the file in place of target, replacing it.
    bool RenameTo(const std::string& target)
    {
        renamed_ = CurrentFileSystem().Rename(path_.c_str(), target.c_str(), 0) == 0;
        return renamed_;
    }

private:
    int fd_ = -1;
    std::string path_;
    bool renamed_ = false;
};

// Flushes a folder's entries (a rename in it) to disk. File systems and
// systems that cannot flush a folder have nothing to flush.
bool FlushFolder(const std::string& folder)
{
#if defined(O_DIRECTORY)
    FileSystem& files = CurrentFileSystem();
    const int fd = files.Open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool flushed = files.Fsync(fd) == 0 || errno == EINVAL;
    files.Close(fd);
    return flushed;
#else
    (void)folder;
    return true;
#endif
}

}  // namespace

std::string FileExtension(const std::string& path)
{
    const std::size_t start = LastComponentStart(path);
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < start) return {};
    return path.substr(dot);
}

bool HasAdjustmentExtension(const std::string& path)
{
    return FileExtension(path) == ".adj";
}

std::string BackupPath(const std::string& path)
{
    const std::size_t start = LastComponentStart(path);
    const std::size_t dot = path.find_last_of('.');
    const std::size_t end = (dot == std::string::npos || dot < start) ? path.size() : dot;
    return path.substr(0, end) + ".BAK";
}

bool RegularFileExists(const std::string& path)
{
    struct stat status {};
    return CurrentFileSystem().Stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FileReadResult ReadAdjustmentFile(const std::string& path, AdjustmentRecord& record)
{
    FileSystem& files = CurrentFileSystem();
    const int fd = files.Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return FileReadResult::OpenFailed;

    // Ask for more than a file should hold, so that a longer file shows up.
    std::uint8_t scratch[4096];
    std::size_t total = 0;
    bool failed = false;
    while (total < sizeof scratch) {
        const ssize_t n = files.Read(fd, scratch + total, sizeof scratch - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    files.Close(fd);
    if (failed || total != AdjustmentFileSize) return FileReadResult::WrongSize;

    AdjustmentImage image;
    for (std::size_t i = 0; i < AdjustmentFileSize; ++i) image[i] = scratch[i];
    record = DecodeAdjustmentImage(image);
    return FileReadResult::Ok;
}

bool BackUpReplacedFile(const std::string& path)
{
    if (!RegularFileExists(path)) return false;
    FileSystem& files = CurrentFileSystem();
    const std::string backup = BackupPath(path);
    // An older backup is kept: the move must never replace it.
    if (files.Rename(path.c_str(), backup.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without no-replace moves: look first, then move.
    struct stat status {};
    if (files.Lstat(backup.c_str(), &status) == 0) return false;
    return files.Rename(path.c_str(), backup.c_str(), 0) == 0;
}

FileWriteResult SaveAdjustmentFile(const std::string& path, const AdjustmentRecord& record)
{
    const std::size_t start = LastComponentStart(path);
    const std::string name = path.substr(start);
    if (name.empty() || name == "." || name == "..") return FileWriteResult::CreateFailed;
    // The folder part with its separator ("" for the current folder).
    const std::string folder = path.substr(0, start);

    TemporaryFile temporary(folder);
    if (!temporary.IsOpen()) return FileWriteResult::CreateFailed;

    // A file that is replaced passes its permissions on to its successor.
    struct stat replaced {};
    FileSystem& files = CurrentFileSystem();
    if (files.Stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode))
        files.Chmod(temporary.Path().c_str(), replaced.st_mode & 0777);

    if (!WriteImage(temporary.Descriptor(), EncodeAdjustmentImage(record)) ||
        files.Fsync(temporary.Descriptor()) != 0 || !temporary.Close())
        return FileWriteResult::WriteFailed;

    const bool backedUp = BackUpReplacedFile(path);
    if (!temporary.RenameTo(path)) {
        if (backedUp) RestoreBackup(path);
        return FileWriteResult::WriteFailed;
    }
    // The rename lasts only once the folder is on disk too. The new file is
    // in place either way: a folder that cannot be flushed makes the save
    // less certain, not undone.
    return FlushFolder(folder) ? FileWriteResult::Ok : FileWriteResult::SavedNotFlushed;
}
