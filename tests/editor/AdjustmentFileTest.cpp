// The adjustment file: its byte image, the names the file actions use, and
// reading and writing it on disk.
#include <gtest/gtest.h>
#include <watchdog/Child.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "model/AdjustmentFile.h"

namespace {

TEST(AdjustmentImage, ValuesAreLittleEndianInItemOrder)
{
    AdjustmentRecord record{};
    record[0] = 1;
    record[1] = -1;
    record[2] = 0x12345678;
    record[480] = INT32_MIN;
    const AdjustmentImage image = EncodeAdjustmentImage(record);
    const std::vector<std::uint8_t> head(image.begin(), image.begin() + 12);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ((std::vector<std::uint8_t>(image.end() - 4, image.end())), (std::vector<std::uint8_t>{0, 0, 0, 0x80}));
    EXPECT_EQ(DecodeAdjustmentImage(image), record);
}

TEST(AdjustmentFileNames, ExtensionAndBackupName)
{
    struct Case {
        const char* Path;
        const char* Extension;
        bool Adjustment;
        const char* Backup;
    };
    const Case cases[] = {
        {"/data/cam01.adj", ".adj", true, "/data/cam01.BAK"},
        {"/data/cam.old.adj", ".adj", true, "/data/cam.old.BAK"},
        {"cam01.adj", ".adj", true, "cam01.BAK"},
        {"/data/x.ADJ", ".ADJ", false, "/data/x.BAK"},
        {"/data/x.adj2", ".adj2", false, "/data/x.BAK"},
        {"/data/x.lns", ".lns", false, "/data/x.BAK"},
        {"/data/noext", "", false, "/data/noext.BAK"},
        {"/da.ta/noext", "", false, "/da.ta/noext.BAK"},
        {"/data/x.adj.", ".", false, "/data/x.adj.BAK"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileExtension(c.Path), c.Extension) << c.Path;
        EXPECT_EQ(HasAdjustmentExtension(c.Path), c.Adjustment) << c.Path;
        EXPECT_EQ(BackupPath(c.Path), c.Backup) << c.Path;
    }
}

class AdjustmentFileOnDisk : public testing::Test {
protected:
    ScratchFolder folder;
};

TEST_F(AdjustmentFileOnDisk, OnlyA1924ByteFileIsRead)
{
    struct Case {
        std::size_t Size;
        FileReadResult Result;
    };
    const Case cases[] = {{1924, FileReadResult::Ok},        {1923, FileReadResult::WrongSize},
                          {1925, FileReadResult::WrongSize}, {0, FileReadResult::WrongSize},
                          {5000, FileReadResult::WrongSize}, {4096, FileReadResult::WrongSize}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(c.Size, 0xFF);
        if (c.Size >= 4) bytes[0] = 1, bytes[1] = 0, bytes[2] = 0, bytes[3] = 0;
        const std::string path = folder.Write("x.adj", bytes);
        AdjustmentRecord record{};
        record.fill(7);
        EXPECT_EQ(ReadAdjustmentFile(path, record), c.Result) << c.Size;
        if (c.Result == FileReadResult::Ok) {
            EXPECT_EQ(record[0], 1);
            EXPECT_EQ(record[1], -1);
            EXPECT_EQ(record[480], -1);
        } else {
            AdjustmentRecord unchanged{};
            unchanged.fill(7);
            EXPECT_EQ(record, unchanged) << c.Size;
        }
    }
}

TEST_F(AdjustmentFileOnDisk, SaveThenReadGivesEveryValueBack)
{
    AdjustmentRecord record{};
    for (int i = 0; i < ItemCount; ++i) record[i] = (i % 2 ? -1 : 1) * i * 4099;
    record[439] = INT32_MIN;
    const std::string path = folder.Path("round.adj");
    ASSERT_EQ(SaveAdjustmentFile(path, record), FileWriteResult::Ok);
    EXPECT_EQ(folder.Read("round.adj").size(), AdjustmentFileSize);
    AdjustmentRecord back{};
    ASSERT_EQ(ReadAdjustmentFile(path, back), FileReadResult::Ok);
    EXPECT_EQ(back, record);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"round.adj"});
}

TEST_F(AdjustmentFileOnDisk, SaveIntoTheCurrentFolderAndOverAFolderName)
{
    const std::string here = std::filesystem::current_path().string();
    std::filesystem::current_path(folder.Root());
    AdjustmentRecord record{};
    record.fill(3);
    EXPECT_EQ(SaveAdjustmentFile("plain.adj", record), FileWriteResult::Ok);
    std::filesystem::current_path(here);
    EXPECT_EQ(folder.Read("plain.adj").size(), AdjustmentFileSize);

    ASSERT_EQ(::mkdir(folder.Path("dir.adj").c_str(), 0755), 0);
    EXPECT_EQ(SaveAdjustmentFile(folder.Path("dir.adj"), record), FileWriteResult::WriteFailed);
    EXPECT_EQ(SaveAdjustmentFile(folder.Path("missing/x.adj"), record), FileWriteResult::CreateFailed);
    EXPECT_EQ(SaveAdjustmentFile(folder.Path("dir.adj/"), record), FileWriteResult::CreateFailed);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"dir.adj", "plain.adj"}));
}

