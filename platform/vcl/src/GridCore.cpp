// The string grid's logic, the same on every back end.
#include "GridCore.h"

#include <algorithm>
#include <cstdlib>

#include "NativeControls.h"

namespace vcl {

namespace {

// System colours the grid paints with beside those of Types.h.
constexpr TColor clWindowFrame = 0x80000006;
constexpr TColor clBtnText = 0x80000012;

// Right and bottom edges are exclusive, so rectangles that merely touch, such as 0 to 10 and 10 to
// 20, do not intersect.
bool Intersects(const TRect& a, const TRect& b)
{
    return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}

}  // namespace

GridCore::GridCore(TStringGrid& grid) : grid_(grid)
{
    // No window is attached yet, so this only sizes the cells and column widths to the default
    // shape.
    Reshape();
}

// An index outside the grid throws std::out_of_range. A negative one does too, as the cast turns
// it into a huge number.
std::string& GridCore::CellAt(int col, int row)
{
    return cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row));
}

const std::string& GridCore::Cell(int col, int row) const
{
    return cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row));
}

int GridCore::ColWidth(int col) const
{
    return colWidths_.at(static_cast<std::size_t>(col));
}

// The bounds are checked here as well, so callers may pass any cell.
bool GridCore::IsEditable(int col, int row) const
{
    return (options_ & goEditing) && !IsFixed(col, row) && col >= 0 && row >= 0 && col < colCount_ && row < rowCount_;
}

// Without a window the client area counts as 0, and VisibleRows then answers 1.
int GridCore::ClientWidth() const
{
    return native_ ? native_->ClientWidth() : 0;
}

int GridCore::ClientHeight() const
{
    return native_ ? native_->ClientHeight() : 0;
}

// Brings everything that depends on the counts back into range. Cells that remain keep their text,
// those cut off lose it, and new columns are 64 wide.
void GridCore::Reshape()
{
    cells_.resize(static_cast<std::size_t>(colCount_));
    for (auto& column : cells_) column.resize(static_cast<std::size_t>(rowCount_));
    colWidths_.resize(static_cast<std::size_t>(colCount_), 64);
    CloseEditor(false);
    // With more fixed columns than columns, the last column is the lower bound: 3 fixed of 2 gives
    // 1. Otherwise clamp would get a lower bound above its upper one, which is undefined.
    const int firstCol = std::min(fixedCols_, colCount_ - 1);
    const int firstRow = std::min(fixedRows_, rowCount_ - 1);
    col_ = std::clamp(col_, firstCol, colCount_ - 1);
    row_ = std::clamp(row_, firstRow, rowCount_ - 1);
    // The anchor joins the current cell, so a change of shape drops any range selection.
    anchorCol_ = col_;
    anchorRow_ = row_;
    ClampScroll();
    if (!native_) return;
    native_->UpdateScrollBars();
    native_->InvalidateAll();
}

// topRow_ is the index of the first row below the fixed ones, so it starts at fixedRows_, while
// scrollX_ is in pixels and starts at 0.
void GridCore::ClampScroll()
{
    topRow_ = std::clamp(topRow_, fixedRows_, std::max(fixedRows_, MaxTopRow()));
    scrollX_ = std::clamp(scrollX_, 0, MaxScrollX());
}

void GridCore::SetColCount(int count)
{
    // At least one column must remain, because colCount_ - 1 is used as a valid index throughout.
    colCount_ = std::max(1, count);
    Reshape();
}

void GridCore::SetRowCount(int count)
{
    rowCount_ = std::max(1, count);
    Reshape();
}

void GridCore::SetFixedCols(int count)
{
    fixedCols_ = std::max(0, count);
    Reshape();
}

void GridCore::SetFixedRows(int count)
{
    fixedRows_ = std::max(0, count);
    Reshape();
}

// A row is at least a pixel high, so that every row can be seen and hit; a
// column may be 0 wide, which hides it.
void GridCore::SetRowHeight(int height)
{
    rowHeight_ = std::max(1, height);
    Resized();
}

void GridCore::SetColWidth(int col, int width)
{
    colWidths_.at(static_cast<std::size_t>(col)) = std::max(0, width);
    Resized();
}

void GridCore::SetOptions(TGridOptions options)
{
    options_ = options;
    if (!(options_ & goEditing)) CloseEditor(false);
    if (!(options_ & goRangeSelect)) {
        // The old range must be invalidated before the anchor moves, since InvalidateSelection
        // works from the anchor.
        InvalidateSelection();
        anchorCol_ = col_;
        anchorRow_ = row_;
    }
    if (native_) native_->InvalidateAll();
}

