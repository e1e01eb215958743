// The component platform on its own, on whichever back end the program is
// built with: the handler boundary and its error box, the dialog answers
// tests rely on, paths, the string grid (cells, editing, owner drawing,
// keyboard, mouse, wheel and scroll bars), radio groups, buttons, the busy
// cursor and forms. What the windows do is read through the probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include <vcl/Vcl.h>

#include "probe/WindowProbe.h"

namespace {

using namespace vcl;

// The expected texts pin the rule on the last byte of the message: a full stop follows when that
// byte sorts after "." (0x2E).
TEST(ErrorBox, AFullStopIsAddedAfterCharactersThatSortAfterIt)
{
    struct Case {
        const char* Message;
        const char* Shown;
    };
    // "a/" ends in 0x2F and gets a full stop, while "a-" ends in 0x2D and "done!" in 0x21, so both
    // stay as they are. The Japanese message ends in a UTF-8 byte above 0x7F and gets one too, so
    // bytes have to compare as unsigned. An empty message stays empty.
    const Case cases[] = {
        {"abc", "abc."},    {"abc.", "abc."},
        {"done!", "done!"}, {"Error !", "Error !"},
        {"", ""},           {"a/", "a/."},
        {"a-", "a-"},       {"'12a' は整数ではありません", "'12a' は整数ではありません."},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.Message), c.Shown) << c.Message;
}

TEST(HandlerBoundary, AnEscapingExceptionIsShownAndTheCallerGoesOn)
{
    // The object has to exist before the handlers run, because it records the boxes they raise.
    DialogAnswers answers;
    RunHandler([] { throw Exception("Something failed"); });
    RunHandler([] { throw std::runtime_error("also failed"); });
    // An int is neither an Exception nor a std::exception. The boundary still has to turn it into
    // an error box; its text is left open here and just its kind is checked below.
    RunHandler([] { throw 42; });
    // A fatal check, since the lines below index three entries.
    ASSERT_EQ(answers.Messages.size(), 3u);
    EXPECT_EQ(answers.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(answers.Messages[0].Title, Application->Title);
    EXPECT_EQ(answers.Messages[0].Text, "Something failed.");
    EXPECT_EQ(answers.Messages[1].Text, "also failed.");
    EXPECT_EQ(answers.Messages[2].Kind, MessageKind::Error);
}

// Two answers are queued for three calls of Execute, which take them in order: the file, the
// cancel, then an empty queue that counts as a cancel as well.
TEST(DialogAnswers, FileDialogsTakeQueuedAnswersAndCancelWhenNoneIsLeft)
{
    DialogAnswers answers;
    TOpenDialog open(nullptr);
    open.DefaultExt = "adj";
    open.Filter = "Text (*.txt)|*.txt";
    open.InitialDir = "/data/";
    answers.AnswerFile("/data/a.txt");
    answers.AnswerCancel();
    EXPECT_TRUE(open.Execute());
    EXPECT_EQ(open.FileName, "/data/a.txt");
    EXPECT_FALSE(open.Execute());
    EXPECT_FALSE(open.Execute());
    // Cancelled dialogs are recorded too, so three calls leave three entries, each with the
    // settings the dialog had when it was run.
    ASSERT_EQ(answers.FileDialogs.size(), 3u);
    EXPECT_FALSE(answers.FileDialogs[0].Save);
    EXPECT_EQ(answers.FileDialogs[0].InitialDir, "/data/");
    EXPECT_EQ(answers.FileDialogs[0].Filter, "Text (*.txt)|*.txt");
    // A plain message is shown as given, without the full stop an error box adds, and it is
    // recorded apart from the file dialogs, so it is entry 0 of Messages.
    ShowMessage("hello");
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"hello"});
    EXPECT_EQ(answers.Messages[0].Kind, MessageKind::Message);
}

