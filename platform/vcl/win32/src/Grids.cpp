/*
 * Draws and edits a table of strings in one window, with fixed rows and columns and a scrolled
 * part beside them. The view moves in whole rows through topRow_ and in pixels through scrollX_,
 * and CellRect turns both into the rectangles used for painting and for placing the editor. Input
 * reaches HandleMessage, which leads to MoveTo for the current cell and the selection between it
 * and the anchor. A single EDIT window is reused for editing; its changes go straight to the cell
 * through EditorChanged and SetCell. Resize follows changes of counts or sizes and brings this
 * state back into range.
 */
#include "vcl/Grids.h"

#include <algorithm>
#include <cstdlib>

#include "Win32.h"
#include "vcl/Exception.h"

namespace vcl {

namespace {

// Every cell has a line at its right and bottom; cell sizes exclude it.
constexpr int GridLineWidth = 1;
constexpr int WheelRows = 3;
constexpr int LinePixels = 16;
const wchar_t* const GridProperty = L"VclStringGrid";

RECT ToRECT(const TRect& rect)
{
    return RECT{rect.Left, rect.Top, rect.Right, rect.Bottom};
}

void Fill(HDC dc, const RECT& rect, COLORREF color)
{
    const COLORREF old = SetBkColor(dc, color);
    // An opaque text call with no text fills the rectangle without creating a brush.
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
    SetBkColor(dc, old);
}

bool Intersects(const RECT& a, const RECT& b)
{
    RECT common{};
    return IntersectRect(&common, &a, &b) != FALSE;
}

}  // namespace

TCanvas::TCanvas(HDC__* dc) : dc_(dc) {}

void TCanvas::FillRect(const TRect& rect)
{
    const RECT box = ToRECT(rect);
    Fill(dc_, box, ColorRef(Brush.Color));
}

void TCanvas::DrawText(const std::string& text, const TRect& rect, unsigned flags)
{
    RECT box = ToRECT(rect);
    const std::wstring wide = Widen(text);
    HGDIOBJ oldFont = SelectObject(dc_, FontHandle(Font));
    const COLORREF oldColor = SetTextColor(dc_, ColorRef(Font.Color));
    const int oldMode = SetBkMode(dc_, TRANSPARENT);
    DrawTextW(dc_, wide.c_str(), static_cast<int>(wide.size()), &box, flags);
    SetBkMode(dc_, oldMode);
    SetTextColor(dc_, oldColor);
    SelectObject(dc_, oldFont);
}

TStringGrid::TStringGrid(TComponent* Owner)
    : TWinControl(Owner, GridClass, WS_CHILD | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | WS_CLIPCHILDREN, WS_EX_CLIENTEDGE)
{
    Resize();
}

TStringGrid::~TStringGrid()
{
    if (editor_) {
        // With the property gone, EditorProcedure passes the messages of the destruction to
        // DefWindowProcW and no longer touches the grid.
        RemovePropW(editor_, GridProperty);
        DestroyWindow(editor_);
    }
}

bool TStringGrid::IsFixed(int col, int row) const
{
    // A negative index counts as fixed too, which is why IsEditable checks only the upper bounds.
    return col < fixedCols_ || row < fixedRows_;
}

bool TStringGrid::IsEditable(int col, int row) const
{
    return (options_ & goEditing) && !IsFixed(col, row) && col < colCount_ && row < rowCount_;
}

void TStringGrid::Resize()
{
    cells_.resize(static_cast<std::size_t>(colCount_));
    for (auto& column : cells_) column.resize(static_cast<std::size_t>(rowCount_));
    colWidths_.resize(static_cast<std::size_t>(colCount_), 64);
    // The editor cannot stay on a cell that may have just been removed.
    CloseEditor();
    // With more fixed columns than columns the limit is the last column: 3 fixed of 2 gives 1.
    // std::clamp needs a lower bound no greater than the upper one.
    const int firstCol = std::min(fixedCols_, colCount_ - 1);
    const int firstRow = std::min(fixedRows_, rowCount_ - 1);
    col_ = std::clamp(col_, firstCol, colCount_ - 1);
    row_ = std::clamp(row_, firstRow, rowCount_ - 1);
    anchorCol_ = col_;
    anchorRow_ = row_;
    topRow_ = std::clamp(topRow_, fixedRows_, std::max(fixedRows_, MaxTopRow()));
    scrollX_ = std::clamp(scrollX_, 0, MaxScrollX());
    UpdateScrollBars();
    if (Handle()) InvalidateRect(Handle(), nullptr, FALSE);
}

void TStringGrid::SetColCount(int count)
{
    colCount_ = count < 1 ? 1 : count;
    Resize();
}

void TStringGrid::SetRowCount(int count)
{
    rowCount_ = count < 1 ? 1 : count;
    Resize();
}

void TStringGrid::SetFixedCols(int count)
{
    fixedCols_ = count < 0 ? 0 : count;
    Resize();
}

void TStringGrid::SetFixedRows(int count)
{
    fixedRows_ = count < 0 ? 0 : count;
    Resize();
}

void TStringGrid::SetDefaultRowHeight(int height)
{
    rowHeight_ = height < 1 ? 1 : height;
    Resize();
}

void TStringGrid::SetColWidth(int col, int width)
{
    colWidths_.at(static_cast<std::size_t>(col)) = width < 0 ? 0 : width;
    Resize();
}

int TStringGrid::ColWidth(int col) const
{
    return colWidths_.at(static_cast<std::size_t>(col));
}

void TStringGrid::SetOptions(TGridOptions options)
{
    options_ = options;
    if (!(options_ & goEditing)) CloseEditor();
    if (!(options_ & goRangeSelect)) {
        InvalidateSelection();
        anchorCol_ = col_;
        anchorRow_ = row_;
    }
    if (Handle()) InvalidateRect(Handle(), nullptr, FALSE);
}

const std::string& TStringGrid::Cell(int col, int row) const
{
    return cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row)).Text;
}