void GridCore::SetCell(int col, int row, const std::string& text)
{
    std::string& cell = CellAt(col, row);
    cell = text;
    // Text typed by the user arrives through EditorTextChanged, which has already stored it in
    // editorText_. It is therefore equal here and is not written back into the editor.
    if (editing_ && col == editCol_ && row == editRow_ && editorText_ != text && native_) {
        // The editor shows the new text; its own change is not an edit.
        settingEditorText_ = true;
        editorText_ = text;
        native_->SetEditorText(text);
        settingEditorText_ = false;
    }
    // Always repaint, even for the same text: a paint may be waiting on it.
    InvalidateCell(col, row);
}

// Each column adds its line, so even one of width 0 takes a pixel. The second bound covers more
// fixed columns than there are columns.
int GridCore::FixedWidth() const
{
    int width = 0;
    for (int col = 0; col < fixedCols_ && col < colCount_; ++col) width += colWidths_[col] + GridLineWidth;
    return width;
}

int GridCore::FixedHeight() const
{
    return std::min(fixedRows_, rowCount_) * (rowHeight_ + GridLineWidth);
}

int GridCore::ScrollableWidth() const
{
    int width = 0;
    for (int col = fixedCols_; col < colCount_; ++col) width += colWidths_[col] + GridLineWidth;
    return width;
}

// Only columns past the fixed ones move with the scroll. With widths of 64, one fixed column and
// scrollX_ at 10, column 1 starts at 65 - 10 = 55.
int GridCore::ColLeft(int col) const
{
    int left = 0;
    for (int c = 0; c < col; ++c) left += colWidths_[c] + GridLineWidth;
    return col < fixedCols_ ? left : left - scrollX_;
}

// Rows above topRow_ get a place behind or above the fixed rows. With height 24, one fixed row and
// topRow_ 3, row 3 is at 25 and row 2 at 0.
int GridCore::RowTop(int row) const
{
    if (row < fixedRows_) return row * (rowHeight_ + GridLineWidth);
    return FixedHeight() + (row - topRow_) * (rowHeight_ + GridLineWidth);
}

// Counts whole rows only, but never fewer than one, so paging always moves. A client height of 200
// with rows of 24 and one fixed row gives (200 - 25) / 25 = 7.
int GridCore::VisibleRows() const
{
    return std::max(1, (ClientHeight() - FixedHeight()) / (rowHeight_ + GridLineWidth));
}

// The last page is filled: with 20 rows and 7 visible the limit is 13, which shows rows 13 to 19.
int GridCore::MaxTopRow() const
{
    return std::max(fixedRows_, rowCount_ - VisibleRows());
}

int GridCore::MaxScrollX() const
{
    return std::max(0, ScrollableWidth() - (ClientWidth() - FixedWidth()));
}

TRect GridCore::CellRect(int col, int row) const
{
    const int left = ColLeft(col);
    const int top = RowTop(row);
    return TRect{left, top, left + colWidths_.at(static_cast<std::size_t>(col)), top + rowHeight_};
}

// The selection is the rectangle between the anchor and the current cell, whichever comes first.
// Fixed cells are never part of it.
bool GridCore::IsSelected(int col, int row) const
{
    if (IsFixed(col, row)) return false;
    return col >= std::min(col_, anchorCol_) && col <= std::max(col_, anchorCol_) &&
           row >= std::min(row_, anchorRow_) && row <= std::max(row_, anchorRow_);
}

// The line at a cell's right and bottom counts as part of that cell. A coordinate that meets no
// column or row leaves its result at -1.
bool GridCore::HitTest(int x, int y, int& col, int& row) const
{
    col = -1;
    row = -1;
    for (int c = 0; c < colCount_; ++c) {
        const int left = ColLeft(c);
        // A scrolled column wholly under the fixed ones cannot be hit. With one fixed column of 64
        // and scrollX_ at 70, column 1 ends at 60, short of the fixed width of 65.
        if (c >= fixedCols_ && left + colWidths_[c] + GridLineWidth <= FixedWidth()) continue;
        if (x >= left && x < left + colWidths_[c] + GridLineWidth) {
            col = c;
            break;
        }
    }
    // Integer division rounds toward zero, so without this check a y of -5 would hit row 0.
    if (y < 0) return false;
    if (y < FixedHeight()) {
        row = y / (rowHeight_ + GridLineWidth);
    } else {
        // Below the last row, row stays -1 and the test fails.
        const int r = topRow_ + (y - FixedHeight()) / (rowHeight_ + GridLineWidth);
        if (r < rowCount_) row = r;
    }
    return col >= 0 && row >= 0;
}