TEST(Paths, ExtractFilePathKeepsTheTrailingSeparator)
{
    struct Case {
        const char* Path;
        const char* Folder;
    };
    // The folder runs up to and including the last separator, so folder and file name can be
    // joined without adding one. A bare file name has no folder and gives an empty text.
    const Case cases[] = {
        {"/opt/corvane/corvane", "/opt/corvane/"},
        {"/corvane", "/"},
        {"corvane", ""},
#ifdef _WIN32
        // Windows also ends a folder with "\" and a drive with ":".
        {"C:\\tools\\corvane.exe", "C:\\tools\\"},
        {"C:corvane.exe", "C:"},
        {"\\\\server\\share\\x.adj", "\\\\server\\share\\"},
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(ExtractFilePath(c.Path), c.Folder) << c.Path;
    // The probe finds the folder by its own route, so this compares two independent answers rather
    // than one function with itself.
    EXPECT_EQ(ExtractFilePath(Application->ExeName()), probe::ProgramFolder());
}

TEST(Paths, TheProgramTitleIsTheFileNameWithoutFolderAndExtension)
{
    // The dot in the folder "corvane.d" must not be taken for the start of an extension, so the
    // folder has to go first.
    EXPECT_EQ(ProgramTitle("/opt/corvane.d/corvane"), "corvane");
    EXPECT_EQ(ProgramTitle("corvane.exe"), "corvane");
    // Only the part from the last dot goes: "corvane-0.8.exe" loses ".exe" and keeps the dot
    // inside "0.8".
    EXPECT_EQ(ProgramTitle("/opt/corvane-0.8.exe"), "corvane-0.8");
}

// Builds a shown and focused grid for each test. Column 0 and row 0 are fixed; the sizes are
// chosen so that positions can be worked out by hand in the tests.
class GridTest : public testing::Test {
protected:
    // Three columns by six rows leave columns 1 to 2 and rows 1 to 5 as ordinary cells.
    void SetUp() override { Build(6); }

    // Returns void because the fatal check at its end needs that. When it fails during SetUp,
    // GoogleTest skips the test body, so no test runs on a window that did not appear.
    void Build(int rows)
    {
        form = std::make_unique<TForm>(nullptr);
        form->SetClientSize(300, 200);
        grid = new TStringGrid(form.get());
        grid->SetParent(form.get());
        grid->SetBounds(0, 0, 300, 200);
        grid->SetColCount(3);
        grid->SetRowCount(rows);
        grid->SetFixedCols(1);
        grid->SetFixedRows(1);
        // With the one-pixel grid line below it, a row takes 17 pixels. The tests' sums of 17 rest
        // on this height and on the line options set next.
        grid->SetDefaultRowHeight(16);
        grid->SetOptions(goVertLine | goHorzLine | goEditing | goRangeSelect);
        // The window is shown before the grid is given the focus, as keyboard focus takes effect
        // in an active window.
        ASSERT_TRUE(probe::ShowAndWait(*form));
        probe::Focus(*grid);
    }

    // The centre of cell (col, row).
    std::pair<int, int> Centre(int col, int row) const
    {
        // The result is in the grid's client coordinates, which is what the probe's clicks take.
        // In an unscrolled grid row 1 spans 17 to 33, so its centre is at 25. The cell has to be
        // in view for a click there to reach it.
        const TRect rect = grid->CellRect(col, row);
        return {(rect.Left + rect.Right) / 2, (rect.Top + rect.Bottom) / 2};
    }
    // With shift held the click extends the selection from the earlier cell instead of starting a
    // new one, provided the grid has goRangeSelect.
    void ClickCell(int col, int row, bool shift = false)
    {
        const auto [x, y] = Centre(col, row);
        probe::Click(*grid, x, y, shift);
    }

    std::unique_ptr<TForm> form;
    // Created with the form as its owner and not deleted here; it is valid as long as the form is.
    TStringGrid* grid = nullptr;
};

TEST_F(GridTest, OnlyCellsOutsideTheFixedColumnsAndRowsAreEditable)
{
    // One cell in the fixed column, one in the fixed row and the corner that is in both. A refused
    // edit is silent: no exception, and Editing stays false.
    for (const auto& [col, row] : {std::pair{0, 3}, std::pair{1, 0}, std::pair{0, 0}}) {
        grid->EditCell(col, row);
        EXPECT_FALSE(grid->Editing()) << col << "," << row;
    }
    grid->EditCell(1, 3);
    EXPECT_TRUE(grid->Editing());
    EXPECT_EQ(grid->EditCol(), 1);
    EXPECT_EQ(grid->EditRow(), 3);
    // Being fixed bars editing by the user, not writing by the program, so headers can be set in
    // the same way as other cells.
    grid->SetCell(1, 0, "header");
    grid->SetCell(0, 2, "fixed");
    EXPECT_EQ(grid->Cell(1, 0), "header");
    EXPECT_EQ(grid->Cell(0, 2), "fixed");
    EXPECT_EQ(grid->Cell(2, 5), "");
    // Indexes run from 0 to 2 and from 0 to 5, so 3 and 6 are the first values past the end. A
    // cell in range that was not written reads as empty.
    EXPECT_THROW(grid->Cell(3, 0), std::out_of_range);
    EXPECT_THROW(grid->Cell(0, 6), std::out_of_range);
}

TEST_F(GridTest, TypingReachesTheCellAtEveryKeyAndWritingACellReachesItsEditor)
{
    grid->SetCell(1, 2, "old");
    grid->EditCell(1, 2);
    ASSERT_TRUE(grid->Editing());
    EXPECT_EQ(probe::EditorText(*grid), "old");
    // The editor opens with its text selected: typing replaces it.
    probe::Type(*grid, "a");
    // The cell has the text while the editor is still open; nothing has to be confirmed first.
    EXPECT_EQ(grid->Cell(1, 2), "a");
    probe::Type(*grid, "b");
    EXPECT_EQ(grid->Cell(1, 2), "ab");
    // Writing to the cell under edit must also refresh the open editor. Otherwise the next key
    // would put the editor's stale text back into the cell.
    grid->SetCell(1, 2, "written");
    EXPECT_EQ(probe::EditorText(*grid), "written");
    // The write leaves the caret at the end with nothing selected, so "z" is appended; a selected
    // text would have been replaced by it.
    probe::Type(*grid, "z");
    EXPECT_EQ(grid->Cell(1, 2), "writtenz");
    // Japanese text goes through the toolkit and back.
    probe::Type(*grid, "テ");
    EXPECT_EQ(grid->Cell(1, 2), "writtenzテ");
}

TEST_F(GridTest, ACharacterKeyStartsAnEditThatReplacesTheTextAndEnterEndsIt)
{
    grid->SetCell(2, 3, "123");
    // A single click makes the cell current without the editor taking over its text, so the key
    // that follows is the one that starts the edit.
    ClickCell(2, 3);
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_EQ(grid->Row(), 3);
    probe::Type(*grid, "7");
    ASSERT_TRUE(grid->Editing());
    EXPECT_EQ(grid->Cell(2, 3), "7");
    // Enter closes the editor; the text stays.
    probe::Press(*grid, probe::Key::Enter);
    EXPECT_FALSE(grid->Editing());
    EXPECT_EQ(grid->Cell(2, 3), "7");
    // A double click opens it again on the text.
    const auto [x, y] = Centre(2, 3);
    probe::DoubleClick(*grid, x, y);
    ASSERT_TRUE(grid->Editing());
    EXPECT_EQ(probe::EditorText(*grid), "7");
    // Moving to another row closes it and moves.
    probe::Press(*grid, probe::Key::Down);
    EXPECT_FALSE(grid->Editing());
    EXPECT_EQ(grid->Row(), 4);
    // F2 opens it on the current cell.
    probe::Press(*grid, probe::Key::F2);
    EXPECT_TRUE(grid->Editing());
    EXPECT_EQ(grid->EditRow(), 4);
}

TEST_F(GridTest, EscapeGivesTheCellBackTheTextItHadWhenTheEditBegan)
{
    grid->SetCell(2, 2, "before");
    grid->EditCell(2, 2);
    probe::Type(*grid, "after");
    EXPECT_EQ(grid->Cell(2, 2), "after");
    // Each key had already changed the cell, so Escape cannot merely drop the editor: the text
    // from the start of the edit has to be kept and written back.
    probe::Press(*grid, probe::Key::Escape);
    EXPECT_FALSE(grid->Editing());
    EXPECT_EQ(grid->Cell(2, 2), "before");
    // The focus has to return to the grid when the editor closes, or the following keys would go
    // nowhere.
    EXPECT_TRUE(probe::HasFocus(*grid));
    // An edit started by a character key goes back as well.
    ClickCell(2, 4);
    grid->SetCell(2, 4, "kept");
    // The key itself replaces the text, so what Escape restores must be taken before that
    // replacement: "kept", not "9" or an empty text.
    probe::Type(*grid, "9");
    EXPECT_EQ(grid->Cell(2, 4), "9");
    probe::Press(*grid, probe::Key::Escape);
    EXPECT_EQ(grid->Cell(2, 4), "kept");
}

TEST_F(GridTest, TheEditorLosingTheFocusKeepsTheTypedText)
{
    auto* button = new TButton(form.get());
    button->SetParent(form.get());
    button->SetBounds(0, 170, 80, 25);
    // The grid now ends at 160 and the button starts at 170, so the two do not overlap.
    grid->SetBounds(0, 0, 300, 160);
    probe::Settle();
    grid->EditCell(2, 3);
    probe::Type(*grid, "typed");
    probe::Focus(*button);
    EXPECT_FALSE(grid->Editing());
    EXPECT_EQ(grid->Cell(2, 3), "typed");
    // The probe gives an empty text when there is no editor. As the cell holds "typed", an editor
    // left open on it would show that instead.
    EXPECT_EQ(probe::EditorText(*grid), "");
}

TEST_F(GridTest, TheDrawCellEventFollowsTheDefaultDrawingOfEveryPaintedCell)
{
    // Collects column, row and state of each call, to be checked after the paint.
    std::vector<std::tuple<int, int, TGridDrawState>> drawn;
    grid->OnDrawCell = [&](TObject* sender, int col, int row, const TRect& rect, TGridDrawState state) {
        EXPECT_EQ(sender, grid);
        drawn.emplace_back(col, row, state);
        if (col == 2 && row == 3) {
            grid->Canvas()->Brush.Color = RGBColor(255, 0, 0);
            grid->Canvas()->FillRect(rect);
        }
    };
    grid->SetCell(2, 3, "text");
    // Paints before it returns, so the list is filled and the rectangles below match what was
    // drawn.
    probe::Repaint(*grid);
    // The first pixel lies at the left edge at half height, in the band where the text is drawn,
    // the second near the top right corner. Both being red shows that the handler ran after the
    // default drawing and could cover the whole cell.
    const TRect red = grid->CellRect(2, 3);
    // Painted over the grid's own drawing: the whole cell is red.
    EXPECT_EQ(probe::PixelAt(*grid, red.Left + 1, red.Top + red.Height() / 2), RGBColor(255, 0, 0));
    EXPECT_EQ(probe::PixelAt(*grid, red.Right - 2, red.Top + 2), RGBColor(255, 0, 0));
    // The grid's own drawing elsewhere: window colour, button face for fixed cells.
    const TRect plain = grid->CellRect(2, 4);
    EXPECT_EQ(probe::PixelAt(*grid, plain.Right - 3, plain.Top + plain.Height() / 2),
              probe::SystemColor(*grid, clWindow));
    const TRect fixed = grid->CellRect(0, 4);
    EXPECT_EQ(probe::PixelAt(*grid, fixed.Right - 4, fixed.Top + fixed.Height() / 2),
              probe::SystemColor(*grid, clBtnFace));
    const auto has = [&](int col, int row) {
        return std::any_of(drawn.begin(), drawn.end(),
                           [&](const auto& cell) { return std::get<0>(cell) == col && std::get<1>(cell) == row; });
    };
    // All 18 cells are in view, so each of them must have been reported, the fixed ones included.
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 3; ++col) EXPECT_TRUE(has(col, row)) << col << "," << row;
    // The fixed flag has to match the position both ways: set in column 0 or row 0, clear
    // elsewhere. It is tested as a bit since the state can carry other flags.
    for (const auto& [c, r, s] : drawn) EXPECT_EQ((s & gdFixed) != 0, c < 1 || r < 1) << c << "," << r;
}

