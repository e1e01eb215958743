// The string grid on Win32: editing only outside the fixed cells, typed
// text in the cell at every key, owner drawing after the grid's own, only
// changed cells repainted, keyboard, mouse and scroll bars.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "Win32TestSupport.h"

using namespace vcl;
using win32test::PixelOf;
using win32test::Settle;

namespace {

// Drives a real string grid window with native key, character, mouse and scroll messages, then
// checks both the control's own state and what Windows reports or paints. The fixture shows a form
// holding one grid and runs the waiting messages, so the first paint is over before a test body
// starts. Input is sent rather than posted, so its effect can be checked on the next line, while
// repaints are forced with UpdateWindow. A second fixture builds the same grid with enough rows to
// scroll.
class GridTest : public testing::Test {
protected:
    void SetUp() override { Build(6); }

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
        grid->SetDefaultRowHeight(16);
        grid->SetOptions(goVertLine | goHorzLine | goEditing | goRangeSelect);
        form->Show();
        Settle();
    }

    void Key(HWND window, WPARAM key) { SendMessageW(window, WM_KEYDOWN, key, 0); }
    void Type(const wchar_t* text)
    {
        for (const wchar_t* c = text; *c; ++c) {
            // Chosen again for each character, because the first one sent to the grid can open an
            // editor that must receive the rest.
            HWND target = grid->EditorHandle() ? grid->EditorHandle() : grid->Handle();
            SendMessageW(target, WM_CHAR, *c, 0);
        }
    }
    // Packs the middle of a cell as mouse messages carry it, x in the low word and y in the high
    // word.
    LPARAM Centre(int col, int row) const
    {
        const TRect rect = grid->CellRect(col, row);
        return MAKELPARAM((rect.Left + rect.Right) / 2, (rect.Top + rect.Bottom) / 2);
    }

    std::unique_ptr<TForm> form;
    // Not deleted here: the form is given to the grid as its owner, and the pointer is good only
    // as long as that form.
    TStringGrid* grid = nullptr;
};

TEST_F(GridTest, OnlyCellsOutsideTheFixedColumnsAndRowsAreEditable)
{
    for (const auto& [col, row] : {std::pair{0, 3}, std::pair{1, 0}, std::pair{0, 0}}) {
        grid->EditCell(col, row);
        EXPECT_EQ(grid->EditorHandle(), nullptr) << col << "," << row;
    }
    grid->EditCell(1, 3);
    EXPECT_NE(grid->EditorHandle(), nullptr);
    // The fixed area is closed to editing only; the program can still write there. A cell never
    // written reads as an empty string.
    grid->SetCell(0, 2, "fixed");
    EXPECT_EQ(grid->Cell(0, 2), "fixed");
    EXPECT_EQ(grid->Cell(2, 5), "");
}

TEST_F(GridTest, TypingReachesTheCellAtEveryKeyAndWritingACellReachesItsEditor)
{
    grid->SetCell(1, 2, "old");
    grid->EditCell(1, 2);
    HWND editor = grid->EditorHandle();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(win32test::TextOf(editor), "old");
    // The editor opens with its text selected: typing replaces it.
    Type(L"a");
    EXPECT_EQ(grid->Cell(1, 2), "a");
    Type(L"b");
    EXPECT_EQ(grid->Cell(1, 2), "ab");
    // Text written by the program must reach the open editor too. Each key copies the editor's
    // text to the cell, so an editor still holding "ab" would turn the cell into "abz" at the next
    // key.
    grid->SetCell(1, 2, "written");
    EXPECT_EQ(win32test::TextOf(editor), "written");
    Type(L"z");
    EXPECT_EQ(grid->Cell(1, 2), "writtenz");
    // Japanese text goes through as UTF-16 and back.
    Type(L"\u30c6");
    EXPECT_EQ(grid->Cell(1, 2), "writtenzテ");
}