std::vector<CellPaint> GridCore::CellsIn(const TRect& area, bool focused) const
{
    std::vector<CellPaint> cells;
    const int clientWidth = ClientWidth();
    const int clientHeight = ClientHeight();
    std::vector<int> rows;
    for (int row = 0; row < fixedRows_ && row < rowCount_; ++row) rows.push_back(row);
    // Unlike VisibleRows, this takes in a last row that is only partly in view.
    for (int row = topRow_; row < rowCount_ && RowTop(row) < clientHeight; ++row) rows.push_back(row);
    for (int row : rows) {
        for (int col = 0; col < colCount_; ++col) {
            CellPaint paint;
            paint.Col = col;
            paint.Row = row;
            paint.Cell = CellRect(col, row);
            // Columns are laid out from left to right, so once one starts past the client area no
            // later one can show.
            if (paint.Cell.Left >= clientWidth) break;
            TRect& box = paint.Box;
            box = TRect{paint.Cell.Left, paint.Cell.Top, paint.Cell.Right + GridLineWidth,
                        paint.Cell.Bottom + GridLineWidth};
            // Only the box is clipped. The cell keeps its full rectangle, so the content of a
            // half-hidden column stays in its true position.
            if (col >= fixedCols_) box.Left = std::max(box.Left, FixedWidth());
            if (row >= fixedRows_) box.Top = std::max(box.Top, FixedHeight());
            // The box is empty when a scrolled cell lies wholly beneath the fixed ones.
            if (box.Left >= box.Right || box.Top >= box.Bottom || !Intersects(box, area)) continue;

            paint.Fixed = IsFixed(col, row);
            const bool current = col == col_ && row == row_;
            const bool hasFocus = current && !paint.Fixed && focused;
            if (paint.Fixed) paint.State |= gdFixed;
            if (IsSelected(col, row)) paint.State |= gdSelected;
            if (hasFocus) paint.State |= gdFocused;
            // The current cell of the focused grid keeps the window's colours
            // and shows a focus mark instead.
            const bool highlighted = (paint.State & gdSelected) && !hasFocus;
            paint.Lines = paint.Fixed ? (options_ & (goFixedVertLine | goFixedHorzLine)) != 0
                                      : (options_ & (goVertLine | goHorzLine)) != 0;
            paint.Background = paint.Fixed ? clBtnFace : (highlighted ? clHighlight : clWindow);
            paint.Line = paint.Fixed ? clWindowFrame : clBtnFace;
            paint.Text = paint.Fixed ? clBtnText : (highlighted ? clHighlightText : grid_.Font().Color);
            // While an edit is open the mark is left out, though the cell still keeps its focused
            // state and colours.
            paint.FocusMark = hasFocus && !editing_;
            cells.push_back(paint);
        }
    }
    return cells;
}

std::vector<TRect> GridCore::BeyondCells() const
{
    int right = 0;
    // The maximum is taken over all columns because, when scrolled, the last one can end left of
    // the fixed columns' edge.
    for (int col = 0; col < colCount_; ++col) right = std::max(right, CellRect(col, 0).Right + GridLineWidth);
    // Goes one row past the whole ones, to include a row cut off by the bottom edge.
    const int lastRow = std::min(rowCount_ - 1, topRow_ + VisibleRows());
    int bottom = FixedHeight();
    for (int row = topRow_; row <= lastRow && row < rowCount_; ++row)
        bottom = std::max(bottom, RowTop(row) + rowHeight_ + GridLineWidth);
    std::vector<TRect> areas;
    if (right < ClientWidth()) areas.push_back(TRect{right, 0, ClientWidth(), ClientHeight()});
    if (bottom < ClientHeight()) areas.push_back(TRect{0, bottom, ClientWidth(), ClientHeight()});
    return areas;
}

// Counts scrollable rows from 0. With 20 rows, one fixed and 7 visible, Max is 18 and the furthest
// position is 12, which is topRow_ 13. That equals Max - Page + 1.
ScrollRange GridCore::VerticalRange() const
{
    return ScrollRange{std::max(0, rowCount_ - fixedRows_ - 1), VisibleRows(), topRow_ - fixedRows_};
}