void TStringGrid::SetCell(int col, int row, const std::string& text)
{
    // Text and Wide change together, so painting can use the wide form without converting it each
    // time.
    CellText& cell = cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row));
    if (cell.Text != text) {
        cell.Text = text;
        cell.Wide = Widen(text);
    }
    // When the change came from the editor the two texts are equal, and skipping this block leaves
    // the caret where the user is typing.
    if (editorOpen_ && col == editCol_ && row == editRow_ && WindowText(editor_) != text) {
        // The editor shows the new text; its own change is not an edit.
        settingEditorText_ = true;
        SetWindowTextW(editor_, cell.Wide.c_str());
        SendMessageW(editor_, EM_SETSEL, cell.Wide.size(), cell.Wide.size());
        settingEditorText_ = false;
    }
    // Always repaint, even for the same text: a paint may be waiting on it.
    InvalidateCell(col, row);
}

int TStringGrid::FixedWidth() const
{
    int width = 0;
    for (int col = 0; col < fixedCols_ && col < colCount_; ++col) width += colWidths_[col] + GridLineWidth;
    return width;
}

int TStringGrid::FixedHeight() const
{
    return std::min(fixedRows_, rowCount_) * (rowHeight_ + GridLineWidth);
}

int TStringGrid::ScrollableWidth() const
{
    int width = 0;
    for (int col = fixedCols_; col < colCount_; ++col) width += colWidths_[col] + GridLineWidth;
    return width;
}

int TStringGrid::ColLeft(int col) const
{
    int left = 0;
    for (int c = 0; c < col; ++c) left += colWidths_[c] + GridLineWidth;
    // With 64 pixel columns, one of them fixed, and scrollX_ at 30, column 2 starts at 2 * 65 - 30
    // = 100.
    return col < fixedCols_ ? left : left - scrollX_;
}

int TStringGrid::RowTop(int row) const
{
    if (row < fixedRows_) return row * (rowHeight_ + GridLineWidth);
    // With rows of 18 pixels, one fixed row and topRow_ at 5, row 5 starts at 19 and row 6 at 38.
    // Row 4 would come out at 0, under the fixed row, so callers must leave out rows between the
    // fixed ones and topRow_.
    return FixedHeight() + (row - topRow_) * (rowHeight_ + GridLineWidth);
}

namespace {
RECT ClientOf(HWND window)
{
    RECT client{};
    if (window) GetClientRect(window, &client);
    return client;
}
}  // namespace

int TStringGrid::VisibleRows() const
{
    const RECT client = ClientOf(Handle());
    // Counts whole rows only: a client height of 200 less a fixed 19 leaves 181, which holds nine
    // rows of 19. The tenth, cut off row is still painted, but scrolling does not treat it as
    // visible. The minimum of 1 keeps paging moving in a very low window.
    return std::max(1, (static_cast<int>(client.bottom) - FixedHeight()) / (rowHeight_ + GridLineWidth));
}