TEST_F(GridTest, WritingACellRepaintsThatCellOnly)
{
    std::vector<std::pair<int, int>> drawn;
    grid->OnDrawCell = [&](TObject*, int col, int row, const TRect&, TGridDrawState) { drawn.emplace_back(col, row); };
    probe::Repaint(*grid);
    // Paints still pending are let through now; one arriving after the list is cleared would be
    // counted against the write.
    probe::Settle();
    // At least 3 x 6 = 18 calls, more if the grid was painted more than once.
    ASSERT_GE(drawn.size(), 18u);
    // The second round writes the text the cell already has, and it is repainted all the same.
    for (const char* text : {"new", "new"}) {
        drawn.clear();
        grid->SetCell(2, 3, text);
        probe::Settle();
        EXPECT_EQ(drawn, (std::vector<std::pair<int, int>>{{2, 3}})) << text;
    }
}

// Row heights and column widths: at least a pixel high, at least 0 wide.
TEST_F(GridTest, RowHeightsAndColumnWidthsAreClampedOneWay)
{
    struct Case {
        int Asked, Height, Width;
    };
    // Asking for 0 gives a row 1 pixel high but a column 0 wide, which hides the column. Negative
    // sizes end at the same limits. The cell rectangle follows the stored size and leaves out the
    // grid line.
    for (const Case& c : {Case{16, 16, 16}, Case{1, 1, 1}, Case{0, 1, 0}, Case{-5, 1, 0}}) {
        grid->SetDefaultRowHeight(c.Asked);
        grid->SetColWidth(2, c.Asked);
        EXPECT_EQ(grid->DefaultRowHeight(), c.Height) << c.Asked;
        EXPECT_EQ(grid->ColWidth(2), c.Width) << c.Asked;
        EXPECT_EQ(grid->CellRect(2, 1).Height(), c.Height) << c.Asked;
        EXPECT_EQ(grid->CellRect(2, 1).Width(), c.Width) << c.Asked;
    }
}

