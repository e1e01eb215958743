// The string grid on Qt: an item model over the grid's cells and an item
// view that paints the cells GridCore lays out, takes the keys, the mouse,
// the wheel and the scroll bars to GridCore, and holds the in-place line
// editor where GridCore places it.
#include <QAbstractItemView>
#include <QAbstractTableModel>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <optional>

#include "GridCore.h"
#include "QtPart.h"
#include "QtTestingAccess.h"

namespace vcl {

namespace {

// The cells as Qt's item classes see them: row r of the model is row r of
// the grid, fixed rows included.
class StringGridModel : public QAbstractTableModel {
public:
    StringGridModel(TStringGrid& grid, QObject* parent) : QAbstractTableModel(parent), grid_(grid) {}

    // The model keeps no copy of the cells, so nothing happens between the two calls. The reset
    // only makes the view drop indexes that belong to the former shape.
    void Reshaped()
    {
        beginResetModel();
        endResetModel();
    }
    void CellChanged(int col, int row)
    {
        // index() gives an invalid index outside the table, and dataChanged needs valid ones, so a
        // cell beyond the present shape is passed over.
        if (row >= rowCount() || col >= columnCount()) return;
        emit dataChanged(index(row, col), index(row, col), {Qt::DisplayRole, Qt::EditRole});
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        // A table is flat: under a valid parent there are no rows, otherwise each cell would seem
        // to hold a table of its own.
        return parent.isValid() ? 0 : grid_.RowCount();
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : grid_.ColCount();
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
        return ToQString(grid_.Cell(index.column(), index.row()));
    }
    // Fixed cells stay enabled but can be neither selected nor edited; for the others GridCore
    // decides whether editing is allowed.
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid()) return Qt::NoItemFlags;
        if (grid_.Core().IsFixed(index.column(), index.row())) return Qt::ItemIsEnabled;
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (grid_.Core().IsEditable(index.column(), index.row())) flags |= Qt::ItemIsEditable;
        return flags;
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        // Asking flags() again keeps writes out of fixed cells and those GridCore holds closed to
        // editing, whoever calls.
        if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
        grid_.SetCell(index.column(), index.row(), FromQString(value.toString()));
        return true;
    }

private:
    TStringGrid& grid_;
};

