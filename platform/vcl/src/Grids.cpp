// The string grid component: its properties over the shared logic
// (GridCore), and the draw-cell event with the back end's drawing surface.
#include "vcl/Grids.h"

#include "GridCore.h"
#include "NativeControls.h"
#include "vcl/Exception.h"

namespace vcl {

// Brush.Color is read at each call, so a draw handler can change it between fills. DrawText does
// the same with Font.
void TCanvas::FillRect(const TRect& rect)
{
    native_.FillRect(rect, Brush.Color);
}

void TCanvas::DrawText(const std::string& text, const TRect& rect, unsigned flags)
{
    native_.DrawText(text, rect, flags, Font);
}

// The logic exists before the window is created, so the window can use it from the start.
TStringGrid::TStringGrid(TComponent* Owner) : TWinControl(Owner), core_(std::make_unique<GridCore>(*this))
{
    std::unique_ptr<NativeGrid> native = CreateNativeGrid(*this);
    // Attached by plain pointer before ownership moves on. The move leaves the window at the same
    // address, so the pointer stays valid until the destructor detaches it.
    core_->Attach(native.get());
    SetNative(std::move(native));
}

// Once detached, the logic makes no more calls to the window. The window must be released in this
// body, because core_ is destroyed before the base class destructor runs.
TStringGrid::~TStringGrid()
{
    // The window goes while the logic it calls is still there.
    core_->Attach(nullptr);
    DestroyComponents();
    ReleaseNative();
}

// A new count, like a new number of fixed rows or columns, closes an open edit and reduces the
// selection to one cell. Values below 1 become 1.
void TStringGrid::SetColCount(int count)
{
    core_->SetColCount(count);
}
int TStringGrid::ColCount() const
{
    return core_->ColCount();
}
void TStringGrid::SetRowCount(int count)
{
    core_->SetRowCount(count);
}
int TStringGrid::RowCount() const
{
    return core_->RowCount();
}
void TStringGrid::SetFixedCols(int count)
{
    core_->SetFixedCols(count);
}
int TStringGrid::FixedCols() const
{
    return core_->FixedCols();
}
void TStringGrid::SetFixedRows(int count)
{
    core_->SetFixedRows(count);
}
int TStringGrid::FixedRows() const
{
    return core_->FixedRows();
}
void TStringGrid::SetDefaultRowHeight(int height)
{
    core_->SetRowHeight(height);
}
int TStringGrid::DefaultRowHeight() const
{
    return core_->RowHeight();
}
// A column outside the grid throws std::out_of_range, and a negative width becomes 0.
void TStringGrid::SetColWidth(int col, int width)
{
    core_->SetColWidth(col, width);
}
int TStringGrid::ColWidth(int col) const
{
    return core_->ColWidth(col);
}
void TStringGrid::SetOptions(TGridOptions options)
{
    core_->SetOptions(options);
}
TGridOptions TStringGrid::Options() const
{
    return core_->Options();
}
// The reference points into the grid's own storage, so do not keep it across a change of the
// column or row count.
const std::string& TStringGrid::Cell(int col, int row) const
{
    return core_->Cell(col, row);
}
// If this cell is being edited, the editor shows the new text too.
void TStringGrid::SetCell(int col, int row, const std::string& text)
{
    core_->SetCell(col, row, text);
}
TRect TStringGrid::CellRect(int col, int row) const
{
    return core_->CellRect(col, row);
}
void TStringGrid::ScrollIntoView(int col, int row)
{
    core_->ScrollIntoView(col, row);
}
void TStringGrid::EditCell(int col, int row)
{
    core_->EditCell(col, row);
}
bool TStringGrid::Editing() const
{
    return core_->Editing();
}
// This and EditRow give -1 while no edit is open.
int TStringGrid::EditCol() const
{
    return core_->EditCol();
}
int TStringGrid::EditRow() const
{
    return core_->EditRow();
}
int TStringGrid::Col() const
{
    return core_->Col();
}
int TStringGrid::Row() const
{
    return core_->Row();
}
int TStringGrid::TopRow() const
{
    return core_->TopRow();
}
void TStringGrid::SetTopRow(int row)
{
    core_->SetTopRow(row);
}
// In pixels, unlike TopRow, which is a row index.
int TStringGrid::HorizontalOffset() const
{
    return core_->ScrollX();
}
bool TStringGrid::IsSelected(int col, int row) const
{
    return core_->IsSelected(col, row);
}

void TStringGrid::DrawCell(NativeCanvas& surface, int col, int row, const TRect& rect, TGridDrawState state)
{
    if (!OnDrawCell) return;
    TCanvas canvas(surface);
    canvas.Font = Font();
    // Matches the colours chosen in CellsIn: a selected cell gets highlight text unless it is the
    // focused one, which keeps the window's colours.
    if ((state & gdSelected) && !(state & gdFocused) && !(state & gdFixed)) canvas.Font.Color = clHighlightText;
    // canvas_ may point to the local canvas only while the handler runs. The previous value is put
    // back, so a draw nested in another leaves the outer one its canvas.
    TCanvas* outer = canvas_;
    canvas_ = &canvas;
    // RunHandler catches whatever the handler throws and shows it, so the line that restores
    // canvas_ is still reached.
    RunHandler([&] { OnDrawCell(this, col, row, rect, state); });
    canvas_ = outer;
}

}  // namespace vcl