// The same grid with 100 rows, far more than fit, for the tests that scroll vertically. Rows 1 to
// 99 scroll under the fixed row.
class LongGridTest : public GridTest {
protected:
    // Replaces the base set-up rather than adding to it, so the form is built once.
    void SetUp() override { Build(100); }
    // The number of whole rows below the fixed one. A client height of 200 gives (200 - 17) / 17 =
    // 10, so the greatest top row is 100 - 10 = 90, showing rows 90 to 99. It reads the current
    // client area and so follows a resize.
    int Page() const { return (probe::ClientRect(*grid).Height() - 17) / 17; }
};

TEST_F(LongGridTest, KeysMoveTheCurrentCellAndScrollItIntoView)
{
    EXPECT_EQ(grid->Row(), 1);
    probe::Press(*grid, probe::Key::Down);
    EXPECT_EQ(grid->Row(), 2);
    probe::Press(*grid, probe::Key::Up);
    // The second Up finds row 1 current and stays there, as the fixed row cannot become current.
    probe::Press(*grid, probe::Key::Up);
    EXPECT_EQ(grid->Row(), 1);
    probe::Press(*grid, probe::Key::PageDown);
    // Moves by one page of whole rows: from 1 to 11 when ten fit.
    EXPECT_EQ(grid->Row(), 1 + Page());
    EXPECT_GT(grid->TopRow(), 1);
    probe::Press(*grid, probe::Key::PageUp);
    EXPECT_EQ(grid->Row(), 1);
    EXPECT_EQ(grid->TopRow(), 1);
    probe::Press(*grid, probe::Key::End);
    EXPECT_EQ(grid->Row(), 99);
    EXPECT_EQ(grid->TopRow(), 100 - Page());
    probe::Press(*grid, probe::Key::Home);
    EXPECT_EQ(grid->Row(), 1);
    EXPECT_EQ(grid->TopRow(), 1);
    // Tab: the next cell, then the first cell of the next row; Shift+Tab back.
    probe::Press(*grid, probe::Key::Tab);
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_EQ(grid->Row(), 1);
    probe::Press(*grid, probe::Key::Tab);
    EXPECT_EQ(grid->Col(), 1);
    EXPECT_EQ(grid->Row(), 2);
    probe::Press(*grid, probe::Key::Tab, true);
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_EQ(grid->Row(), 1);
    // Unlike Tab, an arrow key stops at the last column instead of going on to the next row. The
    // two Lefts below likewise stop at column 1, beside the fixed one.
    probe::Press(*grid, probe::Key::Right);
    EXPECT_EQ(grid->Col(), 2);
    probe::Press(*grid, probe::Key::Left);
    probe::Press(*grid, probe::Key::Left);
    EXPECT_EQ(grid->Col(), 1);
    // Shift extends the selection from where it started.
    probe::Press(*grid, probe::Key::Down, true);
    probe::Press(*grid, probe::Key::Right, true);
    EXPECT_TRUE(grid->IsSelected(1, 1));
    EXPECT_TRUE(grid->IsSelected(2, 2));
    EXPECT_FALSE(grid->IsSelected(1, 3));
}

