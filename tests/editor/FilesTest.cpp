// File > Open and File > Save All ADJ through the window, with small
// fixture files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "EditorWindow.h"
#include "FaultyFileSystem.h"
#include "ScratchFolder.h"
#include "model/AdjustmentFile.h"

namespace {

// Drives the Open and Save menu items with dialogs answered in advance, then checks the messages,
// the record, the grid and the bytes on disk. The record AdjValues and the grid cells are separate
// state: a load fills both, while a save takes its values from the cells, except for the read-only
// item, which comes from the record. Tests that save known values therefore set the record and
// call ShowValues before the click. Failing file calls come from a FaultyFileSystem held in place
// during the click. A dialog's answer has to be queued before the click that opens it.
class EditorFiles : public EditorWindow {
protected:
    // A record where no two items agree, negatives and item 439 included.
    static AdjustmentRecord Distinct()
    {
        AdjustmentRecord record{};
        // Items divisible by 3 are negative: item 3 holds -3007, item 4 holds 4007 and item 439
        // holds 439007. As the magnitudes differ, a value stored under the wrong item is noticed.
        for (int i = 0; i < ItemCount; ++i) record[i] = (i % 3 == 0 ? -1 : 1) * (i * 1000 + 7);
        record[0] = INT32_MIN;
        record[480] = INT32_MAX;
        return record;
    }

    std::vector<std::uint8_t> Image(const AdjustmentRecord& record) const
    {
        const AdjustmentImage image = EncodeAdjustmentImage(record);
        return std::vector<std::uint8_t>(image.begin(), image.end());
    }

    // Values 5 in the record, "5" in the grid but one typed text.
    void PrepareValues()
    {
        form->AdjValues.fill(5);
        form->ShowValues();
        // Has to follow ShowValues, which would overwrite it. The text differs from the record, so
        // a refresh of the grid is noticed even if the record is still all 5.
        SetValueCell(2, "typed");
    }

    void ExpectValuesUntouched()
    {
        for (int i = 0; i < ItemCount; ++i) EXPECT_EQ(form->AdjValues[i], 5) << i;
        EXPECT_EQ(ValueCell(1), "5");
        EXPECT_EQ(ValueCell(2), "typed");
    }

    // googletest builds a new fixture object for each test, so each one starts with an empty
    // folder.
    ScratchFolder folder;
};

enum class Fixture { File, Folder, Nothing };

struct LoadCase {
    const char* Name;
    Fixture Kind;
    // Bytes to write; used for Fixture::File alone.
    std::size_t Size;
    const char* Message;  // empty: the load succeeds
};

TEST_F(EditorFiles, LoadCases)
{
    // A full file is 481 items of 4 bytes, 1924 bytes, and one byte less or more is refused. The
    // extension is compared with its case, so "x.ADJ" fails, and before the file is looked for:
    // "x.lns" does not exist and still gets the extension message. A folder with a fitting name
    // counts as no file.
    const LoadCase cases[] = {
        {"x.adj", Fixture::File, 1924, ""},
        {"x.adj", Fixture::File, 1923, "Error: Data Read (All) !"},
        {"x.adj", Fixture::File, 1925, "Error: Data Read (All) !"},
        {"x.adj", Fixture::File, 0, "Error: Data Read (All) !"},
        {"x.adj", Fixture::File, 5000, "Error: Data Read (All) !"},
        {"x.ADJ", Fixture::File, 1924, "Error: File ext not match !"},
        {"x", Fixture::File, 1924, "Error: File ext not match !"},
        {"x.adj2", Fixture::File, 1924, "Error: File ext not match !"},
        {"x.lns", Fixture::Nothing, 0, "Error: File ext not match !"},
        {"x.adj", Fixture::Nothing, 0, "Error: File not exist !"},
        {"x.adj", Fixture::Folder, 0, "Error: File not exist !"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Size));
        // A new folder for each case, or the "x.adj" of an earlier case would still be there when
        // nothing or a folder is wanted.
        ScratchFolder place;
        const std::string path = place.Path(c.Name);
        if (c.Kind == Fixture::File) {
            std::vector<std::uint8_t> bytes(c.Size, 0);
            for (std::size_t i = 0; i < c.Size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
            // Makes item 0 equal 1 and item 1 equal -1. The size test keeps the copy inside the
            // vector when the file is empty.
            if (c.Size >= 8) {
                const std::uint8_t head[] = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
                std::copy(std::begin(head), std::end(head), bytes.begin());
            }
            place.Write(c.Name, bytes);
        } else if (c.Kind == Fixture::Folder) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        }
        // Record, grid and messages carry over between cases, and a case that loads replaces the
        // values, so each case sets them anew.
        PrepareValues();
        answers.Messages.clear();
        answers.AnswerFile(path);
        form->Open1->Click();

        if (*c.Message) {
            EXPECT_EQ(answers.Texts(), std::vector<std::string>{c.Message});
            ExpectValuesUntouched();
        } else {
            EXPECT_TRUE(answers.Messages.empty());
            EXPECT_EQ(form->AdjValues[0], 1);
            EXPECT_EQ(form->AdjValues[1], -1);
            EXPECT_EQ(ValueCell(0), "1");
            EXPECT_EQ(ValueCell(1), "-1");
            // Item i from offset 4 * i, little-endian.
            const std::uint8_t b = static_cast<std::uint8_t>(1920 * 7);
            // At offset 1920, i * 7 is 13440, whose low byte is 0x80; the four bytes 80 87 8E 95
            // make 0x958E8780. The top bit is set, so the comparison is done unsigned.
            EXPECT_EQ(static_cast<std::uint32_t>(form->AdjValues[480]),
                      std::uint32_t(b) | std::uint32_t(std::uint8_t(b + 7)) << 8 |
                          std::uint32_t(std::uint8_t(b + 14)) << 16 | std::uint32_t(std::uint8_t(b + 21)) << 24);
        }
    }
}