// The same scheme in pixels: a scrollable width of 260 gives a Max of 259, and with 135 in view
// the furthest offset is 125.
ScrollRange GridCore::HorizontalRange() const
{
    return ScrollRange{std::max(0, ScrollableWidth() - 1), std::max(0, ClientWidth() - FixedWidth()), scrollX_};
}

void GridCore::InvalidateCell(int col, int row)
{
    // Cells outside the grid are ignored, which lets CloseEditor pass a cell that a smaller shape
    // has just removed.
    if (!native_ || col < 0 || row < 0 || col >= colCount_ || row >= rowCount_) return;
    if (row >= fixedRows_ && row < topRow_) return;
    const TRect cell = CellRect(col, row);
    TRect box{cell.Left, cell.Top, cell.Right + GridLineWidth, cell.Bottom + GridLineWidth};
    // A scrolled cell never reaches into the fixed rows and columns.
    if (row >= fixedRows_) box.Top = std::max(box.Top, FixedHeight());
    if (col >= fixedCols_) box.Left = std::max(box.Left, FixedWidth());
    box.Left = std::max(box.Left, 0);
    box.Top = std::max(box.Top, 0);
    box.Right = std::min(box.Right, ClientWidth());
    box.Bottom = std::min(box.Bottom, ClientHeight());
    if (box.Left < box.Right && box.Top < box.Bottom) native_->Invalidate(box);
}

// Covers only the rows in view, so a selection of many rows stays cheap. It reads the current cell
// and anchor, so a change of either needs a call before it and another after it.
void GridCore::InvalidateSelection()
{
    const int firstRow = std::max(std::min(row_, anchorRow_), topRow_);
    const int lastRow = std::min(std::max(row_, anchorRow_), topRow_ + VisibleRows());
    for (int row = firstRow; row <= lastRow; ++row)
        for (int col = std::min(col_, anchorCol_); col <= std::max(col_, anchorCol_); ++col) InvalidateCell(col, row);
}

void GridCore::SetTopRow(int row)
{
    row = std::clamp(row, fixedRows_, std::max(fixedRows_, MaxTopRow()));
    if (row == topRow_) return;
    const int delta = row - topRow_;
    // Scroll moves pixels already on screen, so paints still waiting are finished first, while
    // topRow_ matches those pixels.
    if (native_ && !editing_) native_->PaintPending();
    topRow_ = row;
    if (native_) {
        // The fixed rows stay put. Moving down 2 rows of 24 shifts this area by -50 pixels. With
        // an edit open, or after a jump of a page or more, it is repainted whole.
        const TRect area{0, FixedHeight(), ClientWidth(), ClientHeight()};
        // Only the rows that come into view are painted anew.
        if (!editing_ && std::abs(delta) < VisibleRows())
            native_->Scroll(0, -delta * (rowHeight_ + GridLineWidth), area);
        else
            native_->Invalidate(area);
        native_->UpdateScrollBars();
    }
    PlaceEditor();
}

void GridCore::SetScrollX(int x)
{
    x = std::clamp(x, 0, MaxScrollX());
    if (x == scrollX_) return;
    const int delta = x - scrollX_;
    if (native_ && !editing_) native_->PaintPending();
    scrollX_ = x;
    if (native_) {
        // Starts right of the fixed columns but at the very top, as the fixed rows' cells scroll
        // sideways with their columns.
        const TRect area{FixedWidth(), 0, ClientWidth(), ClientHeight()};
        if (!editing_)
            native_->Scroll(-delta, 0, area);
        else
            native_->Invalidate(area);
        native_->UpdateScrollBars();
    }
    PlaceEditor();
}

// Scrolls no further than needed, and leaves a cell alone that is already wholly in view. Fixed
// rows and columns never cause a scroll.
void GridCore::ScrollIntoView(int col, int row)
{
    if (row >= fixedRows_ && row < rowCount_) {
        if (row < topRow_)
            SetTopRow(row);
        else if (row >= topRow_ + VisibleRows())
            SetTopRow(row - VisibleRows() + 1);
    }
    if (col >= fixedCols_ && col < colCount_) {
        const int available = ClientWidth() - FixedWidth();
        // Adding scrollX_ back gives the column's place within the scrollable columns, the same
        // measure as scrollX_ itself.
        const int left = ColLeft(col) + scrollX_ - FixedWidth();
        const int right = left + colWidths_[col] + GridLineWidth;
        if (left < scrollX_)
            SetScrollX(left);
        else if (right > scrollX_ + available)
            SetScrollX(std::min(left, right - available));
    }
}

