// The string grid: a table of texts addressed as cells (column, row), with
// fixed columns and rows at the left and top and an owner-drawing event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vcl/Controls.h"

class QPainter;
class QPalette;
class QTableView;

namespace vcl {

class TStringGrid;

struct TBrush {
    TColor Color = clWindow;
};

// Text-drawing flags of DrawText; only these are offered.
constexpr unsigned DT_LEFT = 0x0000;
constexpr unsigned DT_VCENTER = 0x0004;
constexpr unsigned DT_SINGLELINE = 0x0020;

// The drawing surface handed to the draw-cell event while one cell is
// painted.
class TCanvas {
public:
    TCanvas(QPainter& painter, const QPalette& palette);
    TBrush Brush;
    TFont Font;
    void FillRect(const TRect& rect);
    // Text in rect, clipped to it; DT_SINGLELINE | DT_VCENTER: one line,
    // vertically centred, left aligned.
    void DrawText(const std::string& text, const TRect& rect, unsigned flags);

private:
    QPainter& painter_;
    const QPalette& palette_;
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

class StringGridView;

class TStringGrid : public TWinControl {
public:
    explicit TStringGrid(TComponent* Owner);
    ~TStringGrid() override;

    void SetColCount(int count);
    int ColCount() const { return colCount_; }
    void SetRowCount(int count);
    int RowCount() const { return rowCount_; }
    void SetFixedCols(int count);
    int FixedCols() const { return fixedCols_; }
    void SetFixedRows(int count);
    int FixedRows() const { return fixedRows_; }
    void SetDefaultRowHeight(int height);
    int DefaultRowHeight() const { return rowHeight_; }
    void SetColWidth(int col, int width);
    int ColWidth(int col) const;
    void SetOptions(TGridOptions options);
    TGridOptions Options() const { return options_; }

    // The text of cell (col, row); empty until written.
    const std::string& Cell(int col, int row) const;
    // Writes the text of cell (col, row), schedules a repaint of that cell and
    // shows the text in an editor open on it.
    void SetCell(int col, int row, const std::string& text);

    // Valid only inside OnDrawCell.
    TCanvas* Canvas() const { return canvas_; }
    TDrawCellEvent OnDrawCell;

    // The rectangle of cell (col, row) in the coordinates of the view's
    // viewport (the header row lies above it, at negative coordinates).
    TRect CellRect(int col, int row) const;
    // Scrolls the grid so that cell (col, row) is in view.
    void ScrollIntoView(int col, int row);
    // Opens the editor on a value cell, as a double click does.
    void EditCell(int col, int row);
    QTableView* View() const;

private:
    // Sets the model's cells and the columns' widths to the grid's shape.
    void Resize();
    void DrawCell(QPainter& painter, int col, int row, const TRect& rect, TGridDrawState state);

    StringGridView* view_;
    // Holds the cells; the view only shows them.
    class StringGridModel* model_;
    int colCount_ = 5;
    int rowCount_ = 5;
    int fixedCols_ = 1;
    int fixedRows_ = 1;
    int rowHeight_ = 24;
    std::vector<int> colWidths_;
    TGridOptions options_ = goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine;
    TCanvas* canvas_ = nullptr;
};

}  // namespace vcl