TEST_F(LongGridTest, TheWheelScrollsThreeRowsANotchWithinTheRows)
{
    // A negative notch scrolls down: 1 + 3 = 4, then 4 + 6 = 10, and one notch up gives 10 - 3 =
    // 7.
    probe::Wheel(*grid, -1);
    EXPECT_EQ(grid->TopRow(), 4);
    probe::Wheel(*grid, -2);
    EXPECT_EQ(grid->TopRow(), 10);
    probe::Wheel(*grid, 1);
    EXPECT_EQ(grid->TopRow(), 7);
    // Thirty rows up from 7 would be -23; the top row stops at 1, the first below the fixed row.
    // The other way it stops where the last row is in view.
    probe::Wheel(*grid, 10);
    EXPECT_EQ(grid->TopRow(), 1);
    probe::Wheel(*grid, -100);
    EXPECT_EQ(grid->TopRow(), 100 - Page());
    // The current cell stays where it was.
    EXPECT_EQ(grid->Row(), 1);
}

TEST_F(LongGridTest, DraggingTheScrollBoxMovesTheRowsAndTheRowsComeInWithTheirTexts)
{
    std::vector<int> rows;
    grid->OnDrawCell = [&](TObject*, int col, int row, const TRect&, TGridDrawState) {
        // One column is enough to note which rows were painted.
        if (col == 2) rows.push_back(row);
    };
    grid->SetCell(2, 50, "fifty");
    // The scroll box counts from 0 while the scrollable rows count from 1, so position 45 puts row
    // 46 at the top.
    probe::DragVerticalThumb(*grid, 45);
    EXPECT_EQ(grid->TopRow(), 46);
    probe::Settle();
    EXPECT_NE(std::find(rows.begin(), rows.end(), 50), rows.end());
    const TRect fifty = grid->CellRect(2, 50);
    // 17 pixels for the fixed row, then the four rows 46 to 49 at 17 each: row 50 starts at 85.
    EXPECT_EQ(fifty.Top, 17 + 4 * 17);
    probe::DragVerticalThumb(*grid, 0);
    EXPECT_EQ(grid->TopRow(), 1);
    // The last row, fully in view and nothing beyond it.
    probe::DragVerticalThumb(*grid, 1000);
    EXPECT_EQ(grid->TopRow(), 100 - Page());
    EXPECT_LE(grid->CellRect(2, 99).Bottom, probe::ClientRect(*grid).Bottom);
    EXPECT_EQ(probe::VerticalThumb(*grid), grid->TopRow() - 1);
    // Keys and the wheel move the box with the rows.
    probe::Press(*grid, probe::Key::Home);
    EXPECT_EQ(grid->TopRow(), 1);
    EXPECT_EQ(probe::VerticalThumb(*grid), 0);
    // Two notches are six rows, so the top row is 7 and the box stands at 6.
    probe::Wheel(*grid, -2);
    EXPECT_EQ(probe::VerticalThumb(*grid), 6);
}