// Wraps the painter that paintEvent has already prepared for one cell. It holds references only,
// so it must not outlive that painter or palette.
class QtCanvas : public NativeCanvas {
public:
    QtCanvas(QPainter& painter, const QPalette& palette) : painter_(painter), palette_(palette) {}
    void FillRect(const TRect& rect, TColor color) override
    {
        painter_.fillRect(ToQRect(rect), ToQColor(color, palette_));
    }
    void DrawText(const std::string& text, const TRect& rect, unsigned flags, const TFont& font) override
    {
        const QRect box = ToQRect(rect);
        int alignment = Qt::AlignLeft;
        // DT_VCENTER counts only together with DT_SINGLELINE; without the latter the text wraps
        // and starts at the top.
        if (flags & DT_SINGLELINE) {
            alignment |= Qt::TextSingleLine;
            alignment |= (flags & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
        } else {
            alignment |= Qt::AlignTop | Qt::TextWordWrap;
        }
        painter_.save();
        // Intersecting keeps the clip paintEvent set for the cell, so a rectangle larger than the
        // cell cannot spill over its neighbours. The save and restore around it undo clip, font
        // and pen for the next call.
        painter_.setClipRect(box, Qt::IntersectClip);
        painter_.setFont(ToQFont(font));
        painter_.setPen(ToQColor(font.Color, palette_));
        painter_.drawText(box, alignment, ToQString(text));
        painter_.restore();
    }

private:
    QPainter& painter_;
    const QPalette& palette_;
};

// Tab and Backtab give the same GridKey, so callers must pass Shifted() along to keep the
// direction. No value means that the key is not a grid command and may be text.
std::optional<GridKey> GridKeyOf(int key)
{
    switch (key) {
    case Qt::Key_Up:
        return GridKey::Up;
    case Qt::Key_Down:
        return GridKey::Down;
    case Qt::Key_Left:
        return GridKey::Left;
    case Qt::Key_Right:
        return GridKey::Right;
    case Qt::Key_PageUp:
        return GridKey::PageUp;
    case Qt::Key_PageDown:
        return GridKey::PageDown;
    case Qt::Key_Home:
        return GridKey::Home;
    case Qt::Key_End:
        return GridKey::End;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return GridKey::Tab;
    case Qt::Key_F2:
        return GridKey::F2;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return GridKey::Enter;
    case Qt::Key_Escape:
        return GridKey::Escape;
    default:
        return std::nullopt;
    }
}

// Qt reports Shift+Tab as Key_Backtab, which therefore counts as shifted by itself.
bool Shifted(const QKeyEvent& event)
{
    return (event.modifiers() & Qt::ShiftModifier) || event.key() == Qt::Key_Backtab;
}

// Keeps no selection, current cell or layout of its own: input goes to GridCore, and painting and
// hit tests ask it for the result. Both the grid and its core are held by reference and must
// outlive the view.
class StringGridView : public QAbstractItemView {
public:
    explicit StringGridView(TStringGrid& grid) : grid_(grid), core_(grid.Core())
    {
        model_ = new StringGridModel(grid, this);
        setModel(model_);
        setFrameShape(QFrame::StyledPanel);
        setFrameShadow(QFrame::Sunken);
        setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
        // Qt's own editing, selection and Tab handling are switched off from here on, since they
        // would act beside GridCore on the same keys and clicks.
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setSelectionMode(QAbstractItemView::NoSelection);
        setFocusPolicy(Qt::StrongFocus);
        setTabKeyNavigation(false);
        // paintEvent fills both the cells and the area beyond them, so a background erased first
        // would only be painted over.
        viewport()->setAutoFillBackground(false);
    }

    StringGridModel& Model() const { return *model_; }

    // The editor, created on first use.
    QLineEdit& Editor()
    {
        if (!editor_) {
            // As a child of the viewport the editor uses the same coordinates as the cell
            // rectangles, and it is deleted with the viewport.
            editor_ = new QLineEdit(viewport());
            editor_->setFrame(false);
            editor_->setTextMargins(1, 0, 1, 0);
            editor_->hide();
            editor_->installEventFilter(this);
            // textEdited fires for the user's typing but not for setText(), so text that GridCore
            // puts into the editor is not reported back to it.
            QObject::connect(editor_, &QLineEdit::textEdited,
                             [this](const QString& text) { core_.EditorTextChanged(FromQString(text)); });
        }
        // Set on each call, so that an editor created earlier follows a font changed since.
        editor_->setFont(font());
        return *editor_;
    }
    // The line edit is only hidden after use, so its existence does not show that it is open;
    // GridCore's editing state does.
    QLineEdit* OpenEditor() const { return editor_ && core_.Editing() ? editor_.data() : nullptr; }

    void SyncScrollBars()
    {
        // setRange() and setValue() can lead to scrollContentsBy(), which would write half-updated
        // positions back to GridCore; the flag holds that off until both bars are set.
        syncing_ = true;
        const ScrollRange vertical = core_.VerticalRange();
        // Max is the last position, inclusive. With Max 9 and Page 4 the bar runs from 0 to 6,
        // where positions 6 to 9 fill the page. If everything fits, the range collapses to 0.
        verticalScrollBar()->setRange(0, std::max(0, vertical.Max - vertical.Page + 1));
        verticalScrollBar()->setPageStep(std::max(1, vertical.Page));
        verticalScrollBar()->setSingleStep(1);
        verticalScrollBar()->setValue(vertical.Position);
        const ScrollRange horizontal = core_.HorizontalRange();
        horizontalScrollBar()->setRange(0, std::max(0, horizontal.Max - horizontal.Page + 1));
        horizontalScrollBar()->setPageStep(std::max(1, horizontal.Page));
        horizontalScrollBar()->setSingleStep(LinePixels);
        horizontalScrollBar()->setValue(horizontal.Position);
        syncing_ = false;
    }

