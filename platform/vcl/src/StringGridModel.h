// The string grid's model: it holds every cell's text and tells the view
// which cells there are, which are fixed and which can be edited.
#pragma once

#include <QAbstractTableModel>
#include <string>
#include <vector>

namespace vcl {

// The grid's cells are addressed (col, row) as the grid addresses them. The
// first fixed row, when there is one, is the view's header; the model's rows
// are the grid's rows below it.
class StringGridModel : public QAbstractTableModel {
public:
    explicit StringGridModel(QObject* parent);

    // Gives the grid cols x rows cells, keeping the text of every cell that
    // stays; the first fixedCols columns and fixedRows rows are fixed.
    void SetShape(int cols, int rows, int fixedCols, int fixedRows);
    // Whether cells outside the fixed ones can be edited.
    void SetEditable(bool editable);

    // The text of cell (col, row); empty until written. Throws
    // std::out_of_range for a cell outside the grid.
    const std::string& Cell(int col, int row) const;
    // Writes the text of cell (col, row) and tells the view, even when the
    // text is the same: a paint may be waiting on it.
    void SetCell(int col, int row, const std::string& text);

    bool IsFixed(int col, int row) const { return col < fixedCols_ || row < fixedRows_; }
    // 1 when the first row is the view's header, else 0.
    int HeaderRows() const { return fixedRows_ > 0 ? 1 : 0; }
    int GridRow(const QModelIndex& index) const { return index.row() + HeaderRows(); }
    QModelIndex IndexOf(int col, int row) const { return index(row - HeaderRows(), col); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

private:
    int RowCount() const { return cells_.empty() ? 0 : static_cast<int>(cells_.front().size()); }

    std::vector<std::vector<std::string>> cells_;  // [col][row]
    int fixedCols_ = 0;
    int fixedRows_ = 0;
    bool editable_ = false;
};

}  // namespace vcl
