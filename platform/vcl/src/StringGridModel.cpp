// The string grid's model: the cells' texts, and what the view may show and
// edit of them.
#include "StringGridModel.h"

#include "Convert.h"

namespace vcl {

StringGridModel::StringGridModel(QObject* parent) : QAbstractTableModel(parent) {}

void StringGridModel::SetShape(int cols, int rows, int fixedCols, int fixedRows)
{
    // The reset brackets every change of shape, as the view's indexes and row counts would
    // otherwise refer to cells that are gone. Counts must not be negative, because the cast to
    // size_t would make them huge.
    beginResetModel();
    cells_.resize(static_cast<std::size_t>(cols));
    // Every column gets the same length; RowCount relies on this by measuring only the first.
    for (auto& column : cells_) column.resize(static_cast<std::size_t>(rows));
    fixedCols_ = fixedCols;
    fixedRows_ = fixedRows;
    endResetModel();
}

void StringGridModel::SetEditable(bool editable)
{
    editable_ = editable;
}

const std::string& StringGridModel::Cell(int col, int row) const
{
    // A negative index turns into a huge size_t, so at() rejects it as well as one past the end.
    return cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row));
}

void StringGridModel::SetCell(int col, int row, const std::string& text)
{
    cells_.at(static_cast<std::size_t>(col)).at(static_cast<std::size_t>(row)) = text;
    // The header row has no model index (row 0 would map to -1), so its change is announced as
    // header data instead.
    if (row < HeaderRows()) {
        emit headerDataChanged(Qt::Horizontal, col, col);
    } else {
        const QModelIndex changed = IndexOf(col, row);
        emit dataChanged(changed, changed, {Qt::DisplayRole, Qt::EditRole});
    }
}

int StringGridModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent gives 0. A grid of 5 rows with 1 or more fixed
    // shows 4 here.
    return parent.isValid() ? 0 : RowCount() - HeaderRows();
}

int StringGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(cells_.size());
}

QVariant StringGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole) return ToQString(Cell(index.column(), GridRow(index)));
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

QVariant StringGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only grid row 0 appears in the header; further fixed rows are ordinary model rows that flags
    // and the delegate treat as fixed.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && HeaderRows() > 0)
        return ToQString(Cell(section, 0));
    return {};
}

Qt::ItemFlags StringGridModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    // Enabled only: a fixed cell can be neither selected nor edited, whatever editable_ says.
    if (IsFixed(index.column(), GridRow(index))) return Qt::ItemIsEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (editable_) flags |= Qt::ItemIsEditable;
    return flags;
}

bool StringGridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Edits from the view are checked against flags again, while SetCell called directly can write
    // fixed cells too.
    if (!index.isValid() || role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    SetCell(index.column(), GridRow(index), FromQString(value.toString()));
    return true;
}

}  // namespace vcl