    QRect visualRect(const QModelIndex& index) const override
    {
        if (!index.isValid()) return {};
        return ToQRect(core_.CellRect(index.column(), index.row()));
    }
    // The hint is ignored; GridCore alone decides how far to scroll.
    void scrollTo(const QModelIndex& index, ScrollHint) override
    {
        if (index.isValid()) core_.ScrollIntoView(index.column(), index.row());
    }
    QModelIndex indexAt(const QPoint& point) const override
    {
        int col = 0;
        int row = 0;
        return core_.HitTest(point.x(), point.y(), col, row) ? model_->index(row, col) : QModelIndex();
    }

protected:
    // Qt's cursor never moves from here, because the arrow and page keys go to GridCore in
    // keyPressEvent.
    QModelIndex moveCursor(CursorAction, Qt::KeyboardModifiers) override { return currentIndex(); }
    int horizontalOffset() const override { return core_.ScrollX(); }
    int verticalOffset() const override
    {
        // The scroll bar counts rows, but this offset is in pixels. With one fixed row and top row
        // 5 it is four times the row height plus line width.
        return (core_.TopRow() - core_.FixedRows()) * (core_.RowHeight() + GridLineWidth);
    }
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }
    void updateGeometries() override { SyncScrollBars(); }

    // The distances passed in are ignored and the absolute bar values read instead. The vertical
    // value counts scrollable rows only: value 3 with one fixed row makes row 4 the top row.
    void scrollContentsBy(int, int) override
    {
        if (syncing_) return;
        core_.SetTopRow(core_.FixedRows() + verticalScrollBar()->value());
        core_.SetScrollX(horizontalScrollBar()->value());
    }

