// Adjustment files on disk. Values are stored little-endian byte by byte so
// that files move between hosts unchanged.
#include "model/AdjustmentFile.h"

#include <cerrno>
#include <cstdio>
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

FileWriteResult WriteAdjustmentFile(const std::string& path, const AdjustmentRecord& record)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return FileWriteResult::CreateFailed;

    const AdjustmentImage image = EncodeAdjustmentImage(record);
    std::size_t written = 0;
    bool failed = false;
    while (written < image.size()) {
        const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // A delayed write error (a full disk, a lost network share) shows at close.
    if (::close(fd) != 0) failed = true;
    return failed ? FileWriteResult::WriteFailed : FileWriteResult::Ok;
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