void GridCore::MoveTo(int col, int row, bool extend)
{
    // Callers may step past the edge, as KeyDown does with row_ - 1. The move then stops at the
    // first or last cell that is not fixed.
    col = std::clamp(col, std::min(fixedCols_, colCount_ - 1), colCount_ - 1);
    row = std::clamp(row, std::min(fixedRows_, rowCount_ - 1), rowCount_ - 1);
    // Nothing needs saving here, because the cell has followed the editor's text all along.
    if (editing_ && (col != editCol_ || row != editRow_)) CloseEditor(true);
    InvalidateSelection();
    col_ = col;
    row_ = row;
    // Keeping the anchor is what extends a range. Otherwise it follows, and the selection is the
    // single current cell.
    if (!extend || !(options_ & goRangeSelect)) {
        anchorCol_ = col;
        anchorRow_ = row;
    }
    ScrollIntoView(col, row);
    InvalidateSelection();
}

bool GridCore::KeyDown(GridKey key, bool shift)
{
    const int page = VisibleRows();
    switch (key) {
    case GridKey::Up:
        MoveTo(col_, row_ - 1, shift);
        return true;
    case GridKey::Down:
        MoveTo(col_, row_ + 1, shift);
        return true;
    case GridKey::Left:
        MoveTo(col_ - 1, row_, shift);
        return true;
    case GridKey::Right:
        MoveTo(col_ + 1, row_, shift);
        return true;
    case GridKey::PageUp:
        // Scrolling by the same page as the move keeps the cell at its place in the view. With a
        // page of 7, top row 3 and row 5 become 10 and 12. At the ends both are clamped.
        SetTopRow(topRow_ - page);
        MoveTo(col_, row_ - page, shift);
        return true;
    case GridKey::PageDown:
        SetTopRow(topRow_ + page);
        MoveTo(col_, row_ + page, shift);
        return true;
    // Home and End move within the column, to its first row past the fixed ones or its last.
    case GridKey::Home:
        MoveTo(col_, fixedRows_, shift);
        return true;
    case GridKey::End:
        MoveTo(col_, rowCount_ - 1, shift);
        return true;
    // Tab runs along the row and wraps to the next one, with Shift backwards. At the very first or
    // last cell it stays, yet the key still counts as taken.
    case GridKey::Tab:
        if (shift) {
            if (col_ > fixedCols_)
                MoveTo(col_ - 1, row_, false);
            else if (row_ > fixedRows_)
                MoveTo(colCount_ - 1, row_ - 1, false);
        } else {
            if (col_ < colCount_ - 1)
                MoveTo(col_ + 1, row_, false);
            else if (row_ < rowCount_ - 1)
                MoveTo(fixedCols_, row_ + 1, false);
        }
        return true;
    case GridKey::F2:
    case GridKey::Enter:
        if (editing_)
            CloseEditor(true);
        else
            OpenEditor(true);
        return true;
    case GridKey::Escape:
        // Without an edit to cancel, the key is left to the caller.
        if (!editing_) return false;
        CancelEdit();
        return true;
    }
    return false;
}

bool GridCore::CharTyped()
{
    if (!IsEditable(col_, row_)) return false;
    // A typed character starts an edit that replaces the text.
    if (!editing_) OpenEditor(false);
    return editing_;
}

void GridCore::MouseDown(int x, int y, bool shift, bool doubleClick)
{
    int col = 0;
    int row = 0;
    // Presses on fixed cells or beyond the cells do nothing.
    if (!HitTest(x, y, col, row) || IsFixed(col, row)) return;
    MoveTo(col, row, shift);
    // Only a single press starts a drag, so moving the mouse after a double click does not extend
    // the selection under the open editor.
    if (doubleClick)
        OpenEditor(true);
    else
        selecting_ = true;
}

void GridCore::MouseMove(int x, int y)
{
    if (!selecting_ || !(options_ & goRangeSelect)) return;
    int col = 0;
    int row = 0;
    // Acts only when the mouse reaches another cell, which spares a repaint for each small
    // movement.
    if (HitTest(x, y, col, row) && !IsFixed(col, row) && (col != col_ || row != row_)) MoveTo(col, row, true);
}