    // QWidget::event() tries Tab as a focus change before keyPressEvent() is called, so it has to
    // be caught here. It is reported as handled even if GridCore has no use for it.
    bool event(QEvent* event) override
    {
        // Tab moves between cells, not to the next control.
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
                keyPressEvent(key);
                return true;
            }
        }
        return QAbstractItemView::event(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        // Commands come first; a key GridCore declines falls through and may still count as text.
        if (const auto key = GridKeyOf(event->key())) {
            if (core_.KeyDown(*key, Shifted(*event))) return;
        }
        const QString text = event->text();
        // isPrint() keeps out control characters, such as the carriage return that Enter carries.
        // CharTyped() comes last, so GridCore is asked only about real text.
        if (!text.isEmpty() && text.at(0).isPrint() && core_.CharTyped()) {
            QLineEdit& editor = Editor();
            editor.setText(editor.text() + text);
            // setText() does not emit textEdited, so GridCore has to be told of the new text by
            // hand.
            core_.EditorTextChanged(FromQString(editor.text()));
            return;
        }
        // An ignored key travels on to the parent widget.
        event->ignore();
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        // Any button takes the focus, before GridCore hears of the click. If the editor had it,
        // eventFilter sees it go to the grid and reports no loss.
        setFocus(Qt::MouseFocusReason);
        if (event->button() != Qt::LeftButton) return;
        core_.MouseDown(event->position().toPoint().x(), event->position().toPoint().y(),
                        (event->modifiers() & Qt::ShiftModifier) != 0, false);
    }
    // Qt sends this in place of the second press, so it must reach GridCore as a MouseDown of its
    // own, marked as double.
    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton) return;
        core_.MouseDown(event->position().toPoint().x(), event->position().toPoint().y(), false, true);
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (event->buttons() & Qt::LeftButton)
            core_.MouseMove(event->position().toPoint().x(), event->position().toPoint().y());
    }
    void mouseReleaseEvent(QMouseEvent*) override { core_.MouseUp(); }
    void wheelEvent(QWheelEvent* event) override
    {
        // Fine wheels and touchpads send less than the 120 units of a notch, so the rest is
        // carried over. Three steps of 50 add up to 150: one notch is sent and 30 stay. Division
        // truncates towards zero, so downward turns behave alike.
        wheelDelta_ += event->angleDelta().y();
        const int notches = wheelDelta_ / 120;
        wheelDelta_ -= notches * 120;
        if (notches != 0) core_.Wheel(notches);
        event->accept();
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QAbstractItemView::resizeEvent(event);
        core_.Resized();
    }
    // Gaining or losing the focus repaints just the current cell, where the focus mark belongs.
    void focusInEvent(QFocusEvent*) override { viewport()->update(ToQRect(core_.CellRect(core_.Col(), core_.Row()))); }
    void focusOutEvent(QFocusEvent*) override { viewport()->update(ToQRect(core_.CellRect(core_.Col(), core_.Row()))); }

    // Sees the editor's events before the editor does. A key GridCore takes is swallowed; one it
    // declines goes on to the line edit, for instance to move the caret. Once editing has ended
    // nothing is passed to GridCore, though the filter stays installed.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == editor_ && core_.Editing()) {
            if (event->type() == QEvent::KeyPress) {
                auto* key = static_cast<QKeyEvent*>(event);
                if (const auto gridKey = GridKeyOf(key->key())) {
                    if (core_.EditorKey(*gridKey, Shifted(*key))) return true;
                }
            } else if (event->type() == QEvent::FocusOut) {
                // The focus going to the grid itself is no focus loss.
                QWidget* next = QApplication::focusWidget();
                if (next != this) core_.EditorFocusLost();
            }
        }
        return QAbstractItemView::eventFilter(watched, event);
    }

    // Paints in layers, each over the last: line colour, background, raised edge, text, the grid's
    // DrawCell, focus mark. Only cells touching the exposed rectangle are asked for.
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(viewport());
        const QPalette& colours = palette();
        const QColor window = ToQColor(clWindow, colours);
        for (const TRect& area : core_.BeyondCells()) painter.fillRect(ToQRect(area), window);
        // While the editor is open it has the focus in the grid's place, and the grid still counts
        // as focused.
        const bool focused = hasFocus() || (editor_ && editor_->hasFocus());
        for (const CellPaint& cell : core_.CellsIn(FromQRect(event->rect()), focused)) {
            painter.save();
            painter.setClipRect(ToQRect(cell.Box));
            const QColor background = ToQColor(cell.Background, colours);
            // Box includes the grid lines and Cell does not. Filling Box with the line colour and
            // then Cell with the background leaves the lines standing as the uncovered strip.
            painter.fillRect(ToQRect(cell.Box), cell.Lines ? ToQColor(cell.Line, colours) : background);
            const QRect box = ToQRect(cell.Cell);
            painter.fillRect(box, background);
            if (cell.Fixed) {
                // A raised edge: light at the top and left, shadow opposite.
                painter.setPen(colours.color(QPalette::Light));
                painter.drawLine(box.topLeft(), box.topRight());
                painter.drawLine(box.topLeft(), box.bottomLeft());
                painter.setPen(colours.color(QPalette::Mid));
                painter.drawLine(box.bottomLeft(), box.bottomRight());
                painter.drawLine(box.topRight(), box.bottomRight());
            }
            const std::string& text = grid_.Cell(cell.Col, cell.Row);
            if (!text.empty()) {
                // Two pixels stay free on either side: in a cell 64 wide the text gets 60 and is
                // cut off there.
                const QRect textBox = box.adjusted(2, 0, -2, 0);
                painter.setClipRect(textBox, Qt::IntersectClip);
                painter.setFont(font());
                painter.setPen(ToQColor(cell.Text, colours));
                painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, ToQString(text));
                // Widens the clip to the whole box again, or DrawCell and the focus mark would be
                // cut at the text margins.
                painter.setClipRect(ToQRect(cell.Box));
            }
            QtCanvas canvas(painter, colours);
            // Runs after the default text so that it can cover it, and before the focus mark so
            // that the mark stays visible.
            grid_.DrawCell(canvas, cell.Col, cell.Row, cell.Cell, cell.State);
            if (cell.FocusMark) {
                painter.setPen(QPen(colours.color(QPalette::Text), 1, Qt::DotLine));
                painter.setBrush(Qt::NoBrush);
                // A one-pixel outline reaches one pixel past the rectangle's width and height,
                // hence the smaller size to stay inside the cell.
                painter.drawRect(box.adjusted(0, 0, -1, -1));
            }
            painter.restore();
        }
    }

