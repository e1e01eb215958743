// The string grid: a table of texts addressed as cells (column, row), with
// fixed columns and rows at the left and top and an owner-drawing event,
// painted with GDI in a window of its own class.
#pragma once

#include <string>
#include <vector>

#include "vcl/Controls.h"

struct HDC__;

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
    explicit TCanvas(HDC__* dc);
    TBrush Brush;
    TFont Font;
    void FillRect(const TRect& rect);
    // Text in rect, clipped to it; DT_SINGLELINE | DT_VCENTER: one line,
    // vertically centred, left aligned.
    void DrawText(const std::string& text, const TRect& rect, unsigned flags);

private:
    HDC__* dc_;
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
// the editor on an editable cell; Enter or Escape closes it, and the keys
// that move the current cell close it and move.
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
    // The editor's window while one is open, else null.
    HWND__* EditorHandle() const;

    int Col() const { return col_; }
    int Row() const { return row_; }
    // The first scrollable row in view.
    int TopRow() const { return topRow_; }
    // Whether the cell lies in the selected range.
    bool IsSelected(int col, int row) const;

    bool HandleMessage(TMessage& message) override;

protected:
    void FontChanged() override;

private:
    struct CellText {
        std::string Text;
        std::wstring Wide;  // converted once, when written
    };

    bool IsFixed(int col, int row) const;
    bool IsEditable(int col, int row) const;
    void Resize();
    int FixedWidth() const;
    int FixedHeight() const;
    int ScrollableWidth() const;
    int ColLeft(int col) const;
    int RowTop(int row) const;
    int VisibleRows() const;
    int MaxTopRow() const;
    int MaxScrollX() const;
    bool HitTest(int x, int y, int& col, int& row) const;
    void InvalidateCell(int col, int row);
    void InvalidateSelection();
    void Paint(HDC__* dc, const TRect& area);
    void PaintCell(HDC__* dc, int col, int row, const TRect& rect);
    void SetTopRow(int row);
    void SetScrollX(int x);
    void UpdateScrollBars();
    void MoveTo(int col, int row, bool extend);
    bool KeyDown(unsigned key);
    void OpenEditor(bool keepText);
    void CloseEditor(bool focusGrid = false);
    void PlaceEditor();
    void EditorChanged();
    static std::intptr_t EditorProcedure(HWND__* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

    int colCount_ = 5;
    int rowCount_ = 5;
    int fixedCols_ = 1;
    int fixedRows_ = 1;
    int rowHeight_ = 24;
    std::vector<int> colWidths_;
    std::vector<std::vector<CellText>> cells_;  // [col][row]
    TGridOptions options_ = goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine;
    TCanvas* canvas_ = nullptr;

    int col_ = 1;
    int row_ = 1;
    int anchorCol_ = 1;
    int anchorRow_ = 1;
    int topRow_ = 1;
    int scrollX_ = 0;
    bool selecting_ = false;

    HWND__* editor_ = nullptr;
    void* editorClassProcedure_ = nullptr;
    bool editorOpen_ = false;
    bool settingEditorText_ = false;
    int editCol_ = -1;
    int editRow_ = -1;
};

}  // namespace vcl