TEST_F(AdjustmentFileOnDisk, AReplacedFileKeepsItsPermissions)
{
    const std::string path = folder.Write("cam.adj", {1});
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    AdjustmentRecord record{};
    ASSERT_EQ(SaveAdjustmentFile(path, record), FileWriteResult::Ok);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// How a save is made to fail in its child process.
enum class Fault {
    None,
    FileSizeLimit,   // the disk fills up after 1000 bytes of the new file
    ReadOnlyFolder,  // the folder takes no new file
};

struct SaveCase {
    const char* Name;
    bool TargetExists;
    bool BackupExists;
    Fault Kind;
};

// Saves in a child process with the fault in place and returns the save's
// result (as a number), or -1 when the child did not end normally.
int SaveInChild(const std::string& path, const AdjustmentRecord& record, Fault fault)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (fault == Fault::FileSizeLimit) {
            // Writes past the limit fail with EFBIG instead of ending the
            // process, as a full disk makes them fail.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000, 1000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
        }
        if (fault == Fault::ReadOnlyFolder && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(251);
        ::_exit(static_cast<int>(SaveAdjustmentFile(path, record)));
    }
    if (child < 0) return -1;
    const std::optional<int> status = waits::WaitForChild(child, "a save in a child process");
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST_F(AdjustmentFileOnDisk, AFailedSaveLeavesTheFileAndItsBackupByteForByte)
{
    const SaveCase cases[] = {
        {"new file, no fault", false, false, Fault::None},
        {"replaced file, no backup yet, no fault", true, false, Fault::None},
        {"replaced file, older backup kept, no fault", true, true, Fault::None},
        {"new file, disk full", false, false, Fault::FileSizeLimit},
        {"replaced file, no backup, disk full", true, false, Fault::FileSizeLimit},
        {"replaced file with backup, disk full", true, true, Fault::FileSizeLimit},
        {"new file, read-only folder", false, false, Fault::ReadOnlyFolder},
        {"replaced file, no backup, read-only folder", true, false, Fault::ReadOnlyFolder},
        {"replaced file with backup, read-only folder", true, true, Fault::ReadOnlyFolder},
    };
    const std::vector<std::uint8_t> oldBytes(AdjustmentFileSize, 0xA5);
    const std::vector<std::uint8_t> backupBytes = {0xBA, 0xC0};
    AdjustmentRecord record{};
    for (int i = 0; i < ItemCount; ++i) record[i] = -i;
    const AdjustmentImage image = EncodeAdjustmentImage(record);
    const std::vector<std::uint8_t> newBytes(image.begin(), image.end());

    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchFolder place;
        if (c.TargetExists) place.Write("cam.adj", oldBytes);
        if (c.BackupExists) place.Write("cam.BAK", backupBytes);
        const std::vector<std::string> before = place.Names();
        if (c.Kind == Fault::ReadOnlyFolder) {
            ASSERT_EQ(::chmod(place.Root().c_str(), 0555), 0);
        }

        const int result = SaveInChild(place.Path("cam.adj"), record, c.Kind);
        ::chmod(place.Root().c_str(), 0777);

        if (c.Kind == Fault::None) {
            EXPECT_EQ(result, static_cast<int>(FileWriteResult::Ok));
            EXPECT_EQ(place.Read("cam.adj"), newBytes);
            if (c.BackupExists) {
                EXPECT_EQ(place.Read("cam.BAK"), backupBytes);
            } else if (c.TargetExists) {
                EXPECT_EQ(place.Read("cam.BAK"), oldBytes);
            }
            const std::vector<std::string> expected =
                c.TargetExists ? std::vector<std::string>{"cam.BAK", "cam.adj"} : std::vector<std::string>{"cam.adj"};
            EXPECT_EQ(place.Names(), expected);
            continue;
        }
        EXPECT_NE(result, static_cast<int>(FileWriteResult::Ok));
        EXPECT_NE(result, -1) << "the save did not end normally";
        // Nothing new, nothing lost: the same names with the same bytes.
        EXPECT_EQ(place.Names(), before);
        if (c.TargetExists) {
            EXPECT_EQ(place.Read("cam.adj"), oldBytes);
        }
        if (c.BackupExists) {
            EXPECT_EQ(place.Read("cam.BAK"), backupBytes);
        }
    }
}

TEST_F(AdjustmentFileOnDisk, FoldersAreNotFiles)
{
    ASSERT_EQ(::mkdir(folder.Path("x.adj").c_str(), 0755), 0);
    EXPECT_FALSE(RegularFileExists(folder.Path("x.adj")));
    EXPECT_FALSE(RegularFileExists(folder.Path("none.adj")));
    EXPECT_TRUE(RegularFileExists(folder.Write("y.adj", {1})));
}

TEST_F(AdjustmentFileOnDisk, BackupMovesTheFileButNeverReplacesAnOlderBackup)
{
    const std::string path = folder.Write("cam.old.adj", {1, 2, 3});
    EXPECT_TRUE(BackUpReplacedFile(path));
    EXPECT_FALSE(RegularFileExists(path));
    EXPECT_EQ(folder.Read("cam.old.BAK"), (std::vector<std::uint8_t>{1, 2, 3}));

    folder.Write("cam.old.adj", {4, 5});
    EXPECT_FALSE(BackUpReplacedFile(path));
    EXPECT_EQ(folder.Read("cam.old.BAK"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(folder.Read("cam.old.adj"), (std::vector<std::uint8_t>{4, 5}));

    EXPECT_FALSE(BackUpReplacedFile(folder.Path("new.adj")));
    EXPECT_FALSE(RegularFileExists(folder.Path("new.BAK")));
}

TEST_F(AdjustmentFileOnDisk, AnUnreadableFileFailsToOpen)
{
    const std::string path = folder.Write("locked.adj", std::vector<std::uint8_t>(AdjustmentFileSize, 0));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const int status = RunWithoutPrivileges([&] {
        AdjustmentRecord record{};
        return ReadAdjustmentFile(path, record) == FileReadResult::OpenFailed ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