private:
    TStringGrid& grid_;
    GridCore& core_;
    StringGridModel* model_;
    // Guarded, because the viewport owns the editor and may delete it.
    QPointer<QLineEdit> editor_;
    bool syncing_ = false;
    // Wheel movement not yet amounting to a notch; its size stays below 120.
    int wheelDelta_ = 0;
};

// Carries requests made through NativeGrid to the view. QtPart owns the view but its pointer turns
// null if Qt deletes the widget first, which is why many methods test View().
class QtGrid : public QtPart<NativeGrid>, public QtGridEditor {
public:
    explicit QtGrid(TStringGrid& grid) : QtPart<NativeGrid>(new StringGridView(grid)) {}

    // The cast holds because the constructor passes in a StringGridView and nothing here replaces
    // it; null stays null.
    StringGridView* View() const { return static_cast<StringGridView*>(Widget()); }

    int ClientWidth() const override { return View() ? View()->viewport()->width() : 0; }
    int ClientHeight() const override { return View() ? View()->viewport()->height() : 0; }
    void Invalidate(const TRect& rect) override
    {
        if (View()) View()->viewport()->update(ToQRect(rect));
    }
    void InvalidateAll() override
    {
        if (!View()) return;
        // The number of rows or columns may have changed too, so the model is reset as well as the
        // picture.
        View()->Model().Reshaped();
        View()->viewport()->update();
    }
    // update() has already queued the repaint, and the event loop delivers it.
    void PaintPending() override {}
    // No pixels are shifted; the whole area is painted anew from GridCore's current position.
    void Scroll(int, int, const TRect& area) override { Invalidate(area); }
    void UpdateScrollBars() override
    {
        if (View()) View()->SyncScrollBars();
    }
    bool HasFocus() const override
    {
        return View() && (View()->hasFocus() || (View()->OpenEditor() && View()->OpenEditor()->hasFocus()));
    }
    void OpenEditor(const TRect& rect, const std::string& text, bool selectAll) override
    {
        QLineEdit& editor = View()->Editor();
        editor.setText(ToQString(text));
        editor.setGeometry(ToQRect(rect));
        // The editor must be visible before it is given the focus, and the text must be in place
        // before it is selected or the caret set to its end.
        editor.show();
        editor.setFocus(Qt::OtherFocusReason);
        if (selectAll)
            editor.selectAll();
        else
            editor.end(false);
    }
    void PlaceEditor(const TRect& rect, bool visible) override
    {
        QLineEdit& editor = View()->Editor();
        editor.setGeometry(ToQRect(rect));
        editor.setVisible(visible);
    }
    void SetEditorText(const std::string& text) override
    {
        QLineEdit& editor = View()->Editor();
        const QString shown = ToQString(text);
        // setText() moves the caret to the end and drops the selection, so equal text is left
        // alone and typing in the middle is not disturbed.
        if (editor.text() != shown) editor.setText(shown);
    }
    void CloseEditor(bool focusGrid) override
    {
        if (!View()) return;
        QLineEdit& editor = View()->Editor();
        // The focus moves before the editor is hidden, since Qt would otherwise pass it to another
        // widget. If it is already elsewhere, it is not pulled back.
        if (focusGrid && editor.hasFocus()) View()->setFocus(Qt::OtherFocusReason);
        editor.hide();
    }
    void SetFont(const TFont& font) override
    {
        QtPart<NativeGrid>::SetFont(font);
        // An editor already created takes the new font at the next call of the view's Editor().
        if (View()) View()->viewport()->update();
    }

    QLineEdit* Editor() const override { return View() ? View()->OpenEditor() : nullptr; }
};

}  // namespace

std::unique_ptr<NativeGrid> CreateNativeGrid(TStringGrid& grid)
{
    return std::make_unique<QtGrid>(grid);
}

}  // namespace vcl