TEST_F(GridTest, TheScrollableColumnsScrollSidewaysUnderTheFixedOnes)
{
    grid->SetColWidth(0, 40);
    grid->SetColWidth(1, 200);
    grid->SetColWidth(2, 200);
    probe::Settle();
    // Column 0 is 40 wide plus its grid line.
    const int fixedWidth = 41;
    const int available = probe::ClientRect(*grid).Width() - fixedWidth;
    // The two scrolling columns take 2 x (200 + 1) = 402 pixels. With a client width of 300 there
    // are 259 for them, so the offset can reach 143.
    const int maxOffset = 402 - available;
    ASSERT_GT(maxOffset, 0);
    probe::DragHorizontalThumb(*grid, 50);
    EXPECT_EQ(grid->HorizontalOffset(), 50);
    // The column starts at 41 - 50 = -9, partly hidden under the fixed one.
    EXPECT_EQ(grid->CellRect(1, 1).Left, fixedWidth - 50);
    // The fixed column stays.
    EXPECT_EQ(grid->CellRect(0, 1).Left, 0);
    probe::DragHorizontalThumb(*grid, 10000);
    EXPECT_EQ(grid->HorizontalOffset(), maxOffset);
    // Moving to a cell brings it into view.
    probe::Press(*grid, probe::Key::Left);
    EXPECT_EQ(grid->Col(), 1);
    EXPECT_EQ(grid->HorizontalOffset(), 0);
    probe::Press(*grid, probe::Key::Right);
    // Scrolls just far enough for the column and its grid line to end at the client's right edge.
    EXPECT_EQ(grid->CellRect(2, 1).Right + 1, probe::ClientRect(*grid).Width());
    // A click on the part of a column under the fixed one is no hit on it.
    probe::Click(*grid, 5, grid->CellRect(0, 2).Top + 5);
    EXPECT_EQ(grid->Row(), 1);
}