TEST_F(GridTest, ACharacterKeyOnTheGridStartsAnEditThatReplacesTheText)
{
    grid->SetCell(2, 3, "123");
    SendMessageW(grid->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, Centre(2, 3));
    SendMessageW(grid->Handle(), WM_LBUTTONUP, 0, Centre(2, 3));
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_EQ(grid->Row(), 3);
    Type(L"7");
    ASSERT_NE(grid->EditorHandle(), nullptr);
    // The old 123 is gone: had the edit kept it, the cell would read 1237.
    EXPECT_EQ(grid->Cell(2, 3), "7");
    // Enter closes the editor; the text stays.
    Key(grid->EditorHandle(), VK_RETURN);
    EXPECT_EQ(grid->EditorHandle(), nullptr);
    EXPECT_EQ(grid->Cell(2, 3), "7");
    // A double click opens it again on the text.
    SendMessageW(grid->Handle(), WM_LBUTTONDBLCLK, MK_LBUTTON, Centre(2, 3));
    ASSERT_NE(grid->EditorHandle(), nullptr);
    EXPECT_EQ(win32test::TextOf(grid->EditorHandle()), "7");
    // Moving to another row closes it and moves.
    Key(grid->EditorHandle(), VK_DOWN);
    EXPECT_EQ(grid->EditorHandle(), nullptr);
    EXPECT_EQ(grid->Row(), 4);
}

TEST_F(GridTest, TheDrawCellEventFollowsTheDefaultDrawingOfEveryPaintedCell)
{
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
    InvalidateRect(grid->Handle(), nullptr, FALSE);
    UpdateWindow(grid->Handle());
    const TRect red = grid->CellRect(2, 3);
    // Painted over the grid's own drawing: the whole cell is red.
    EXPECT_EQ(PixelOf(grid->Handle(), red.Left + 1, red.Top + red.Height() / 2), RGB(255, 0, 0));
    EXPECT_EQ(PixelOf(grid->Handle(), red.Right - 2, red.Top + 2), RGB(255, 0, 0));
    // The grid's own drawing elsewhere: window colour, button face for fixed cells.
    const TRect plain = grid->CellRect(2, 4);
    EXPECT_EQ(PixelOf(grid->Handle(), plain.Right - 3, plain.Top + plain.Height() / 2), GetSysColor(COLOR_WINDOW));
    const TRect fixed = grid->CellRect(0, 4);
    EXPECT_EQ(PixelOf(grid->Handle(), fixed.Right - 4, fixed.Top + fixed.Height() / 2), GetSysColor(COLOR_BTNFACE));
    // A cell may be painted more than once, so this asks for at least one call rather than an
    // exact count.
    const auto has = [&](int col, int row) {
        for (const auto& [c, r, s] : drawn)
            if (c == col && r == row) return true;
        return false;
    };
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 3; ++col) EXPECT_TRUE(has(col, row)) << col << "," << row;
    // A cell is fixed when its column or its row is 0, and the state flag must agree both ways:
    // (0,3) has it, (1,1) does not.
    for (const auto& [c, r, s] : drawn) EXPECT_EQ((s & gdFixed) != 0, c < 1 || r < 1) << c << "," << r;
}

TEST_F(GridTest, WritingACellRepaintsThatCellOnly)
{
    std::vector<std::pair<int, int>> drawn;
    grid->OnDrawCell = [&](TObject*, int col, int row, const TRect&, TGridDrawState) { drawn.emplace_back(col, row); };
    InvalidateRect(grid->Handle(), nullptr, FALSE);
    UpdateWindow(grid->Handle());
    ASSERT_GE(drawn.size(), 18u);
    // The second write leaves the text as it was, yet it must still repaint the cell exactly once,
    // and no neighbour with it.
    for (const char* text : {"new", "new"}) {
        drawn.clear();
        grid->SetCell(2, 3, text);
        UpdateWindow(grid->Handle());
        EXPECT_EQ(drawn, (std::vector<std::pair<int, int>>{{2, 3}})) << text;
    }
}

class LongGridTest : public GridTest {
protected:
    void SetUp() override { Build(100); }
};

