// Adjustment files on disk. Values are stored little-endian byte by byte so
// that files move between hosts unchanged.
#include "model/AdjustmentFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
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
        const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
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
    const std::string backup = BackupPath(path);
    if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) std::rename(backup.c_str(), path.c_str());
    }
}

// A file the save writes before it replaces anything. Its name is random and
// it is created exclusively, so that nobody can have prepared it (a link put
// there would otherwise redirect the write); it is removed again unless it
// was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(int folder) : folder_(folder)
    {
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            std::uint8_t random[8];
            if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return;
            static const char digits[] = "0123456789abcdef";
            name_ = ".corvane-";
            for (const std::uint8_t byte : random) {
                name_ += digits[byte >> 4];
                name_ += digits[byte & 15];
            }
            name_ += ".tmp";
            fd_ = ::openat(folder_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) return;
        }
    }
    ~TemporaryFile()
    {
        Close();
        if (!name_.empty() && !renamed_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // Closes the file; false when the close reports a delayed write error.
    bool Close()
    {
        if (fd_ < 0) return true;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }

    bool RenameTo(const std::string& name)
    {
        renamed_ = ::renameat(folder_, name_.c_str(), folder_, name.c_str()) == 0;
        return renamed_;
    }

private:
    int folder_;
    int fd_ = -1;
    std::string name_;
    bool renamed_ = false;
};

// An open folder, closed at the end of the scope.
class FolderHandle {
public:
    explicit FolderHandle(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~FolderHandle()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    int Descriptor() const { return fd_; }

private:
    int fd_;
};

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
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FileReadResult ReadAdjustmentFile(const std::string& path, AdjustmentRecord& record)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileReadResult::OpenFailed;

    // Ask for more than a file should hold, so that a longer file shows up.
    std::uint8_t scratch[4096];
    std::size_t total = 0;
    bool failed = false;
    while (total < sizeof scratch) {
        const ssize_t n = ::read(fd, scratch + total, sizeof scratch - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed || total != AdjustmentFileSize) return FileReadResult::WrongSize;

    AdjustmentImage image;
    for (std::size_t i = 0; i < AdjustmentFileSize; ++i) image[i] = scratch[i];
    record = DecodeAdjustmentImage(image);
    return FileReadResult::Ok;
}

bool BackUpReplacedFile(const std::string& path)
{
    if (!RegularFileExists(path)) return false;
    const std::string backup = BackupPath(path);
    // An older backup is kept: the move must never replace it.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without no-replace moves: look first, then move.
    struct stat status {};
    if (::lstat(backup.c_str(), &status) == 0) return false;
    return std::rename(path.c_str(), backup.c_str()) == 0;
}

FileWriteResult SaveAdjustmentFile(const std::string& path, const AdjustmentRecord& record)
{
    const std::size_t start = LastComponentStart(path);
    const std::string name = path.substr(start);
    if (name.empty() || name == "." || name == "..") return FileWriteResult::CreateFailed;
    const std::string folderPath = start == 0 ? "." : start == 1 ? "/" : path.substr(0, start - 1);

    FolderHandle folder(folderPath);
    if (folder.Descriptor() < 0) return FileWriteResult::CreateFailed;
    TemporaryFile temporary(folder.Descriptor());
    if (!temporary.IsOpen()) return FileWriteResult::CreateFailed;

    // A file that is replaced passes its permissions on to its successor.
    struct stat replaced {};
    if (::fstatat(folder.Descriptor(), name.c_str(), &replaced, 0) == 0 && S_ISREG(replaced.st_mode))
        ::fchmod(temporary.Descriptor(), replaced.st_mode & 0777);

    if (!WriteImage(temporary.Descriptor(), EncodeAdjustmentImage(record)) || ::fsync(temporary.Descriptor()) != 0 ||
        !temporary.Close())
        return FileWriteResult::WriteFailed;

    const bool backedUp = BackUpReplacedFile(path);
    if (!temporary.RenameTo(name)) {
        if (backedUp) RestoreBackup(path);
        return FileWriteResult::WriteFailed;
    }
    // The rename lasts only once the folder is on disk too. Some file
    // systems cannot flush a folder at all; that is no failure of the save.
    if (::fsync(folder.Descriptor()) != 0 && errno != EINVAL) return FileWriteResult::WriteFailed;
    return FileWriteResult::Ok;
}
