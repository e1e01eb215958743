#include "vcl/Grids.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>

#include "Convert.h"
#include "vcl/Exception.h"

namespace vcl {

namespace {

// Cell sizes exclude the line drawn at each cell's right and bottom.
constexpr int GridLineWidth = 1;

// Fixed cells: button face, a raised edge, the text on one line at the left.
void PaintFixedCell(QPainter& painter, const QRect& rect, const QString& text, const QFont& font,
                    const QPalette& palette)
{
    painter.save();
    painter.fillRect(rect, palette.color(QPalette::Active, QPalette::Button));
    painter.setPen(palette.color(QPalette::Active, QPalette::Light));
    painter.drawLine(rect.topLeft(), rect.topRight());
    painter.drawLine(rect.topLeft(), rect.bottomLeft());
    painter.setPen(palette.color(QPalette::Active, QPalette::Mid));
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
    painter.drawLine(rect.topRight(), rect.bottomRight());
    painter.setFont(font);
    painter.setPen(palette.color(QPalette::Active, QPalette::Text));
    const QRect textRect = rect.adjusted(2, 0, -2, 0);
    painter.setClipRect(textRect);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter.restore();
}

}  // namespace

TCanvas::TCanvas(QPainter& painter, const QPalette& palette) : painter_(painter), palette_(palette) {}

void TCanvas::FillRect(const TRect& rect)
{
    painter_.fillRect(ToQRect(rect), ToQColor(Brush.Color, palette_));
}

void TCanvas::DrawText(const std::string& text, const TRect& rect, unsigned flags)
{
    const QRect box = ToQRect(rect);
    int alignment = Qt::AlignLeft;
    if (flags & DT_SINGLELINE) {
        alignment |= Qt::TextSingleLine;
        alignment |= (flags & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
    } else {
        alignment |= Qt::AlignTop | Qt::TextWordWrap;
    }
    painter_.save();
    painter_.setClipRect(box);
    painter_.setFont(ToQFont(Font));
    painter_.setPen(ToQColor(Font.Color, palette_));
    painter_.drawText(box, alignment, ToQString(text));
    painter_.restore();
}

// The grid's rows below the first fixed row, which the header shows.
class StringGridModel : public QAbstractTableModel {
public:
    StringGridModel(TStringGrid& grid, QObject* parent) : QAbstractTableModel(parent), grid_(grid) {}

    int HeaderRows() const { return grid_.fixedRows_ > 0 ? 1 : 0; }
    int GridRow(const QModelIndex& index) const { return index.row() + HeaderRows(); }
    QModelIndex IndexOf(int col, int row) const { return index(row - HeaderRows(), col); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : grid_.rowCount_ - HeaderRows();
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : grid_.colCount_;
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid()) return {};
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return ToQString(grid_.Cell(index.column(), GridRow(index)));
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
        return {};
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && HeaderRows() > 0)
            return ToQString(grid_.Cell(section, 0));
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid()) return Qt::NoItemFlags;
        if (grid_.IsFixed(index.column(), GridRow(index))) return Qt::ItemIsEnabled;
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (grid_.options_ & goEditing) flags |= Qt::ItemIsEditable;
        return flags;
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (!index.isValid() || role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
        grid_.SetCell(index.column(), GridRow(index), FromQString(value.toString()));
        return true;
    }

    void Reset()
    {
        beginResetModel();
        endResetModel();
    }

    void CellChanged(int col, int row)
    {
        if (row < HeaderRows()) {
            emit headerDataChanged(Qt::Horizontal, col, col);
        } else {
            const QModelIndex changed = IndexOf(col, row);
            emit dataChanged(changed, changed, {Qt::DisplayRole, Qt::EditRole});
        }
    }

private:
    TStringGrid& grid_;
};