TEST_F(EditorFiles, OpenDialogSettingsAndCancel)
{
    PrepareValues();
    answers.AnswerCancel();
    form->Open1->Click();
    ExpectValuesUntouched();
    EXPECT_TRUE(answers.Messages.empty());
    // Fatal because the lines below index the list. Cancelled dialogs are recorded too, and the
    // list keeps growing, so the Save dialog further down is entry 1.
    ASSERT_EQ(answers.FileDialogs.size(), 1u);
    EXPECT_FALSE(answers.FileDialogs[0].Save);
    EXPECT_EQ(answers.FileDialogs[0].Filter, "ALL ADJ FILE (*.adj)|*.adj|LENS ADJ FILE (*.lns)|*.lns");
    EXPECT_EQ(answers.FileDialogs[0].DefaultExt, "adj");
    EXPECT_EQ(answers.FileDialogs[0].InitialDir, form->ProgramDir);

    answers.AnswerCancel();
    form->Save1->Click();
    ASSERT_EQ(answers.FileDialogs.size(), 2u);
    EXPECT_TRUE(answers.FileDialogs[1].Save);
    EXPECT_EQ(answers.FileDialogs[1].Filter, "ALL ADJ FILE (*.adj)|*.adj");
    EXPECT_EQ(answers.FileDialogs[1].DefaultExt, "adj");
    EXPECT_EQ(answers.FileDialogs[1].InitialDir, form->ProgramDir);
    ExpectValuesUntouched();
}

TEST_F(EditorFiles, AnUnreadableFileIsReportedAndTheWindowGoesOn)
{
    // As for a file that another program holds without sharing.
    const std::string path = folder.Write("locked.adj", Image(Distinct()));
    // The file exists and the error is put into Open, which also works when the tests run as root,
    // where permissions would not stop the read.
    FaultyFileSystem files;
    files.Fault = [](const FileCallSeen& call) {
        return call.Call == FileCall::Open && EndsWith(call.Path, "/locked.adj") ? EACCES : 0;
    };
    // Declared after files, so it is destroyed first and never outlives the file system it holds
    // in place.
    FileSystemInUse inUse(files);
    PrepareValues();
    answers.AnswerFile(path);
    form->Open1->Click();
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Error: File open error !"});
    ExpectValuesUntouched();
    EXPECT_TRUE(probe::IsShown(*form));
}

