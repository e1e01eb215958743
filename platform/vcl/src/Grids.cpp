// The string grid component: its properties and cell access over the model
// that holds the cells, the view that shows them, and the draw-cell event.
#include "vcl/Grids.h"

#include <QHeaderView>
#include <QPainter>

#include "Convert.h"
#include "StringGridModel.h"
#include "StringGridView.h"
#include "vcl/Exception.h"

namespace vcl {

TStringGrid::TStringGrid(TComponent* Owner)
    : TWinControl(Owner, new StringGridView),
      view_(static_cast<StringGridView*>(Widget())),
      model_(new StringGridModel(view_))
{
    view_->Attach(*model_, [this](QPainter& painter, int col, int row, const TRect& rect, TGridDrawState state) {
        DrawCell(painter, col, row, rect, state);
    });
    Resize();
    view_->setModel(model_);
    SetOptions(options_);
    SetDefaultRowHeight(rowHeight_);
}

TStringGrid::~TStringGrid() = default;

QTableView* TStringGrid::View() const
{
    return view_;
}

void TStringGrid::Resize()
{
    colWidths_.resize(static_cast<std::size_t>(colCount_), 64);
    model_->SetShape(colCount_, rowCount_, fixedCols_, fixedRows_);
    view_->horizontalHeader()->setVisible(fixedRows_ > 0);
    for (int col = 0; col < colCount_; ++col)
        view_->setColumnWidth(col, colWidths_[static_cast<std::size_t>(col)] + GridLineWidth);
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
    rowHeight_ = height;
    view_->verticalHeader()->setDefaultSectionSize(height + GridLineWidth);
    view_->horizontalHeader()->setFixedHeight(height + GridLineWidth);
}

void TStringGrid::SetColWidth(int col, int width)
{
    colWidths_.at(static_cast<std::size_t>(col)) = width;
    view_->setColumnWidth(col, width + GridLineWidth);
}

int TStringGrid::ColWidth(int col) const
{
    return colWidths_.at(static_cast<std::size_t>(col));
}

void TStringGrid::SetOptions(TGridOptions options)
{
    options_ = options;
    model_->SetEditable((options & goEditing) != 0);
    view_->setShowGrid((options & (goVertLine | goHorzLine)) != 0);
    view_->setSelectionMode((options & goRangeSelect) ? QAbstractItemView::ContiguousSelection
                                                      : QAbstractItemView::SingleSelection);
    view_->setEditTriggers((options & goEditing)
                               ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                     QAbstractItemView::AnyKeyPressed
                               : QAbstractItemView::NoEditTriggers);
}

const std::string& TStringGrid::Cell(int col, int row) const
{
    return model_->Cell(col, row);
}

void TStringGrid::SetCell(int col, int row, const std::string& text)
{
    model_->SetCell(col, row, text);
}

TRect TStringGrid::CellRect(int col, int row) const
{
    if (row < model_->HeaderRows()) {
        QHeaderView* header = view_->horizontalHeader();
        return FromQRect(QRect(header->sectionViewportPosition(col), -header->height(),
                               header->sectionSize(col) - GridLineWidth, header->height() - GridLineWidth));
    }
    return FromQRect(view_->visualRect(model_->IndexOf(col, row)));
}

void TStringGrid::ScrollIntoView(int col, int row)
{
    if (row >= model_->HeaderRows()) view_->scrollTo(model_->IndexOf(col, row));
}

void TStringGrid::EditCell(int col, int row)
{
    const QModelIndex index = model_->IndexOf(col, row);
    view_->setCurrentIndex(index);
    view_->edit(index);
}

void TStringGrid::DrawCell(QPainter& painter, int col, int row, const TRect& rect, TGridDrawState state)
{
    if (!OnDrawCell) return;
    painter.save();
    const QPalette& palette = view_->palette();
    TCanvas canvas(painter, palette);
    canvas.Font = Font();
    if ((state & gdSelected) && !(state & gdFixed)) canvas.Font.Color = clHighlightText;
    TCanvas* outer = canvas_;
    canvas_ = &canvas;
    RunHandler([&] { OnDrawCell(this, col, row, rect, state); });
    canvas_ = outer;
    painter.restore();
}

}  // namespace vcl