int TStringGrid::MaxTopRow() const
{
    // With 100 rows and nine visible the limit is 91, which puts row 99 at the bottom.
    return std::max(fixedRows_, rowCount_ - VisibleRows());
}

int TStringGrid::MaxScrollX() const
{
    const RECT client = ClientOf(Handle());
    return std::max(0, ScrollableWidth() - (static_cast<int>(client.right) - FixedWidth()));
}

TRect TStringGrid::CellRect(int col, int row) const
{
    const int left = ColLeft(col);
    const int top = RowTop(row);
    // The grid lines lie outside this rectangle; callers that need them add GridLineWidth at the
    // right and bottom.
    return TRect{left, top, left + colWidths_.at(static_cast<std::size_t>(col)), top + rowHeight_};
}

bool TStringGrid::IsSelected(int col, int row) const
{
    if (IsFixed(col, row)) return false;
    return col >= std::min(col_, anchorCol_) && col <= std::max(col_, anchorCol_) &&
           row >= std::min(row_, anchorRow_) && row <= std::max(row_, anchorRow_);
}

bool TStringGrid::HitTest(int x, int y, int& col, int& row) const
{
    col = -1;
    row = -1;
    for (int c = 0; c < colCount_; ++c) {
        const int left = ColLeft(c);
        // A column scrolled wholly under the fixed ones is passed over. One partly covered needs
        // no test, because the fixed column above it comes first in the loop.
        if (c >= fixedCols_ && left + colWidths_[c] + GridLineWidth <= FixedWidth()) continue;
        if (x >= left && x < left + colWidths_[c] + GridLineWidth) {
            col = c;
            break;
        }
    }
    if (y < FixedHeight()) {
        row = y / (rowHeight_ + GridLineWidth);
    } else {
        // With topRow_ at 5, a fixed height of 19 and rows of 19, y = 60 gives 5 + 41 / 19 = 7.
        // Below the last row the result stays -1 and the test fails.
        const int r = topRow_ + (y - FixedHeight()) / (rowHeight_ + GridLineWidth);
        if (r < rowCount_) row = r;
    }
    return col >= 0 && row >= 0;
}

void TStringGrid::InvalidateCell(int col, int row)
{
    if (!Handle() || col < 0 || row < 0 || col >= colCount_ || row >= rowCount_) return;
    if (row >= fixedRows_ && row < topRow_) return;
    const TRect cell = CellRect(col, row);
    RECT box{cell.Left, cell.Top, cell.Right + GridLineWidth, cell.Bottom + GridLineWidth};
    // A scrolled cell never reaches into the fixed rows and columns.
    if (row >= fixedRows_) box.top = std::max(box.top, static_cast<LONG>(FixedHeight()));
    if (col >= fixedCols_) box.left = std::max(box.left, static_cast<LONG>(FixedWidth()));
    const RECT client = ClientOf(Handle());
    RECT visible{};
    if (IntersectRect(&visible, &box, &client)) InvalidateRect(Handle(), &visible, FALSE);
}

void TStringGrid::InvalidateSelection()
{
    // Just the rows on screen are visited, so a selection of many thousand rows costs little. The
    // last bound includes the row cut off at the bottom.
    const int firstRow = std::max(std::min(row_, anchorRow_), topRow_);
    const int lastRow = std::min(std::max(row_, anchorRow_), topRow_ + VisibleRows());
    for (int row = firstRow; row <= lastRow; ++row)
        for (int col = std::min(col_, anchorCol_); col <= std::max(col_, anchorCol_); ++col) InvalidateCell(col, row);
}