TEST_F(LongGridTest, ResizingKeepsTheRowsInRangeAndTheEditorOnItsCell)
{
    probe::Press(*grid, probe::Key::End);
    const int bottomTop = grid->TopRow();
    // Smaller: the rows stay where they were.
    grid->SetBounds(0, 0, 300, 100);
    probe::Settle();
    EXPECT_EQ(grid->TopRow(), bottomTop);
    // Larger: the last row comes down to the bottom, with no space below it.
    grid->SetBounds(0, 0, 300, 300);
    probe::Settle();
    EXPECT_LT(grid->TopRow(), bottomTop);
    // Page is worked out anew from the larger client: 300 pixels hold 16 rows, so the top row is
    // 84 instead of 90.
    EXPECT_EQ(grid->TopRow(), 100 - Page());
    EXPECT_EQ(grid->Row(), 99);
    // An open editor stays on its cell.
    grid->EditCell(2, 98);
    probe::Type(*grid, "x");
    // Now 7 whole rows fit; counted from row 84 they would end at 90, short of the edited row 98.
    // The edit has to go on regardless.
    grid->SetBounds(0, 0, 300, 150);
    probe::Settle();
    EXPECT_TRUE(grid->Editing());
    EXPECT_EQ(grid->EditRow(), 98);
    // "xy" shows that it is still the same edit: an editor opened afresh would have its text
    // selected, and "y" would replace it.
    probe::Type(*grid, "y");
    EXPECT_EQ(grid->Cell(2, 98), "xy");
}

TEST_F(LongGridTest, ShiftClickSelectsARange)
{
    ClickCell(1, 2);
    ClickCell(2, 4, true);
    // The loops also take in column 0 and rows 1 and 5, so a selection that reaches too far fails
    // as well.
    for (int row = 1; row <= 5; ++row)
        for (int col = 0; col <= 2; ++col)
            EXPECT_EQ(grid->IsSelected(col, row), col >= 1 && row >= 2 && row <= 4) << col << "," << row;
    // Without range selection a click selects one cell.
    grid->SetOptions(goVertLine | goHorzLine | goEditing);
    ClickCell(2, 5, true);
    EXPECT_TRUE(grid->IsSelected(2, 5));
    EXPECT_FALSE(grid->IsSelected(1, 4));
}

TEST(RadioGroup, SelectingAnItemRaisesOneClick)
{
    TForm form(nullptr);
    auto* group = new TRadioGroup(&form);
    group->SetParent(&form);
    group->SetBounds(0, 0, 185, 33);
    group->SetColumns(2);
    group->SetItems({"English", "Japanese"});
    int clicks = 0;
    group->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, group);
        ++clicks;
    };
    // -1 stands for no selection, the state of a new group.
    EXPECT_EQ(group->ItemIndex(), -1);
    probe::ClickItem(*group, 1);
    EXPECT_EQ(group->ItemIndex(), 1);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(probe::IsChecked(*group, 1));
    EXPECT_FALSE(probe::IsChecked(*group, 0));
    // Clicking the selected item again changes nothing.
    probe::ClickItem(*group, 1);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(probe::IsChecked(*group, 1));
    // Setting the index from code raises the event like a user's click, but just when the index
    // changes: two calls add one, from 1 to 2.
    group->SetItemIndex(0);
    group->SetItemIndex(0);
    EXPECT_EQ(clicks, 2);
    EXPECT_TRUE(probe::IsChecked(*group, 0));
    EXPECT_FALSE(probe::IsChecked(*group, 1));
    // Clearing the selection is a change without a click, so the count stays 2. Both buttons have
    // to end up unchecked.
    group->SetItemIndex(-1);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(group->ItemIndex(), -1);
    EXPECT_FALSE(probe::IsChecked(*group, 0));
    EXPECT_FALSE(probe::IsChecked(*group, 1));
    // Two columns side by side under the caption.
    const TRect first = probe::ItemBounds(*group, 0);
    const TRect second = probe::ItemBounds(*group, 1);
    EXPECT_EQ(first.Top, second.Top);
    EXPECT_LT(first.Left, second.Left);
    // The group is a group box.
    EXPECT_NE(dynamic_cast<TGroupBox*>(group), nullptr);
}