TEST_F(EditorFiles, SaveToANewNameMakesNoBackup)
{
    form->AdjValues = Distinct();
    form->ShowValues();
    answers.AnswerFile(folder.Path("new.adj"));
    form->Save1->Click();
    EXPECT_TRUE(answers.Messages.empty());
    EXPECT_EQ(folder.Read("new.adj"), Image(Distinct()));
    // A backup would have the same name with .BAK in place of .adj; with no old file there is
    // nothing to keep.
    EXPECT_FALSE(RegularFileExists(folder.Path("new.BAK")));
}

TEST_F(EditorFiles, SavingOverAFileKeepsTheFirstBackupBesideIt)
{
    const std::vector<std::uint8_t> original = {1, 2, 3};
    // With two dots in the name, only the last extension may give way: the backup is cam.old.BAK.
    // The three bytes are no valid adjustment file and must be kept all the same.
    folder.Write("cam.old.adj", original);
    // The backup lands beside the file whatever the current folder is.
    CurrentFolder root("/");

    form->AdjValues = Distinct();
    form->ShowValues();
    answers.AnswerFile(folder.Path("cam.old.adj"));
    form->Save1->Click();
    EXPECT_EQ(folder.Read("cam.old.BAK"), original);
    EXPECT_EQ(folder.Read("cam.old.adj"), Image(Distinct()));

    // The second save replaces the file written by the first. The backup must go on holding the
    // three original bytes, not the contents of that first save.
    SetValueCell(0, "-9");
    answers.AnswerFile(folder.Path("cam.old.adj"));
    form->Save1->Click();

    EXPECT_TRUE(answers.Messages.empty());
    EXPECT_EQ(folder.Read("cam.old.BAK"), original);
    AdjustmentRecord expected = Distinct();
    expected[0] = -9;
    EXPECT_EQ(folder.Read("cam.old.adj"), Image(expected));
    // A backup named without its folder would have landed here, as "/" is the current folder.
    EXPECT_FALSE(RegularFileExists("/cam.old.BAK"));
}

TEST_F(EditorFiles, ARefusedValueLeavesTheFileAndItsBackupAsTheyWere)
{
    const std::vector<std::uint8_t> old(1924, 0xAB);
    folder.Write("cam01.adj", old);
    // One blank after the digits is enough for a refusal, which has to come before the old file is
    // replaced or backed up.
    SetValueCell(7, "7 ");
    answers.AnswerFile(folder.Path("cam01.adj"));
    form->Save1->Click();
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"'7 ' は整数ではありません."});
    EXPECT_EQ(folder.Read("cam01.adj"), old);
    EXPECT_FALSE(RegularFileExists(folder.Path("cam01.BAK")));
}

TEST_F(EditorFiles, SaveThenLoadGivesEveryValueBackWithTheReadOnlyItemAsHeld)
{
    // Item 439 comes from a load; its cell may say anything.
    const std::string source = folder.Write("source.adj", Image(Distinct()));
    answers.AnswerFile(source);
    form->Open1->Click();
    ASSERT_TRUE(answers.Messages.empty());
    // The record still holds 439007 from the load, and the save has to write that instead of the
    // 123 in the cell.
    SetValueCell(ReadOnlyItem, "123");
    SetValueCell(5, "-5");

    answers.AnswerFile(folder.Path("copy.adj"));
    form->Save1->Click();
    ASSERT_TRUE(answers.Messages.empty());

    // Clears record and grid, so that the values compared below can come from the file alone.
    form->AdjValues.fill(0);
    form->ShowValues();
    answers.AnswerFile(folder.Path("copy.adj"));
    form->Open1->Click();
    AdjustmentRecord expected = Distinct();
    expected[5] = -5;
    EXPECT_EQ(form->AdjValues, expected);
    EXPECT_EQ(form->AdjValues[ReadOnlyItem], Distinct()[ReadOnlyItem]);
    EXPECT_EQ(ValueCell(0), "-2147483648");
}