void TStringGrid::Paint(HDC__* dc, const TRect& area)
{
    const RECT paintArea = ToRECT(area);
    const RECT client = ClientOf(Handle());
    const int fixedWidth = FixedWidth();
    const int fixedHeight = FixedHeight();
    int right = 0;
    int bottom = 0;
    std::vector<int> rows;
    for (int row = 0; row < fixedRows_ && row < rowCount_; ++row) rows.push_back(row);
    for (int row = topRow_; row < rowCount_ && RowTop(row) < client.bottom; ++row) rows.push_back(row);
    for (int row : rows) {
        for (int col = 0; col < colCount_; ++col) {
            const TRect cell = CellRect(col, row);
            if (cell.Left >= client.right) break;
            RECT box{cell.Left, cell.Top, cell.Right + GridLineWidth, cell.Bottom + GridLineWidth};
            // Measured before the cell can be skipped, so the filling at the end knows where the
            // table stops even when few cells are painted.
            right = std::max(right, static_cast<int>(box.right));
            bottom = std::max(bottom, static_cast<int>(box.bottom));
            if (col >= fixedCols_) box.left = std::max(box.left, static_cast<LONG>(fixedWidth));
            if (row >= fixedRows_) box.top = std::max(box.top, static_cast<LONG>(fixedHeight));
            if (box.left >= box.right || box.top >= box.bottom || !Intersects(box, paintArea)) continue;
            const int saved = SaveDC(dc);
            // The clip keeps a column scrolled halfway under the fixed ones from painting over
            // them; RestoreDC removes it together with the colours PaintCell has set.
            IntersectClipRect(dc, box.left, box.top, box.right, box.bottom);
            PaintCell(dc, col, row, cell);
            RestoreDC(dc, saved);
        }
    }
    // The window's colour beyond the last column and below the last row.
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    const RECT beside{right, 0, client.right, client.bottom};
    const RECT below{0, bottom, client.right, client.bottom};
    if (beside.left < beside.right && Intersects(beside, paintArea)) Fill(dc, beside, window);
    if (below.top < below.bottom && Intersects(below, paintArea)) Fill(dc, below, window);
}

