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

#include "FaultyFileSystem.h"
#include "ScratchFolder.h"
#include "model/AdjustmentFile.h"

namespace {

// Checks literal bytes as well as the round trip, because an encoder and a decoder that shared the
// same wrong byte order would still undo each other.
TEST(AdjustmentImage, ValuesAreLittleEndianInItemOrder)
{
    AdjustmentRecord record{};
    record[0] = 1;
    record[1] = -1;
    record[2] = 0x12345678;
    record[480] = INT32_MIN;
    const AdjustmentImage image = EncodeAdjustmentImage(record);
    const std::vector<std::uint8_t> head(image.begin(), image.begin() + 12);
    // Each item takes four bytes, lowest first: 0x12345678 becomes 78 56 34 12, and -1 becomes
    // four FF bytes.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}));
    // Item 480 fills the last four bytes of the image. INT32_MIN is 0x80000000, so only its final
    // byte is set.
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
    // The extension starts at the last dot of the file name: a dot in a folder name does not
    // count, and a trailing dot is an extension of its own. The backup name replaces just that
    // part, so cam.old.adj becomes cam.old.BAK and x.adj. becomes x.adj.BAK. Upper case .ADJ is
    // not taken for an adjustment file.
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

// GoogleTest builds a new fixture object for each test, so files written by one test are not in
// the folder member of another.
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
    // The one accepted size is 481 items of four bytes, 1924 in all. The sizes one byte to either
    // side show that neither a short file nor trailing data is tolerated.
    const Case cases[] = {{1924, FileReadResult::Ok},        {1923, FileReadResult::WrongSize},
                          {1925, FileReadResult::WrongSize}, {0, FileReadResult::WrongSize},
                          {5000, FileReadResult::WrongSize}, {4096, FileReadResult::WrongSize}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(c.Size, 0xFF);
        // Item 0 becomes 1 while the FF fill makes the other whole items -1, so a shifted read
        // would show. The size check keeps the empty case from writing outside the vector.
        if (c.Size >= 4) bytes[0] = 1, bytes[1] = 0, bytes[2] = 0, bytes[3] = 0;
        const std::string path = folder.Write("x.adj", bytes);
        AdjustmentRecord record{};
        // The record starts with a value the file does not hold, so a refused read that had stored
        // anything would be noticed below.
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
    // Gives every item its own value with alternating signs: item 1 is -4099, item 2 is 8198 and
    // item 480 is 1967520, well inside 32 bits.
    for (int i = 0; i < ItemCount; ++i) record[i] = (i % 2 ? -1 : 1) * i * 4099;
    // The lowest value has no positive counterpart, so it would expose a conversion that goes
    // through the magnitude.
    record[439] = INT32_MIN;
    const std::string path = folder.Path("round.adj");
    ASSERT_EQ(SaveAdjustmentFile(path, record), FileWriteResult::Ok);
    EXPECT_EQ(folder.Read("round.adj").size(), AdjustmentFileSize);
    AdjustmentRecord back{};
    ASSERT_EQ(ReadAdjustmentFile(path, back), FileReadResult::Ok);
    EXPECT_EQ(back, record);
    // Nothing was replaced, so there must be no backup, and no temporary file may remain.
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"round.adj"});
}