// Draws every body cell, then hands it to the draw-cell event; edits value
// cells with a line editor whose every change reaches the cell at once.
class StringGridDelegate : public QStyledItemDelegate {
public:
    StringGridDelegate(TStringGrid& grid, QObject* parent) : QStyledItemDelegate(parent), grid_(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int col = index.column();
        const int row = grid_.model_->GridRow(index);
        TGridDrawState state = 0;
        if (grid_.IsFixed(col, row)) {
            state |= gdFixed;
            PaintFixedCell(*painter, option.rect, index.data(Qt::DisplayRole).toString(), option.font, option.palette);
        } else {
            QStyledItemDelegate::paint(painter, option, index);
            if (option.state & QStyle::State_Selected) state |= gdSelected;
            if (option.state & QStyle::State_HasFocus) state |= gdFocused;
        }
        grid_.DrawCell(*painter, col, row, FromQRect(option.rect), state);
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        auto* editor = new QLineEdit(parent);
        editor->setFrame(false);
        auto* self = const_cast<StringGridDelegate*>(this);
        QObject::connect(editor, &QLineEdit::textEdited, self, [self, editor] { emit self->commitData(editor); });
        return editor;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        auto* line = static_cast<QLineEdit*>(editor);
        const QString text = index.data(Qt::EditRole).toString();
        // Leave the cursor alone when the cell only echoes what was typed.
        if (line->text() != text) line->setText(text);
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        model->setData(index, static_cast<QLineEdit*>(editor)->text(), Qt::EditRole);
    }

private:
    TStringGrid& grid_;
};

// The first fixed row of the grid, kept in view while the rows scroll.
class StringGridHeader : public QHeaderView {
public:
    StringGridHeader(TStringGrid& grid, QWidget* parent) : QHeaderView(Qt::Horizontal, parent), grid_(grid)
    {
        setSectionsClickable(false);
        setHighlightSections(false);
        setSectionResizeMode(QHeaderView::Interactive);
        setMinimumSectionSize(0);
        setStretchLastSection(false);
    }

protected:
    void paintSection(QPainter* painter, const QRect& rect, int section) const override
    {
        if (!rect.isValid()) return;
        const QRect cell = rect.adjusted(0, 0, -GridLineWidth, -GridLineWidth);
        painter->fillRect(rect, palette().color(QPalette::Active, QPalette::Dark));
        PaintFixedCell(*painter, cell, ToQString(grid_.Cell(section, 0)), font(), palette());
        grid_.DrawCell(*painter, section, 0, FromQRect(cell), gdFixed);
    }

private:
    TStringGrid& grid_;
};

class StringGridView : public QTableView {
public:
    StringGridView() = default;

    void Attach(TStringGrid& grid)
    {
        setHorizontalHeader(new StringGridHeader(grid, this));
        verticalHeader()->hide();
        verticalHeader()->setMinimumSectionSize(0);
        verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        setItemDelegate(new StringGridDelegate(grid, this));
        setTextElideMode(Qt::ElideNone);
        setWordWrap(false);
        setCornerButtonEnabled(false);
    }
};

TStringGrid::TStringGrid(TComponent* Owner)
    : TWinControl(Owner, new StringGridView), view_(static_cast<StringGridView*>(Widget())), model_(nullptr)
{
    view_->Attach(*this);
    model_ = new StringGridModel(*this, view_);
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

bool TStringGrid::IsFixed(int col, int row) const
{
    return col < fixedCols_ || row < fixedRows_;
}

void TStringGrid::Resize()
{
    cells_.resize(static_cast<std::size_t>(colCount_));
    for (auto& column : cells_) column.resize(static_cast<std::size_t>(rowCount_));
    colWidths_.resize(static_cast<std::size_t>(colCount_), 64);
    model_->Reset();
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
    view_->setShowGrid((options & (goVertLine | goHorzLine)) != 0);
    view_->setSelectionMode((options & goRangeSelect) ? QAbstractItemView::ContiguousSelection
                                                      : QAbstractItemView::SingleSelection);
    view_->setEditTriggers((options & goEditing) ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                                       QAbstractItemView::AnyKeyPressed
                                                 : QAbstractItemView::NoEditTriggers);
}

const std::string& TStringGrid::Cell(int col, int row) const
{
    return cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row));
}

void TStringGrid::SetCell(int col, int row, const std::string& text)
{
    cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row)) = text;
    // Always repaint, even for the same text: a paint may be waiting on it.
    model_->CellChanged(col, row);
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