void TStringGrid::PaintCell(HDC__* dc, int col, int row, const TRect& rect)
{
    const bool fixed = IsFixed(col, row);
    const bool current = col == col_ && row == row_;
    const HWND focus = GetFocus();
    // Focus in the editor counts as focus in the grid, or the cell would turn highlighted while it
    // is edited.
    const bool focused = current && !fixed && focus && (focus == Handle() || (editor_ && focus == editor_));
    TGridDrawState state = 0;
    if (fixed) state |= gdFixed;
    if (IsSelected(col, row)) state |= gdSelected;
    if (focused) state |= gdFocused;
    // The current cell of the focused grid keeps the window's colours and
    // shows a focus mark instead.
    const bool highlighted = (state & gdSelected) && !focused;

    const bool lines =
        fixed ? (options_ & (goFixedVertLine | goFixedHorzLine)) != 0 : (options_ & (goVertLine | goHorzLine)) != 0;
    const COLORREF background = GetSysColor(fixed ? COLOR_BTNFACE : (highlighted ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    const RECT box{rect.Left, rect.Top, rect.Right + GridLineWidth, rect.Bottom + GridLineWidth};
    // The larger box is filled first and the cell over it, which leaves one pixel of line colour
    // at the right and bottom. Without lines the box takes the background, so no gap shows.
    Fill(dc, box, lines ? GetSysColor(fixed ? COLOR_WINDOWFRAME : COLOR_BTNFACE) : background);
    RECT cell = ToRECT(rect);
    Fill(dc, cell, background);
    if (fixed) DrawEdge(dc, &cell, BDR_RAISEDINNER, BF_RECT);

    const CellText& text = cells_[static_cast<std::size_t>(col)][static_cast<std::size_t>(row)];
    if (!text.Wide.empty()) {
        // The same 2 pixel inset as the editor's margins in PlaceEditor, so the text keeps its
        // place when editing starts.
        RECT textBox{rect.Left + 2, rect.Top, rect.Right - 2, rect.Bottom};
        HGDIOBJ oldFont = SelectObject(dc, FontHandle(Font()));
        SetTextColor(dc, fixed ? GetSysColor(COLOR_BTNTEXT)
                               : (highlighted ? GetSysColor(COLOR_HIGHLIGHTTEXT) : ColorRef(Font().Color)));
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, text.Wide.c_str(), static_cast<int>(text.Wide.size()), &textBox,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
        SelectObject(dc, oldFont);
    }

    if (OnDrawCell) {
        const int saved = SaveDC(dc);
        TCanvas canvas(dc);
        canvas.Font = Font();
        if (highlighted) canvas.Font.Color = clHighlightText;
        TCanvas* outer = canvas_;
        canvas_ = &canvas;
        RunHandler([&] { OnDrawCell(this, col, row, rect, state); });
        canvas_ = outer;
        RestoreDC(dc, saved);
    }
    if (focused && !editorOpen_) {
        SetTextColor(dc, RGB(0, 0, 0));
        SetBkColor(dc, RGB(255, 255, 255));
        DrawFocusRect(dc, &cell);
    }
}

void TStringGrid::SetTopRow(int row)
{
    // Callers may pass a row beyond either end; SB_BOTTOM relies on this by passing rowCount_.
    row = std::clamp(row, fixedRows_, std::max(fixedRows_, MaxTopRow()));
    if (row == topRow_) return;
    const int delta = row - topRow_;
    HWND window = Handle();
    // What waits to be painted is painted where it is before it moves.
    if (window && IsWindowVisible(window) && !editorOpen_) UpdateWindow(window);
    topRow_ = row;
    if (window) {
        const RECT client = ClientOf(window);
        // The fixed rows stay out of the scrolled area. A delta of 3 with rows of 19 shifts the
        // picture up by 57 pixels. With the editor open the area is repainted instead, because
        // ScrollWindowEx as called here would not carry the child window along.
        const RECT area{0, FixedHeight(), client.right, client.bottom};
        // Only the rows that come into view are painted anew.
        if (!editorOpen_ && std::abs(delta) < VisibleRows())
            ScrollWindowEx(window, 0, -delta * (rowHeight_ + GridLineWidth), &area, &area, nullptr, nullptr,
                           SW_INVALIDATE);
        else
            InvalidateRect(window, &area, FALSE);
    }
    PlaceEditor();
    UpdateScrollBars();
}

void TStringGrid::SetScrollX(int x)
{
    x = std::clamp(x, 0, MaxScrollX());
    if (x == scrollX_) return;
    const int delta = x - scrollX_;
    HWND window = Handle();
    if (window && IsWindowVisible(window) && !editorOpen_) UpdateWindow(window);
    scrollX_ = x;
    if (window) {
        const RECT client = ClientOf(window);
        const RECT area{FixedWidth(), 0, client.right, client.bottom};
        if (!editorOpen_)
            ScrollWindowEx(window, -delta, 0, &area, &area, nullptr, nullptr, SW_INVALIDATE);
        else
            InvalidateRect(window, &area, FALSE);
    }
    PlaceEditor();
    UpdateScrollBars();
}

void TStringGrid::UpdateScrollBars()
{
    HWND window = Handle();
    if (!window) return;
    // Shared by the grids of a thread; it limits the nesting to three levels.
    static thread_local int depth = 0;
    // Showing or hiding a bar resizes the client area, which comes back here.
    if (depth > 2) return;
    ++depth;
    SCROLLINFO vertical{};
    vertical.cbSize = sizeof vertical;
    vertical.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    vertical.nMin = 0;
    // The end of the range is inclusive and a bar stops at nMax - nPage + 1. For 100 rows, one
    // fixed and nine visible, that is 98 - 9 + 1 = 90, which is topRow_ 91 once the fixed row is
    // added.
    vertical.nMax = std::max(0, rowCount_ - fixedRows_ - 1);
    vertical.nPage = static_cast<UINT>(VisibleRows());
    vertical.nPos = topRow_ - fixedRows_;
    SetScrollInfo(window, SB_VERT, &vertical, TRUE);
    // Read after the vertical bar is set, because its appearance narrows the client area.
    const RECT client = ClientOf(window);
    SCROLLINFO horizontal{};
    horizontal.cbSize = sizeof horizontal;
    horizontal.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    horizontal.nMin = 0;
    horizontal.nMax = std::max(0, ScrollableWidth() - 1);
    horizontal.nPage = static_cast<UINT>(std::max(0, static_cast<int>(client.right) - FixedWidth()));
    horizontal.nPos = scrollX_;
    SetScrollInfo(window, SB_HORZ, &horizontal, TRUE);
    --depth;
}

void TStringGrid::ScrollIntoView(int col, int row)
{
    if (row >= fixedRows_ && row < rowCount_) {
        // A row above the view becomes the top one; a row below it becomes the last visible one.
        // Row 20 with nine visible rows gives 20 - 9 + 1 = 12 as the top.
        if (row < topRow_)
            SetTopRow(row);
        else if (row >= topRow_ + VisibleRows())
            SetTopRow(row - VisibleRows() + 1);
    }
    if (col >= fixedCols_ && col < colCount_) {
        const RECT client = ClientOf(Handle());
        const int available = client.right - FixedWidth();
        // ColLeft includes the fixed width and subtracts the scroll offset; undoing both gives a
        // position in the same measure as scrollX_. A column wider than the space is aligned by
        // its left edge, which is what the min below ensures.
        const int left = ColLeft(col) + scrollX_ - FixedWidth();
        const int right = left + colWidths_[col] + GridLineWidth;
        if (left < scrollX_)
            SetScrollX(left);
        else if (right > scrollX_ + available)
            SetScrollX(std::min(left, right - available));
    }
}

void TStringGrid::MoveTo(int col, int row, bool extend)
{
    // The clamping lets KeyDown pass row_ - 1 or col_ + 1 without looking at the edges.
    col = std::clamp(col, std::min(fixedCols_, colCount_ - 1), colCount_ - 1);
    row = std::clamp(row, std::min(fixedRows_, rowCount_ - 1), rowCount_ - 1);
    if (editorOpen_ && (col != editCol_ || row != editRow_)) CloseEditor(true);
    // Called here for the old range and again at the end for the new one, since it works from the
    // current fields.
    InvalidateSelection();
    col_ = col;
    row_ = row;
    if (!extend || !(options_ & goRangeSelect)) {
        anchorCol_ = col;
        anchorRow_ = row;
    }
    ScrollIntoView(col, row);
    InvalidateSelection();
}

bool TStringGrid::KeyDown(unsigned key)
{
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const int page = VisibleRows();
    switch (key) {
    case VK_UP:
        MoveTo(col_, row_ - 1, shift);
        return true;
    case VK_DOWN:
        MoveTo(col_, row_ + 1, shift);
        return true;
    case VK_LEFT:
        MoveTo(col_ - 1, row_, shift);
        return true;
    case VK_RIGHT:
        MoveTo(col_ + 1, row_, shift);
        return true;
    case VK_PRIOR:
        // The view turns by a page before the cell moves, so the cell keeps its place on the
        // screen. With the order reversed ScrollIntoView would move the view just far enough to
        // show it.
        SetTopRow(topRow_ - page);
        MoveTo(col_, row_ - page, shift);
        return true;
    case VK_NEXT:
        SetTopRow(topRow_ + page);
        MoveTo(col_, row_ + page, shift);
        return true;
    case VK_HOME:
        MoveTo(col_, fixedRows_, shift);
        return true;
    case VK_END:
        MoveTo(col_, rowCount_ - 1, shift);
        return true;
    case VK_TAB:
        // Tab runs through the rows: after the last column comes the first unfixed one of the next
        // row, and at either end of the table the cell stays where it is.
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
    case VK_F2:
    case VK_RETURN:
        if (editorOpen_)
            CloseEditor(true);
        else
            OpenEditor(true);
        return true;
    default:
        return false;
    }
}

HWND__* TStringGrid::EditorHandle() const
{
    return editorOpen_ ? editor_ : nullptr;
}

void TStringGrid::EditCell(int col, int row)
{
    // Checked first, because MoveTo would bend a position outside the table to the nearest cell
    // and edit that one.
    if (!IsEditable(col, row)) return;
    MoveTo(col, row, false);
    OpenEditor(true);
}

void TStringGrid::OpenEditor(bool keepText)
{
    if (!Handle() || !IsEditable(col_, row_)) return;
    ScrollIntoView(col_, row_);
    if (!editor_) {
        editor_ =
            CreateWindowExW(0, L"EDIT", L"", WS_CHILD | ES_AUTOHSCROLL | ES_LEFT, 0, 0, 0, 0, Handle(),
                            reinterpret_cast<HMENU>(static_cast<UINT_PTR>(1)), GetModuleHandleW(nullptr), nullptr);
        if (!editor_) return;
        // The property has to be there before the procedure is replaced, since EditorProcedure
        // looks up the grid and the original procedure through it.
        SetPropW(editor_, GridProperty, this);
        editorClassProcedure_ = reinterpret_cast<void*>(GetWindowLongPtrW(editor_, GWLP_WNDPROC));
        SetWindowLongPtrW(editor_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditorProcedure));
    }
    SendMessageW(editor_, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), FALSE);
    editCol_ = col_;
    editRow_ = row_;
    const std::wstring& text = cells_[static_cast<std::size_t>(col_)][static_cast<std::size_t>(row_)].Wide;
    // The guard stops this text from counting as an edit. With keepText false the box is emptied
    // but the cell keeps its text until a character arrives.
    settingEditorText_ = true;
    SetWindowTextW(editor_, keepText ? text.c_str() : L"");
    settingEditorText_ = false;
    editorOpen_ = true;
    PlaceEditor();
    ShowWindow(editor_, SW_SHOW);
    SetFocus(editor_);
    if (keepText) SendMessageW(editor_, EM_SETSEL, 0, -1);
    InvalidateCell(col_, row_);
}

