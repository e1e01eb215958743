// The string grid's view and its header row.
#include "StringGridView.h"

#include <QHeaderView>
#include <QPainter>

#include "Convert.h"
#include "StringGridModel.h"

namespace vcl {

namespace {

// The first fixed row of the grid, kept in view while the rows scroll.
class StringGridHeader : public QHeaderView {
public:
    StringGridHeader(const StringGridModel& model, DrawCellHook drawCell, QWidget* parent)
        : QHeaderView(Qt::Horizontal, parent), model_(model), drawCell_(std::move(drawCell))
    {
        setSectionsClickable(false);
        setHighlightSections(false);
        setSectionResizeMode(QHeaderView::Interactive);
        // Lets a column shrink to any width, down to zero, instead of the style's minimum.
        setMinimumSectionSize(0);
        setStretchLastSection(false);
    }

protected:
    void paintSection(QPainter* painter, const QRect& rect, int section) const override
    {
        // A section of zero width or height has nothing to paint.
        if (!rect.isValid()) return;
        // The dark fill shows through as the grid line where the cell stops short: a 64 x 24
        // section holds a 63 x 23 cell.
        const QRect cell = rect.adjusted(0, 0, -GridLineWidth, -GridLineWidth);
        painter->fillRect(rect, palette().color(QPalette::Active, QPalette::Dark));
        PaintFixedCell(*painter, cell, ToQString(model_.Cell(section, 0)), font(), palette());
        drawCell_(*painter, section, 0, FromQRect(cell), gdFixed);
    }

private:
    const StringGridModel& model_;
    DrawCellHook drawCell_;
};

}  // namespace

// The header and the delegate belong to the view and each keep a copy of drawCell, but only a
// reference to model, which must outlive them.
void StringGridView::Attach(const StringGridModel& model, const DrawCellHook& drawCell)
{
    setHorizontalHeader(new StringGridHeader(model, drawCell, this));
    verticalHeader()->hide();
    // Though hidden, the vertical header still sets the row heights, so its minimum must not hold
    // back low rows.
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setItemDelegate(new StringGridDelegate(model, drawCell, this));
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
    setCornerButtonEnabled(false);
}

}  // namespace vcl