TEST_F(AdjustmentFileOnDisk, SaveIntoTheCurrentFolderAndOverAFolderName)
{
    AdjustmentRecord record{};
    record.fill(3);
    {
        // The path given to the save has no folder part. The block limits the changed current
        // folder to this one call.
        CurrentFolder inside(folder.Root());
        EXPECT_EQ(SaveAdjustmentFile("plain.adj", record), FileWriteResult::Ok);
    }
    EXPECT_EQ(folder.Read("plain.adj").size(), AdjustmentFileSize);

    ASSERT_EQ(::mkdir(folder.Path("dir.adj").c_str(), 0755), 0);
    // A folder that already has the target's name gives WriteFailed, while a missing parent
    // folder, or a path that ends in a slash and so names no file, gives CreateFailed.
    EXPECT_EQ(SaveAdjustmentFile(folder.Path("dir.adj"), record), FileWriteResult::WriteFailed);
    EXPECT_EQ(SaveAdjustmentFile(folder.Path("missing/x.adj"), record), FileWriteResult::CreateFailed);
    EXPECT_EQ(SaveAdjustmentFile(folder.Path("dir.adj/"), record), FileWriteResult::CreateFailed);
    // The folder dir.adj was not moved to a backup name, and the failed saves left no temporary
    // file behind.
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"dir.adj", "plain.adj"}));
}