void TStringGrid::CloseEditor(bool focusGrid)
{
    if (!editorOpen_) return;
    // Cleared first: moving the focus below can send WM_KILLFOCUS to the editor, and a nested call
    // of CloseEditor then returns at once.
    editorOpen_ = false;
    const bool hadFocus = GetFocus() == editor_;
    ShowWindow(editor_, SW_HIDE);
    if (hadFocus && focusGrid) SetFocus(Handle());
    InvalidateCell(editCol_, editRow_);
    editCol_ = -1;
    editRow_ = -1;
}

void TStringGrid::PlaceEditor()
{
    if (!editorOpen_ || !editor_) return;
    const bool inView = editRow_ >= topRow_ && editRow_ < topRow_ + VisibleRows();
    if (!inView) {
        // Out of view the editor is hidden but stays open, and comes back when its row is scrolled
        // into view.
        ShowWindow(editor_, SW_HIDE);
        return;
    }
    const TRect cell = CellRect(editCol_, editRow_);
    const int left = std::max(cell.Left, FixedWidth());
    MoveWindow(editor_, left, cell.Top, cell.Right - left, cell.Height(), TRUE);
    SendMessageW(editor_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(2, 2));
    if (!IsWindowVisible(editor_)) ShowWindow(editor_, SW_SHOWNA);
}

