// File > Save All ADJ and File > Open through the window with values typed
// into the grid, and a bad value stopping a save: the same on every back
// end, in a folder of the system's temporary files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "EditorWindow.h"
#include "model/AdjustmentFile.h"

namespace {

class WindowFiles : public EditorWindow {
protected:
    void SetUp() override
    {
        EditorWindow::SetUp();
        // One folder per test, so that tests running side by side keep apart.
        folder = std::filesystem::temp_directory_path() /
                 (std::string("corvane-") + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        EditorWindow::TearDown();
        std::filesystem::remove_all(folder);
    }
    // A path in the folder, with "/" between folders as the program has them.
    std::string PathOf(const char* name) const { return (folder / name).generic_string(); }

    std::filesystem::path folder;
};

// Values typed into the grid reach the file byte for byte, and the file
// loads back into the grid; saving again keeps the first file as the backup.
TEST_F(WindowFiles, SaveWritesTheTypedValuesAndOpenShowsThem)
{
    const std::string path = PathOf("typed.adj");
    Grid().EditCell(2, 5);
    probe::Type(Grid(), "-1234");
    // 26 is byte 0x1A, which ends a file read in text mode on Windows.
    Grid().EditCell(2, 6);
    probe::Type(Grid(), "26");
    Grid().EditCell(2, 481);
    probe::Type(Grid(), "0x7FFFFFFF");
    probe::Press(Grid(), probe::Key::Enter);
    answers.AnswerFile(path);
    form->Save1->Click();
    EXPECT_TRUE(answers.Messages.empty());

    AdjustmentRecord expected{};
    expected[4] = -1234;
    expected[5] = 26;
    expected[480] = 0x7FFFFFFF;
    const AdjustmentImage image = EncodeAdjustmentImage(expected);
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    ASSERT_EQ(bytes.size(), 1924u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

    form->AdjValues.fill(0);
    form->ShowValues();
    answers.AnswerFile(path);
    form->Open1->Click();
    EXPECT_TRUE(answers.Messages.empty());
    EXPECT_EQ(ValueCell(4), "-1234");
    EXPECT_EQ(ValueCell(5), "26");
    EXPECT_EQ(ValueCell(480), "2147483647");

    answers.AnswerFile(path);
    form->Save1->Click();
    EXPECT_TRUE(std::filesystem::is_regular_file(BackupPath(path)));
}

TEST_F(WindowFiles, ABadValueIsShownInTheErrorBoxAndNothingIsWritten)
{
    const std::string path = PathOf("never-written.adj");
    SetValueCell(4, "12a");
    answers.AnswerFile(path);
    form->Save1->Click();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Kind, vcl::MessageKind::Error);
    EXPECT_EQ(answers.Messages[0].Title, "corvane");
    EXPECT_EQ(answers.Messages[0].Text, "'12a' は整数ではありません.");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The window goes on: the next action runs.
    form->Help2->Click();
    EXPECT_EQ(answers.Messages.size(), 2u);
}

}  // namespace