// The new bytes arrive in a separate temporary file that is renamed over the old name, so the old
// permissions survive only if the save carries them over.
TEST_F(AdjustmentFileOnDisk, AReplacedFileKeepsItsPermissions)
{
    const std::string path = folder.Write("cam.adj", {1});
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    AdjustmentRecord record{};
    ASSERT_EQ(SaveAdjustmentFile(path, record), FileWriteResult::Ok);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// How a save is made to fail in its child process.
enum class Fault {
    None,
    FileSizeLimit,  // the disk fills up after 1000 bytes of the new file
    ReadOnlyFolder,  // the folder takes no new file
};

// One starting state of the folder together with the fault the save meets there.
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
    // A lowered hard limit and a dropped user id cannot be taken back by an unprivileged process,
    // so they are applied in a child and the test process keeps its own.
    const pid_t child = ::fork();
    if (child == 0) {
        if (fault == Fault::FileSizeLimit) {
            // Writes past the limit fail with EFBIG instead of ending the
            // process, as a full disk makes them fail.
            ::signal(SIGXFSZ, SIG_IGN);
            // The limit of 1000 bytes is below the 1924 of a full image, so the save breaks off
            // partway through the file.
            const rlimit limit{1000, 1000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(250);
        }
        // Root may write to a folder whatever its mode says, so a child running as root gives up
        // that right first. The group has to change before the user, because after setuid the
        // process may no longer change its group.
        if (fault == Fault::ReadOnlyFolder && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(251);
        ::_exit(static_cast<int>(SaveAdjustmentFile(path, record)));
    }
    if (child < 0) return -1;
    const std::optional<int> status = waits::WaitForChild(child, "a save in a child process");
    // An exit code lies between 0 and 255, so -1 cannot be mistaken for a save result. It covers
    // both a wait without a status and a child ended by a signal.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST_F(AdjustmentFileOnDisk, AFailedSaveLeavesTheFileAndItsBackupByteForByte)
{
    // Three starting states (no file, a file, a file with a backup) are each met by no fault, a
    // full disk and a read-only folder.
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
    // The old file, the backup and the new image all differ in content, so a comparison shows
    // which of them ended up under a name.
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
        // Listed before the save, as the state a failed save has to leave.
        const std::vector<std::string> before = place.Names();
        if (c.Kind == Fault::ReadOnlyFolder) {
            // Without write permission on the folder, no entry in it can be created, renamed or
            // removed.
            ASSERT_EQ(::chmod(place.Root().c_str(), 0555), 0);
        }

        // The result is only stored here; the folder is made writable again before the checks, so
        // that its entries can be removed even when a check fails.
        const int result = SaveInChild(place.Path("cam.adj"), record, c.Kind);
        ::chmod(place.Root().c_str(), 0777);

        if (c.Kind == Fault::None) {
            EXPECT_EQ(result, static_cast<int>(FileWriteResult::Ok));
            EXPECT_EQ(place.Read("cam.adj"), newBytes);
            // An older backup wins over the file being replaced: with both present, cam.BAK keeps
            // its two bytes and the old cam.adj is not kept. Only without a backup do the old
            // bytes move there.
            if (c.BackupExists) {
                EXPECT_EQ(place.Read("cam.BAK"), backupBytes);
            } else if (c.TargetExists) {
                EXPECT_EQ(place.Read("cam.BAK"), oldBytes);
            }
            // A backup name is expected whenever there was a file to replace, whether the backup
            // is older or new. It comes first because an upper case B sorts before a lower case a.
            const std::vector<std::string> expected =
                c.TargetExists ? std::vector<std::string>{"cam.BAK", "cam.adj"} : std::vector<std::string>{"cam.adj"};
            EXPECT_EQ(place.Names(), expected);
            continue;
        }
        EXPECT_NE(result, static_cast<int>(FileWriteResult::Ok));
        // A crashed child also differs from Ok, so this check separates a save that reported
        // failure from one that never returned.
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

// A folder with a matching name and a missing name both count as no file, so callers cannot
// mistake a folder for something to load.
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
    // The backup is a move, not a copy: the original name is free afterwards.
    EXPECT_TRUE(BackUpReplacedFile(path));
    EXPECT_FALSE(RegularFileExists(path));
    EXPECT_EQ(folder.Read("cam.old.BAK"), (std::vector<std::uint8_t>{1, 2, 3}));

    folder.Write("cam.old.adj", {4, 5});
    // The second backup is refused because cam.old.BAK exists, and both files keep their bytes.
    EXPECT_FALSE(BackUpReplacedFile(path));
    EXPECT_EQ(folder.Read("cam.old.BAK"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(folder.Read("cam.old.adj"), (std::vector<std::uint8_t>{4, 5}));

    // With no file to move the answer is also false, and no empty backup appears.
    EXPECT_FALSE(BackUpReplacedFile(folder.Path("new.adj")));
    EXPECT_FALSE(RegularFileExists(folder.Path("new.BAK")));
}

// A save over cam.adj whose calls go through a file system that fails the
// ones a case picks.
class SaveWithFaults : public AdjustmentFileOnDisk {
protected:
    void SetUp() override
    {
        // Runs from -700 for item 0 to 740 for item 480, so the image holds negative and positive
        // values.
        for (int i = 0; i < ItemCount; ++i) record[i] = 3 * i - 700;
        const AdjustmentImage image = EncodeAdjustmentImage(record);
        newBytes.assign(image.begin(), image.end());
    }

    // Recognises the save's temporary file by the start of its name, right after the folder
    // separator. The faults below use this to tell it from cam.adj and from the folder itself.
    static bool IsTemporary(const std::string& path) { return path.find("/.corvane-") != std::string::npos; }
    // A file system without no-replace moves refuses them as Linux does.
    static int NoReplaceUnsupported(const FileCallSeen& call)
    {
        // The value returned is the error the call fails with, and 0 lets it through. A rename
        // without the flag passes, which leaves the save a way to move files.
        return call.Call == FileCall::Rename && (call.Flags & RENAME_NOREPLACE) ? EINVAL : 0;
    }

    FileWriteResult Save()
    {
        // Lives until the save has returned, so the save's calls reach the faulty file system
        // while the test's own file access stays outside it.
        FileSystemInUse inUse(files);
        return SaveAdjustmentFile(folder.Path("cam.adj"), record);
    }

    // Whether the save moved cam.adj to its backup name (and the move worked).
    bool BackupWasMade() const
    {
        // Compares only the ends of the two names, so the scratch folder's path does not matter.
        for (const FileCallSeen& call : files.Calls)
            if (call.Call == FileCall::Rename && EndsWith(call.Path, "/cam.adj") && EndsWith(call.To, "/cam.BAK"))
                return true;
        return false;
    }

    AdjustmentRecord record{};
    std::vector<std::uint8_t> newBytes;
    // As long as a real file but filled with one byte, so it cannot equal the new image.
    const std::vector<std::uint8_t> oldBytes = std::vector<std::uint8_t>(AdjustmentFileSize, 0x5E);
    const std::vector<std::uint8_t> olderBackup = {0x0B, 0xAC};
    // Both picks the failing calls and records the calls made. It lasts for the whole test, so a
    // test that saves more than once has to clear Calls if it looks at them per save.
    FaultyFileSystem files;
};

// The new file cannot be renamed into place once the old one has become the
// backup: the backup goes back to the file's name, with or without
// no-replace moves.
TEST_F(SaveWithFaults, ARenameThatFailsAfterTheBackupPutsTheBackupBack)
{
    for (const bool noReplaceMoves : {true, false}) {
        SCOPED_TRACE(noReplaceMoves ? "no-replace moves" : "a file system without no-replace moves");
        folder.Write("cam.adj", oldBytes);
        // Without this, BackupWasMade could find the backup move of the previous round.
        files.Calls.clear();
        files.Fault = [&](const FileCallSeen& call) {
            // Only a rename that starts from the temporary file fails. Moving cam.adj to cam.BAK
            // and moving it back start from other names, so they can succeed.
            if (call.Call == FileCall::Rename && IsTemporary(call.Path)) return EIO;
            return noReplaceMoves ? 0 : NoReplaceUnsupported(call);
        };
        EXPECT_EQ(Save(), FileWriteResult::WriteFailed);
        EXPECT_TRUE(BackupWasMade()) << "the fault must strike after the backup";
        EXPECT_EQ(folder.Read("cam.adj"), oldBytes);
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"cam.adj"}) << "no backup and no temporary file left";
        // The next round then starts from an empty folder again.
        std::filesystem::remove(folder.Path("cam.adj"));
    }
}

// The new file is in place and flushed; only its folder's entry could not be
// confirmed on disk. The file is saved, and the result says so apart from
// a failure.
TEST_F(SaveWithFaults, AFolderThatCannotBeFlushedLeavesTheFileSavedAndSaysSo)
{
    folder.Write("cam.adj", oldBytes);
    // Flushing the temporary file works; a flush of any other path, here the folder, fails.
    files.Fault = [](const FileCallSeen& call) {
        return call.Call == FileCall::Fsync && !IsTemporary(call.Path) ? EIO : 0;
    };
    const FileWriteResult result = Save();
    EXPECT_EQ(result, FileWriteResult::SavedNotFlushed);
    // FileSaved accepts this result, so a caller that only asks whether the file was saved need
    // not treat it as a failure.
    EXPECT_TRUE(FileSaved(result));
    EXPECT_EQ(folder.Read("cam.adj"), newBytes);
    EXPECT_EQ(folder.Read("cam.BAK"), oldBytes);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"cam.BAK", "cam.adj"}));

    // The new file's own bytes were flushed before anything was replaced.
    std::size_t flushed = files.Calls.size(), renamed = files.Calls.size();
    // The list's size stands for not found yet, so the loop keeps the first flush of the temporary
    // file and the first rename of any kind. The first rename is the backup move, so the flush
    // must precede that as well. If the flush never happened, flushed stays at the size and the
    // comparison fails.
    for (std::size_t i = 0; i < files.Calls.size(); ++i) {
        const FileCallSeen& call = files.Calls[i];
        if (call.Call == FileCall::Fsync && IsTemporary(call.Path) && flushed == files.Calls.size()) flushed = i;
        if (call.Call == FileCall::Rename && renamed == files.Calls.size()) renamed = i;
    }
    EXPECT_LT(flushed, renamed);
}