TEST(Button, AClickRunsTheHandlerInsideTheBoundary)
{
    TForm form(nullptr);
    auto* box = new TGroupBox(&form);
    // Owner and parent differ for the button: the form owns it, the box shows it. The last checks
    // look at the parent.
    box->SetParent(&form);
    box->SetBounds(0, 0, 200, 60);
    auto* button = new TButton(&form);
    button->SetParent(box);
    button->SetBounds(10, 20, 100, 25);
    button->SetCaption("READ ($9)");
    int clicks = 0;
    button->OnClick = [&](TObject*) {
        ++clicks;
        // The throw must be caught before it reaches the toolkit, since Qt does not support
        // exceptions passing through its event handling.
        throw Exception("Stopped");
    };
    DialogAnswers answers;
    probe::ClickButton(*button);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Stopped."});
    EXPECT_TRUE(probe::ShownInside(*button, *box));
    EXPECT_EQ(probe::ShownCaption(*button), "READ ($9)");
}

TEST(Screen, TheBusyCursorStandsOverTheProgramsWindowsUntilReset)
{
    TForm form(nullptr);
    auto* button = new TButton(&form);
    button->SetParent(&form);
    button->SetBounds(0, 0, 100, 25);
    form.Show();
    // Screen is shared by all tests of the program, so the cursor has to be set back before the
    // test ends.
    Screen->SetCursor(crHourGlass);
    EXPECT_TRUE(probe::ShowsBusyCursor(form));
    EXPECT_TRUE(probe::ShowsBusyCursor(*button));
    Screen->SetCursor(crDefault);
    EXPECT_FALSE(probe::ShowsBusyCursor(form));
}

TEST(Form, ClientSizeCaptionAndMenuAreTheFormsOwn)
{
    TForm form(nullptr);
    auto* menu = new TMainMenu(&form);
    auto* file = new TMenuItem(&form);
    file->Caption = "File";
    auto* quit = new TMenuItem(&form);
    quit->Caption = "Quit";
    auto* help = new TMenuItem(&form);
    help->Caption = "Help";
    menu->Items()->Add(file);
    menu->Items()->Add(help);
    // Quit goes under File, so it must not turn up among the menu bar's titles below.
    file->Add(quit);
    form.SetCaption("Corvane Rev.0.8");
    form.SetMenu(menu);
    // The menu is already set, so this also checks that the menu bar's height is not taken out of
    // the client area.
    form.SetClientSize(424, 454);
    ASSERT_TRUE(probe::ShowAndWait(form));
    const TRect client = probe::ClientRect(form);
    EXPECT_EQ(client.Width(), 424);
    EXPECT_EQ(client.Height(), 454);
    EXPECT_EQ(probe::ShownCaption(form), "Corvane Rev.0.8");
    EXPECT_EQ(probe::MenuTitles(form), (std::vector<std::string>{"File", "Help"}));
}

// Its constructor succeeds; the exception comes when the creation event is raised.
class FailingForm : public TForm {
public:
    explicit FailingForm(TComponent* Owner) : TForm(Owner)
    {
        OnCreate = [](TObject*) { throw Exception("Cannot create the window"); };
    }
};

TEST(Application, AFailureInFormCreationReachesTheProgramWhichShowsIt)
{
    // As the program's entry does it; in a child process, since the form
    // becomes the application's main form.
    EXPECT_EXIT(
        {
            DialogAnswers answers;
            FailingForm* form = nullptr;
            try {
                Application->CreateForm(form);
                // Reached when CreateForm returns without throwing. Code 2 tells that apart from
                // 1, a wrong or missing message, and 0, the expected one.
                std::_Exit(2);
            } catch (...) {
                // Takes no argument and works on the exception in flight, so it has to be called
                // inside the catch block.
                Application->HandleException();
            }
            std::_Exit(answers.Texts() == std::vector<std::string>{"Cannot create the window."} ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