void TStringGrid::EditorChanged()
{
    if (settingEditorText_ || !editorOpen_) return;
    // Each change is stored at once, so there is no separate commit and Escape does not bring back
    // the old text.
    SetCell(editCol_, editRow_, WindowText(editor_));
}

std::intptr_t TStringGrid::EditorProcedure(HWND__* window, unsigned message, std::uintptr_t wParam,
                                           std::intptr_t lParam)
{
    auto* grid = static_cast<TStringGrid*>(GetPropW(window, GridProperty));
    if (!grid) return DefWindowProcW(window, message, wParam, lParam);
    const auto original = reinterpret_cast<WNDPROC>(grid->editorClassProcedure_);
    switch (message) {
    case WM_GETDLGCODE:
        // Without this flag the IsDialogMessageW call in TApplication::Run would take Tab, Enter
        // and Escape for itself.
        return CallWindowProcW(original, window, message, wParam, lParam) | DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
        switch (wParam) {
        case VK_UP:
        case VK_DOWN:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_TAB:
            // Moving to another cell closes the editor in MoveTo. Left and right are not in this
            // list and move the caret.
            grid->KeyDown(static_cast<unsigned>(wParam));
            return 0;
        case VK_RETURN:
        case VK_ESCAPE:
            grid->CloseEditor(true);
            return 0;
        default:
            break;
        }
        break;
    case WM_CHAR:
        // TranslateMessage still produces these characters after their key press was handled
        // above; 27 is Escape.
        if (wParam == L'\t' || wParam == L'\r' || wParam == 27) return 0;
        break;
    case WM_KILLFOCUS: {
        const LRESULT result = CallWindowProcW(original, window, message, wParam, lParam);
        // When the focus goes to the grid, the grid decides whether to close. Elsewhere the editor
        // closes without taking the focus back.
        if (reinterpret_cast<HWND>(wParam) != grid->Handle()) grid->CloseEditor(false);
        return result;
    }
    default:
        break;
    }
    return CallWindowProcW(original, window, message, wParam, lParam);
}

void TStringGrid::FontChanged()
{
    TWinControl::FontChanged();
    // The editor is no TControl and not among the children that ApplyFont visits.
    if (editor_) SendMessageW(editor_, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), TRUE);
    if (Handle()) InvalidateRect(Handle(), nullptr, FALSE);
}

