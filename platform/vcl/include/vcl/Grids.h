// The string grid: a table of texts addressed as cells (column, row), with
// fixed columns and rows at the left and top and an owner-drawing event.
#pragma once

#include <memory>
#include <string>

#include "vcl/Controls.h"

namespace vcl {

class TStringGrid;
class GridCore;
class NativeCanvas;

struct TBrush {
    TColor Color = clWindow;
};

// Text-drawing flags of DrawText; only these are offered.
constexpr unsigned DT_LEFT = 0x0000;
constexpr unsigned DT_VCENTER = 0x0004;
constexpr unsigned DT_SINGLELINE = 0x0020;

// The drawing surface handed to the draw-cell event while one cell is
// painted; the back end draws.
class TCanvas {
public:
    explicit TCanvas(NativeCanvas& native) : native_(native) {}
    TBrush Brush;
    TFont Font;
    void FillRect(const TRect& rect);
    // Text in rect, clipped to it; DT_SINGLELINE | DT_VCENTER: one line,
    // vertically centred, left aligned.
    void DrawText(const std::string& text, const TRect& rect, unsigned flags);

private:
    NativeCanvas& native_;
};

using TGridDrawState = unsigned;
constexpr TGridDrawState gdSelected = 1;
constexpr TGridDrawState gdFocused = 2;
constexpr TGridDrawState gdFixed = 4;

using TDrawCellEvent =
    std::function<void(TObject* Sender, int ACol, int ARow, const TRect& Rect, TGridDrawState State)>;

using TGridOptions = unsigned;
constexpr TGridOptions goFixedVertLine = 0x01;
constexpr TGridOptions goFixedHorzLine = 0x02;
constexpr TGridOptions goVertLine = 0x04;
constexpr TGridOptions goHorzLine = 0x08;
constexpr TGridOptions goRangeSelect = 0x10;
constexpr TGridOptions goEditing = 0x20;

// Keyboard: the arrows move the current cell, Page Up and Page Down by a
// page of rows, Home and End to the first and last row, Tab and Shift+Tab
// to the next and previous cell; with Shift the arrows, pages, Home and End
// extend the selection. A character key, F2, Enter or a double click opens
// the editor on an editable cell; Enter closes it keeping the text, Escape
// closes it and gives the cell back the text it had when the edit began,
// and the keys that move the current cell close it and move. The editor
// losing the focus keeps the text. The mouse wheel scrolls three rows a
// notch. Row heights are at least 1 pixel, column widths at least 0.
class TStringGrid : public TWinControl {
public:
    explicit TStringGrid(TComponent* Owner);
    ~TStringGrid() override;

    void SetColCount(int count);
    int ColCount() const;
    void SetRowCount(int count);
    int RowCount() const;
    void SetFixedCols(int count);
    int FixedCols() const;
    void SetFixedRows(int count);
    int FixedRows() const;
    void SetDefaultRowHeight(int height);
    int DefaultRowHeight() const;
    void SetColWidth(int col, int width);
    int ColWidth(int col) const;
    void SetOptions(TGridOptions options);
    TGridOptions Options() const;

    // The text of cell (col, row); empty until written. Throws
    // std::out_of_range for a cell outside the grid.
    const std::string& Cell(int col, int row) const;
    // Writes the text of cell (col, row), schedules a repaint of that cell
    // (only of it) and shows the text in an editor open on it.
    void SetCell(int col, int row, const std::string& text);

    // Valid only inside OnDrawCell.
    TCanvas* Canvas() const { return canvas_; }
    TDrawCellEvent OnDrawCell;

    // The rectangle of cell (col, row) in the grid's client coordinates,
    // without the grid lines at its right and bottom.
    TRect CellRect(int col, int row) const;
    // Scrolls the grid so that cell (col, row) is in view.
    void ScrollIntoView(int col, int row);
    // Makes (col, row) the current cell and opens the editor on it, its text
    // selected, as a double click does; nothing for a fixed cell.
    void EditCell(int col, int row);
    // Whether an editor is open, and on which cell.
    bool Editing() const;
    int EditCol() const;
    int EditRow() const;

    // The current cell.
    int Col() const;
    int Row() const;
    // The first scrollable row in view, and how many pixels the scrollable
    // columns are scrolled to the left.
    int TopRow() const;
    void SetTopRow(int row);
    int HorizontalOffset() const;
    // Whether the cell lies in the selected range.
    bool IsSelected(int col, int row) const;

    // The grid's logic, shared by the back ends.
    GridCore& Core() const { return *core_; }

    // Paints one cell through the draw-cell event with canvas as the surface
    // (the back ends call it after their own drawing of the cell).
    void DrawCell(NativeCanvas& canvas, int col, int row, const TRect& rect, TGridDrawState state);

private:
    std::unique_ptr<GridCore> core_;
    TCanvas* canvas_ = nullptr;
};

}  // namespace vcl