TEST_F(LongGridTest, KeysMoveTheCurrentCellAndScrollItIntoView)
{
    // Integer division gives 11, from a row of 16 pixels and its line of 1. The fixed row takes
    // some of that room, so the checks below use ranges instead of exact rows.
    const int page = 200 / 17;  // at most this many rows fit
    EXPECT_EQ(grid->Row(), 1);
    Key(grid->Handle(), VK_DOWN);
    EXPECT_EQ(grid->Row(), 2);
    Key(grid->Handle(), VK_UP);
    Key(grid->Handle(), VK_UP);
    EXPECT_EQ(grid->Row(), 1);
    Key(grid->Handle(), VK_NEXT);
    const int afterPage = grid->Row();
    EXPECT_GT(afterPage, 5);
    EXPECT_LE(afterPage, 1 + page);
    EXPECT_GT(grid->TopRow(), 1);
    Key(grid->Handle(), VK_PRIOR);
    EXPECT_EQ(grid->Row(), 1);
    EXPECT_EQ(grid->TopRow(), 1);
    Key(grid->Handle(), VK_END);
    EXPECT_EQ(grid->Row(), 99);
    EXPECT_LE(grid->TopRow(), 99);
    // With row 99 in view and at most 11 rows showing, the top row has to be 89 or later.
    EXPECT_GT(grid->TopRow(), 99 - page);
    Key(grid->Handle(), VK_HOME);
    EXPECT_EQ(grid->Row(), 1);
    EXPECT_EQ(grid->TopRow(), 1);
    // Tab: the next cell, then the first cell of the next row.
    Key(grid->Handle(), VK_TAB);
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_EQ(grid->Row(), 1);
    Key(grid->Handle(), VK_TAB);
    EXPECT_EQ(grid->Col(), 1);
    EXPECT_EQ(grid->Row(), 2);
    Key(grid->Handle(), VK_RIGHT);
    Key(grid->Handle(), VK_RIGHT);
    EXPECT_EQ(grid->Col(), 2);
    Key(grid->Handle(), VK_LEFT);
    Key(grid->Handle(), VK_LEFT);
    EXPECT_EQ(grid->Col(), 1);
}

TEST_F(LongGridTest, TheScrollBarMovesTheRowsAndFollowsTheKeys)
{
    SendMessageW(grid->Handle(), WM_VSCROLL, SB_LINEDOWN, 0);
    EXPECT_EQ(grid->TopRow(), 2);
    // The bar counts scrolled rows from zero, while TopRow starts at the first row that is not
    // fixed, so top row 2 is position 1.
    EXPECT_EQ(GetScrollPos(grid->Handle(), SB_VERT), 1);
    SendMessageW(grid->Handle(), WM_VSCROLL, SB_BOTTOM, 0);
    const int bottom = grid->TopRow();
    EXPECT_GT(bottom, 80);
    // The last row is fully in view and nothing lies beyond it.
    const TRect last = grid->CellRect(2, 99);
    RECT client{};
    GetClientRect(grid->Handle(), &client);
    EXPECT_LE(last.Bottom, client.bottom);
    SendMessageW(grid->Handle(), WM_VSCROLL, SB_LINEDOWN, 0);
    EXPECT_EQ(grid->TopRow(), bottom);
    SendMessageW(grid->Handle(), WM_VSCROLL, SB_TOP, 0);
    EXPECT_EQ(grid->TopRow(), 1);
    EXPECT_EQ(GetScrollPos(grid->Handle(), SB_VERT), 0);

    // Rows scrolled into view are painted with their own texts.
    std::vector<int> rows;
    // Set only now, so the list holds paints from this point on. Row 50 is out of view while the
    // top row is 1, so finding it shows that scrolling painted it.
    grid->OnDrawCell = [&](TObject*, int col, int row, const TRect&, TGridDrawState) {
        if (col == 2) rows.push_back(row);
    };
    grid->SetCell(2, 50, "fifty");
    grid->ScrollIntoView(2, 50);
    UpdateWindow(grid->Handle());
    EXPECT_NE(std::find(rows.begin(), rows.end(), 50), rows.end());
    EXPECT_GE(50, grid->TopRow());
}

TEST_F(LongGridTest, ShiftClickSelectsARange)
{
    SendMessageW(grid->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, Centre(1, 2));
    SendMessageW(grid->Handle(), WM_LBUTTONUP, 0, Centre(1, 2));
    SendMessageW(grid->Handle(), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, Centre(2, 4));
    SendMessageW(grid->Handle(), WM_LBUTTONUP, 0, Centre(2, 4));
    // The selected block is columns 1 to 2 by rows 2 to 4, six cells. The loops also cover the
    // fixed column and the rows just before and after, where nothing may be selected.
    for (int row = 1; row <= 5; ++row)
        for (int col = 0; col <= 2; ++col)
            EXPECT_EQ(grid->IsSelected(col, row), col >= 1 && row >= 2 && row <= 4) << col << "," << row;
}

}  // namespace
