// The string grid's delegate: painting of body cells, fixed ones included,
// and the line editor of value cells.
#include "StringGridDelegate.h"

#include <QLineEdit>
#include <QPainter>

#include "Convert.h"
#include "StringGridModel.h"

namespace vcl {

void PaintFixedCell(QPainter& painter, const QRect& rect, const QString& text, const QFont& font,
                    const QPalette& palette)
{
    // The owner drawing continues with this same painter, so the pen, font and clip set here must
    // be undone by restore at the end.
    painter.save();
    painter.fillRect(rect, palette.color(QPalette::Active, QPalette::Button));
    painter.setPen(palette.color(QPalette::Active, QPalette::Light));
    painter.drawLine(rect.topLeft(), rect.topRight());
    painter.drawLine(rect.topLeft(), rect.bottomLeft());
    // Drawn after the light edges, so the darker colour wins at the two corners they share, top
    // right and bottom left.
    painter.setPen(palette.color(QPalette::Active, QPalette::Mid));
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
    painter.drawLine(rect.topRight(), rect.bottomRight());
    painter.setFont(font);
    painter.setPen(palette.color(QPalette::Active, QPalette::Text));
    // Two pixels are kept free on each side: a 50 pixel wide cell leaves 46 for text, and the clip
    // cuts longer text there.
    const QRect textRect = rect.adjusted(2, 0, -2, 0);
    painter.setClipRect(textRect);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter.restore();
}

// The model is kept by reference and must outlive the delegate. drawCell must hold a callable,
// since paint calls it without a check.
StringGridDelegate::StringGridDelegate(const StringGridModel& model, DrawCellHook drawCell, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), drawCell_(std::move(drawCell))
{
}

void StringGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int col = index.column();
    // Model rows start below the header: with a fixed row, model row 0 is grid row 1, and the hook
    // expects grid rows.
    const int row = model_.GridRow(index);
    TGridDrawState state = 0;
    // Fixed cells bypass the style's painting and report gdFixed alone, never selected or focused.
    if (model_.IsFixed(col, row)) {
        state |= gdFixed;
        PaintFixedCell(*painter, option.rect, index.data(Qt::DisplayRole).toString(), option.font, option.palette);
    } else {
        QStyledItemDelegate::paint(painter, option, index);
        if (option.state & QStyle::State_Selected) state |= gdSelected;
        if (option.state & QStyle::State_HasFocus) state |= gdFocused;
    }
    drawCell_(*painter, col, row, FromQRect(option.rect), state);
}

QWidget* StringGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    auto* self = const_cast<StringGridDelegate*>(this);
    // textEdited fires for typing but not for setText, so setEditorData cannot set off another
    // commit. Each commit makes the view call setModelData, and the model's dataChanged then leads
    // back to setEditorData. The signal is not const, hence the cast.
    QObject::connect(editor, &QLineEdit::textEdited, self, [self, editor] { emit self->commitData(editor); });
    return editor;
}

void StringGridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* line = static_cast<QLineEdit*>(editor);
    const QString text = index.data(Qt::EditRole).toString();
    // Leave the cursor alone when the cell only echoes what was typed.
    if (line->text() != text) line->setText(text);
}

void StringGridDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    model->setData(index, static_cast<QLineEdit*>(editor)->text(), Qt::EditRole);
}

}  // namespace vcl
