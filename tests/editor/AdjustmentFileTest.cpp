// The adjustment file: its byte image, the names the file actions use, and
// reading and writing it on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(AdjustmentFileOnDisk, WriteThenReadGivesEveryValueBack)
{
    AdjustmentRecord record{};
    for (int i = 0; i < ItemCount; ++i) record[i] = (i % 2 ? -1 : 1) * i * 4099;
    record[439] = INT32_MIN;
    const std::string path = folder.Path("round.adj");
    ASSERT_EQ(WriteAdjustmentFile(path, record), FileWriteResult::Ok);
    EXPECT_EQ(folder.Read("round.adj").size(), AdjustmentFileSize);
    AdjustmentRecord back{};
    ASSERT_EQ(ReadAdjustmentFile(path, back), FileReadResult::Ok);
    EXPECT_EQ(back, record);
}

TEST_F(AdjustmentFileOnDisk, FailedCreateAndWriteAreReported)
{
    AdjustmentRecord record{};
    EXPECT_EQ(WriteAdjustmentFile(folder.Path("missing/x.adj"), record), FileWriteResult::CreateFailed);
    // Every write to this device fails as a full disk does.
    EXPECT_EQ(WriteAdjustmentFile("/dev/full", record), FileWriteResult::WriteFailed);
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