void GridCore::MouseUp()
{
    selecting_ = false;
}

void GridCore::Wheel(int notches)
{
    // Positive notches scroll up: 2 notches take topRow_ back 6 rows, and SetTopRow stops at the
    // first.
    SetTopRow(topRow_ - notches * WheelRows);
}

// Also serves changes of row height and column width, which alter the scroll limits in the same
// way. Clamping comes first, since the scroll bars, editor and paint all read the offsets.
void GridCore::Resized()
{
    ClampScroll();
    if (!native_) return;
    native_->UpdateScrollBars();
    PlaceEditor();
    native_->InvalidateAll();
}

void GridCore::EditCell(int col, int row)
{
    // Checked before the move, because MoveTo would clamp a cell outside the grid and the edit
    // would open on a different one.
    if (!IsEditable(col, row)) return;
    MoveTo(col, row, false);
    OpenEditor(true);
}

// Without keepText the editor starts empty, but the cell keeps its text until the editor's first
// change arrives.
void GridCore::OpenEditor(bool keepText)
{
    if (!native_ || !IsEditable(col_, row_)) return;
    // Must come before CellRect, whose result depends on the scroll offsets.
    ScrollIntoView(col_, row_);
    editCol_ = col_;
    editRow_ = row_;
    // Kept so that CancelEdit can put it back.
    textBeforeEdit_ = Cell(col_, row_);
    editorText_ = keepText ? textBeforeEdit_ : std::string();
    editing_ = true;
    // Filling the editor may report a change of text. The flag makes EditorTextChanged ignore it.
    settingEditorText_ = true;
    const TRect cell = CellRect(editCol_, editRow_);
    const int left = std::max(cell.Left, FixedWidth());
    native_->OpenEditor(TRect{left, cell.Top, cell.Right, cell.Bottom}, editorText_, keepText);
    settingEditorText_ = false;
    PlaceEditor();
    InvalidateCell(col_, row_);
}

void GridCore::CloseEditor(bool focusGrid)
{
    if (!editing_) return;
    // Cleared before the native call: if closing the window makes it lose the focus,
    // EditorFocusLost comes back here and returns at once.
    editing_ = false;
    if (native_) native_->CloseEditor(focusGrid);
    // Needs the edited cell, so the reset to -1 comes after it.
    InvalidateCell(editCol_, editRow_);
    editCol_ = -1;
    editRow_ = -1;
}

void GridCore::CancelEdit()
{
    // CloseEditor resets the edited cell, so it is copied first. Closing before SetCell means the
    // old text goes to the cell alone and not into the editor.
    const int col = editCol_;
    const int row = editRow_;
    const std::string text = textBeforeEdit_;
    CloseEditor(true);
    SetCell(col, row, text);
}

// An editor whose row is scrolled away is reported as out of view but not closed, so the edit goes
// on when the row returns.
void GridCore::PlaceEditor()
{
    if (!editing_ || !native_) return;
    const bool inView = editRow_ >= topRow_ && editRow_ < topRow_ + VisibleRows();
    const TRect cell = CellRect(editCol_, editRow_);
    const int left = std::max(cell.Left, FixedWidth());
    native_->PlaceEditor(TRect{left, cell.Top, cell.Right, cell.Bottom}, inView);
}

void GridCore::EditorTextChanged(const std::string& text)
{
    if (settingEditorText_ || !editing_) return;
    // Stored before SetCell, which compares against it and would otherwise send the text back to
    // the editor.
    editorText_ = text;
    SetCell(editCol_, editRow_, text);
}

// Keys that return false stay with the editor: Left, Right, Home and End move its caret instead of
// changing cell.
bool GridCore::EditorKey(GridKey key, bool shift)
{
    switch (key) {
    case GridKey::Up:
    case GridKey::Down:
    case GridKey::PageUp:
    case GridKey::PageDown:
    case GridKey::Tab:
        // A move to another cell closes the editor through MoveTo. Where no move is possible, as
        // with Down on the last row, it stays open.
        KeyDown(key, shift);
        return true;
    case GridKey::Enter:
        CloseEditor(true);
        return true;
    case GridKey::Escape:
        CancelEdit();
        return true;
    default:
        return false;
    }
}

void GridCore::EditorFocusLost()
{
    // The focus already belongs to another window, so it is not pulled back to the grid.
    CloseEditor(false);
}

}  // namespace vcl