bool TStringGrid::HandleMessage(TMessage& message)
{
    const WPARAM wParam = message.WParam;
    const LPARAM lParam = message.LParam;
    message.Result = 0;
    switch (message.Msg) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(Handle(), &paint);
        Paint(dc, TRect{paint.rcPaint.left, paint.rcPaint.top, paint.rcPaint.right, paint.rcPaint.bottom});
        EndPaint(Handle(), &paint);
        return true;
    }
    case WM_PRINTCLIENT: {
        const RECT client = ClientOf(Handle());
        Paint(reinterpret_cast<HDC>(wParam), TRect{0, 0, client.right, client.bottom});
        return true;
    }
    case WM_ERASEBKGND:
        // Paint covers the whole client area itself, so erasing would only flicker.
        message.Result = 1;
        return true;
    case WM_SIZE:
        // A taller window lowers the limit: 100 rows with topRow_ 91 and nine visible go to 81
        // when 19 fit.
        topRow_ = std::clamp(topRow_, fixedRows_, std::max(fixedRows_, MaxTopRow()));
        scrollX_ = std::clamp(scrollX_, 0, MaxScrollX());
        UpdateScrollBars();
        PlaceEditor();
        InvalidateRect(Handle(), nullptr, FALSE);
        return true;
    case WM_GETDLGCODE:
        message.Result = DLGC_WANTARROWS | DLGC_WANTCHARS | DLGC_WANTTAB | DLGC_WANTALLKEYS;
        return true;
    case WM_KEYDOWN:
        return KeyDown(static_cast<unsigned>(wParam));
    case WM_CHAR:
        if (wParam >= 32 && IsEditable(col_, row_)) {
            // A typed character starts an edit that replaces the text.
            OpenEditor(false);
            // Passed on to the now empty box, whose change notification stores it in the cell.
            if (editorOpen_) SendMessageW(editor_, WM_CHAR, wParam, lParam);
        }
        return true;
    case WM_COMMAND:
        if (editor_ && reinterpret_cast<HWND>(lParam) == editor_) {
            if (HIWORD(wParam) == EN_CHANGE) EditorChanged();
            return true;
        }
        return false;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateCell(col_, row_);
        return false;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        SetFocus(Handle());
        int col = 0;
        int row = 0;
        if (HitTest(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)), col, row) &&
            !IsFixed(col, row)) {
            MoveTo(col, row, (wParam & MK_SHIFT) != 0);
            if (message.Msg == WM_LBUTTONDBLCLK) {
                OpenEditor(true);
            } else {
                selecting_ = true;
                // Capture keeps the drag and its button release coming when the mouse leaves the
                // window.
                SetCapture(Handle());
            }
        }
        return true;
    }
    case WM_MOUSEMOVE:
        if (selecting_ && (options_ & goRangeSelect)) {
            int col = 0;
            int row = 0;
            // The casts to short keep the sign, as positions left of or above the window are
            // negative while the mouse is captured.
            if (HitTest(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)), col, row) &&
                !IsFixed(col, row) && (col != col_ || row != row_))
                MoveTo(col, row, true);
        }
        return true;
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
        if (selecting_) {
            // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED straight back to this
            // case.
            selecting_ = false;
            if (message.Msg == WM_LBUTTONUP) ReleaseCapture();
        }
        return true;
    case WM_MOUSEWHEEL: {
        // A full notch of 120 scrolls three rows, and a positive value scrolls up.
        const int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
        SetTopRow(topRow_ - notches * WheelRows);
        return true;
    }
    case WM_VSCROLL: {
        SCROLLINFO info{};
        info.cbSize = sizeof info;
        // The message itself carries just 16 bits of position; GetScrollInfo gives the full value,
        // which tables beyond 65535 rows need.
        info.fMask = SIF_TRACKPOS;
        GetScrollInfo(Handle(), SB_VERT, &info);
        switch (LOWORD(wParam)) {
        case SB_LINEUP:
            SetTopRow(topRow_ - 1);
            break;
        case SB_LINEDOWN:
            SetTopRow(topRow_ + 1);
            break;
        case SB_PAGEUP:
            SetTopRow(topRow_ - VisibleRows());
            break;
        case SB_PAGEDOWN:
            SetTopRow(topRow_ + VisibleRows());
            break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
            // Position 0 of the bar is the first row after the fixed ones.
            SetTopRow(fixedRows_ + info.nTrackPos);
            break;
        case SB_TOP:
            SetTopRow(fixedRows_);
            break;
        case SB_BOTTOM:
            SetTopRow(rowCount_);
            break;
        default:
            break;
        }
        return true;
    }
    case WM_HSCROLL: {
        SCROLLINFO info{};
        info.cbSize = sizeof info;
        info.fMask = SIF_TRACKPOS | SIF_PAGE;
        GetScrollInfo(Handle(), SB_HORZ, &info);
        switch (LOWORD(wParam)) {
        case SB_LINELEFT:
            SetScrollX(scrollX_ - LinePixels);
            break;
        case SB_LINERIGHT:
            SetScrollX(scrollX_ + LinePixels);
            break;
        case SB_PAGELEFT:
            SetScrollX(scrollX_ - static_cast<int>(info.nPage));
            break;
        case SB_PAGERIGHT:
            SetScrollX(scrollX_ + static_cast<int>(info.nPage));
            break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
            SetScrollX(info.nTrackPos);
            break;
        case SB_LEFT:
            SetScrollX(0);
            break;
        case SB_RIGHT:
            SetScrollX(MaxScrollX());
            break;
        default:
            break;
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace vcl
