// The string grid's delegate: how a cell is painted (fixed cells raised,
// then the grid's owner drawing) and how a value cell is edited.
#pragma once

#include <QStyledItemDelegate>
#include <functional>

#include "vcl/Grids.h"

namespace vcl {

class StringGridModel;

// Cell sizes exclude the line drawn at each cell's right and bottom.
constexpr int GridLineWidth = 1;

// The owner drawing that follows the grid's own painting of cell (col, row)
// in rect, with painter still set up for the cell.
using DrawCellHook = std::function<void(QPainter& painter, int col, int row, const TRect& rect, TGridDrawState state)>;

// Fixed cells: button face, a raised edge, the text on one line at the left.
void PaintFixedCell(QPainter& painter, const QRect& rect, const QString& text, const QFont& font,
                    const QPalette& palette);

// Paints every body cell, then hands it to the owner drawing; edits value
// cells with a line editor whose every change reaches the cell at once.
class StringGridDelegate : public QStyledItemDelegate {
public:
    StringGridDelegate(const StringGridModel& model, DrawCellHook drawCell, QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    const StringGridModel& model_;
    DrawCellHook drawCell_;
};

}  // namespace vcl