// Where the file system cannot promise not to replace (EINVAL for
// RENAME_NOREPLACE), the save looks before it moves: the backup rule holds.
TEST_F(SaveWithFaults, WithoutNoReplaceMovesTheBackupRuleStillHolds)
{
    struct Case {
        const char* Name;
        bool TargetExists;
        bool BackupExists;
    };
    const Case cases[] = {{"new file", false, false},
                          {"replaced file, first backup", true, false},
                          {"replaced file, older backup kept", true, true}};
    files.Fault = NoReplaceUnsupported;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The folder is shared by all rounds, so both names are cleared first. Removing a name
        // that does not exist is not an error here.
        std::filesystem::remove(folder.Path("cam.adj"));
        std::filesystem::remove(folder.Path("cam.BAK"));
        if (c.TargetExists) folder.Write("cam.adj", oldBytes);
        if (c.BackupExists) folder.Write("cam.BAK", olderBackup);
        EXPECT_EQ(Save(), FileWriteResult::Ok);
        EXPECT_EQ(folder.Read("cam.adj"), newBytes);
        // The plain move used as a fallback would overwrite an existing cam.BAK, so the older
        // backup surviving shows that the save looked first.
        if (c.BackupExists) {
            EXPECT_EQ(folder.Read("cam.BAK"), olderBackup);
        } else if (c.TargetExists) {
            EXPECT_EQ(folder.Read("cam.BAK"), oldBytes);
        }
        EXPECT_EQ(folder.Names(), c.TargetExists ? (std::vector<std::string>{"cam.BAK", "cam.adj"})
                                                 : std::vector<std::string>{"cam.adj"});
    }
}

