// The string grid's logic, free of any toolkit and shared by the back ends:
// the cells, the shape and sizes, geometry and hit-testing, scrolling,
// keyboard and mouse navigation, the selection and the in-place edit. The
// back end's window (NativeGrid) paints what this lays out and hands it the
// user's input.
#pragma once

#include <string>
#include <vector>

#include "vcl/Grids.h"

namespace vcl {

class NativeGrid;

// Every cell has a line at its right and bottom; cell sizes exclude it.
constexpr int GridLineWidth = 1;
// Rows the mouse wheel scrolls per notch, and pixels a scroll-bar arrow
// moves the columns.
constexpr int WheelRows = 3;
constexpr int LinePixels = 16;

enum class GridKey { Up, Down, Left, Right, PageUp, PageDown, Home, End, Tab, F2, Enter, Escape };

// How one cell is painted: its rectangle without the lines, the box with
// them (clipped so that a scrolled cell never reaches into the fixed rows
// and columns), its draw state and colours.
struct CellPaint {
    int Col = 0;
    int Row = 0;
    TRect Cell;
    TRect Box;
    TGridDrawState State = 0;
    bool Fixed = false;
    bool Lines = false;
    bool FocusMark = false;
    TColor Background = clWindow;
    TColor Line = clBtnFace;
    TColor Text = clWindowText;
};

// What the scroll bars show: a range of 0 to Max with Page in view.
struct ScrollRange {
    int Max = 0;
    int Page = 0;
    int Position = 0;
};

class GridCore {
public:
    explicit GridCore(TStringGrid& grid);
    void Attach(NativeGrid* native) { native_ = native; }

    // Shape and sizes.
    void SetColCount(int count);
    void SetRowCount(int count);
    void SetFixedCols(int count);
    void SetFixedRows(int count);
    void SetRowHeight(int height);
    void SetColWidth(int col, int width);
    void SetOptions(TGridOptions options);
    int ColCount() const { return colCount_; }
    int RowCount() const { return rowCount_; }
    int FixedCols() const { return fixedCols_; }
    int FixedRows() const { return fixedRows_; }
    int RowHeight() const { return rowHeight_; }
    int ColWidth(int col) const;
    TGridOptions Options() const { return options_; }

    const std::string& Cell(int col, int row) const;
    void SetCell(int col, int row, const std::string& text);

    // Geometry, in the grid's client coordinates.
    bool IsFixed(int col, int row) const { return col < fixedCols_ || row < fixedRows_; }
    bool IsEditable(int col, int row) const;
    TRect CellRect(int col, int row) const;
    int FixedWidth() const;
    int FixedHeight() const;
    int VisibleRows() const;
    bool HitTest(int x, int y, int& col, int& row) const;
    // The cells that reach into area, each as it is to be painted, and the
    // parts of the client area beyond the last column and row (window colour).
    std::vector<CellPaint> CellsIn(const TRect& area, bool focused) const;
    std::vector<TRect> BeyondCells() const;
    ScrollRange VerticalRange() const;
    ScrollRange HorizontalRange() const;

    // State.
    int Col() const { return col_; }
    int Row() const { return row_; }
    int TopRow() const { return topRow_; }
    int ScrollX() const { return scrollX_; }
    bool IsSelected(int col, int row) const;
    bool Editing() const { return editing_; }
    int EditCol() const { return editCol_; }
    int EditRow() const { return editRow_; }

    // Scrolling and navigation.
    void SetTopRow(int row);
    void SetScrollX(int x);
    void ScrollIntoView(int col, int row);
    void MoveTo(int col, int row, bool extend);
    void EditCell(int col, int row);

    // The user's input, as the back end receives it.
    bool KeyDown(GridKey key, bool shift);
    // A printable character typed on the grid: true when it opened an edit
    // that the character is to go to.
    bool CharTyped();
    void MouseDown(int x, int y, bool shift, bool doubleClick);
    void MouseMove(int x, int y);
    void MouseUp();
    void Wheel(int notches);
    void Resized();
    // The editor's text changed by the user; a key in the editor (true when
    // the grid took it); the editor lost the focus to another window.
    void EditorTextChanged(const std::string& text);
    bool EditorKey(GridKey key, bool shift);
    void EditorFocusLost();

private:
    void Reshape();
    void ClampScroll();
    int ScrollableWidth() const;
    int ColLeft(int col) const;
    int RowTop(int row) const;
    int MaxTopRow() const;
    int MaxScrollX() const;
    int ClientWidth() const;
    int ClientHeight() const;
    void InvalidateCell(int col, int row);
    void InvalidateSelection();
    void OpenEditor(bool keepText);
    void CloseEditor(bool focusGrid);
    void CancelEdit();
    void PlaceEditor();
    std::string& CellAt(int col, int row);

    TStringGrid& grid_;
    NativeGrid* native_ = nullptr;
    int colCount_ = 5;
    int rowCount_ = 5;
    int fixedCols_ = 1;
    int fixedRows_ = 1;
    int rowHeight_ = 24;
    std::vector<int> colWidths_;
    std::vector<std::vector<std::string>> cells_;  // [col][row]
    TGridOptions options_ = goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine;

    int col_ = 1;
    int row_ = 1;
    int anchorCol_ = 1;
    int anchorRow_ = 1;
    int topRow_ = 1;
    int scrollX_ = 0;
    bool selecting_ = false;

    bool editing_ = false;
    bool settingEditorText_ = false;
    int editCol_ = -1;
    int editRow_ = -1;
    std::string textBeforeEdit_;
    std::string editorText_;
};

}  // namespace vcl