TEST_F(EditorFiles, ASaveIntoAMissingFolderIsReported)
{
    answers.AnswerFile(folder.Path("no-such-folder/x.adj"));
    form->Save1->Click();
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Error: File write error !"});
    // Neither the missing folder nor a temporary file may be left behind.
    EXPECT_EQ(folder.Names(), std::vector<std::string>{});
}

// Each step of a save failing in turn: the message, and the file and its
// backup exactly as they were, nothing left beside them.
TEST_F(EditorFiles, ASaveThatFailsIsReportedAndLosesNothing)
{
    struct Case {
        const char* Name;
        std::function<int(const FileCallSeen&)> Fault;
    };
    // Recognises the file that a save writes first and then renames into place. The dot matters:
    // the scratch folder's own name starts with the same word without it, so a looser match would
    // hit all paths in that folder.
    const auto temporary = [](const std::string& path) { return path.find("/.corvane-") != std::string::npos; };
    const Case cases[] = {
        {"the folder takes no new file",
         [](const FileCallSeen& call) { return call.Call == FileCall::Open && (call.Flags & O_CREAT) ? EACCES : 0; }},
        {"the disk is full", [](const FileCallSeen& call) { return call.Call == FileCall::Write ? ENOSPC : 0; }},
        {"the new file cannot be flushed",
         [temporary](const FileCallSeen& call) {
             return call.Call == FileCall::Fsync && temporary(call.Path) ? EIO : 0;
         }},
        {"the new file cannot be renamed into place",
         [temporary](const FileCallSeen& call) {
             // For a rename, Path is the old name, so this fails the move of the temporary file
             // and lets other renames run.
             return call.Call == FileCall::Rename && temporary(call.Path) ? EIO : 0;
         }},
    };
    const std::vector<std::uint8_t> old(1924, 0x3C);
    const std::vector<std::uint8_t> backup = {9, 8, 7};
    for (const Case& c : cases) {
        // Without a backup beforehand, comparing the names also shows that the failed save leaves
        // no new cam01.BAK; with one, its bytes must survive.
        for (const bool withBackup : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (withBackup ? ", with a backup" : ", without a backup"));
            ScratchFolder place;
            place.Write("cam01.adj", old);
            if (withBackup) place.Write("cam01.BAK", backup);
            const std::vector<std::string> before = place.Names();
            form->AdjValues = Distinct();
            form->ShowValues();
            answers.Messages.clear();
            answers.AnswerFile(place.Path("cam01.adj"));
            FaultyFileSystem files;
            files.Fault = c.Fault;
            {
                // The inner block limits the faults to the click; they end before the results are
                // checked.
                FileSystemInUse inUse(files);
                form->Save1->Click();
            }
            EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Error: File write error !"});
            EXPECT_EQ(place.Names(), before);
            EXPECT_EQ(place.Read("cam01.adj"), old);
            if (withBackup) {
                EXPECT_EQ(place.Read("cam01.BAK"), backup);
            }
        }
    }
}

// The file is in place but its folder could not be confirmed on disk: the
// user is told the file was saved, not that the save failed.
TEST_F(EditorFiles, ASavedFileWhoseFolderCannotBeFlushedIsReportedAsSaved)
{
    const std::vector<std::uint8_t> old(1924, 0x3C);
    folder.Write("cam01.adj", old);
    form->AdjValues = Distinct();
    form->ShowValues();
    answers.AnswerFile(folder.Path("cam01.adj"));
    FaultyFileSystem files;
    files.Fault = [](const FileCallSeen& call) {
        // Flushing the temporary file works and any other flush fails, so the save gets past the
        // step that fails in the test above.
        return call.Call == FileCall::Fsync && call.Path.find("/.corvane-") == std::string::npos ? EIO : 0;
    };
    {
        FileSystemInUse inUse(files);
        form->Save1->Click();
    }
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Warning: File saved, but the disk did not confirm it !"});
    // The new bytes are expected in the file and the old ones in the backup, which is why the
    // message is a warning and not the write error.
    EXPECT_EQ(folder.Read("cam01.adj"), Image(Distinct()));
    EXPECT_EQ(folder.Read("cam01.BAK"), old);
}

}  // namespace