// A read that fails, at once or after the data came, is no file; one that
// is interrupted goes on.
TEST_F(AdjustmentFileOnDisk, AReadErrorLeavesTheRecordAsItWas)
{
    struct Case {
        const char* Name;
        int FailingRead;  // which read call fails (1 = the first)
        int Error;
        FileReadResult Result;
    };
    // A hard error spoils the read even when the data had already come, and is reported as
    // WrongSize. EINTR is not a failure: the call is repeated and the full record is read.
    const Case cases[] = {
        {"first read fails", 1, EIO, FileReadResult::WrongSize},
        {"read after the data fails", 2, EIO, FileReadResult::WrongSize},
        {"first read interrupted", 1, EINTR, FileReadResult::Ok},
    };
    AdjustmentRecord stored{};
    for (int i = 0; i < ItemCount; ++i) stored[i] = i - 240;
    const AdjustmentImage image = EncodeAdjustmentImage(stored);
    const std::string path = folder.Write("x.adj", std::vector<std::uint8_t>(image.begin(), image.end()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FaultyFileSystem files;
        int reads = 0;
        files.Fault = [&](const FileCallSeen& call) {
            // The counter moves only on read calls, and the equality makes just one of them fail.
            // In the interrupted case the first read gives EINTR and the second goes through.
            return call.Call == FileCall::Read && ++reads == c.FailingRead ? c.Error : 0;
        };
        AdjustmentRecord record{};
        record.fill(7);
        {
            // The block ends the use of the faulty file system before the results are compared.
            FileSystemInUse inUse(files);
            EXPECT_EQ(ReadAdjustmentFile(path, record), c.Result);
        }
        if (c.Result == FileReadResult::Ok) {
            EXPECT_EQ(record, stored);
        } else {
            AdjustmentRecord unchanged{};
            unchanged.fill(7);
            EXPECT_EQ(record, unchanged);
        }
        // For the second case this proves that the reader asks again after the data, which is how
        // it meets the late error.
        EXPECT_GE(reads, c.FailingRead) << "the fault never struck";
    }
}

TEST_F(AdjustmentFileOnDisk, AnUnreadableFileFailsToOpen)
{
    // The file has the right size, so only its permissions can stop the read.
    const std::string path = folder.Write("locked.adj", std::vector<std::uint8_t>(AdjustmentFileSize, 0));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Root can open a file of mode 0, so the read runs without privileges. The answer comes back
    // as a status number, 0 when the open failed as expected.
    const int status = RunWithoutPrivileges([&] {
        AdjustmentRecord record{};
        return ReadAdjustmentFile(path, record) == FileReadResult::OpenFailed ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
