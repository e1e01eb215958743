// The window probe on the Qt back end: QTest's keys and mouse, grabbed
// pixels, and the widgets' own state.
#include "WindowProbe.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <filesystem>

#include <vcl/QtTesting.h>

namespace probe {

namespace {

using vcl::testing::WidgetOf;

// Where the control's client coordinates start: a grid's viewport, a
// form's client widget, else the widget itself.
QWidget* ClientWidget(const vcl::TControl& control)
{
    if (auto* grid = dynamic_cast<const vcl::TStringGrid*>(&control)) return vcl::testing::ViewOf(*grid)->viewport();
    if (auto* form = dynamic_cast<const vcl::TForm*>(&control)) return vcl::testing::ClientOf(*form);
    return WidgetOf(control);
}

// An open cell editor comes first, then whichever child of the control has the focus, and last the
// control's own widget.
QWidget* KeyTarget(const vcl::TControl& control)
{
    if (auto* grid = dynamic_cast<const vcl::TStringGrid*>(&control)) {
        if (QLineEdit* editor = vcl::testing::EditorOf(*grid)) return editor;
    }
    QWidget* own = WidgetOf(control);
    QWidget* focus = QApplication::focusWidget();
    if (focus && own->isAncestorOf(focus)) return focus;
    return own;
}

Qt::Key QtKey(Key key)
{
    switch (key) {
    case Key::Up:
        return Qt::Key_Up;
    case Key::Down:
        return Qt::Key_Down;
    case Key::Left:
        return Qt::Key_Left;
    case Key::Right:
        return Qt::Key_Right;
    case Key::PageUp:
        return Qt::Key_PageUp;
    case Key::PageDown:
        return Qt::Key_PageDown;
    case Key::Home:
        return Qt::Key_Home;
    case Key::End:
        return Qt::Key_End;
    case Key::Tab:
        return Qt::Key_Tab;
    // The main keyboard's key; Qt has a separate code, Key_Enter, for the one on the number pad.
    case Key::Enter:
        return Qt::Key_Return;
    case Key::Escape:
        return Qt::Key_Escape;
    case Key::F2:
        return Qt::Key_F2;
    }
    return Qt::Key_unknown;
}

vcl::TColor FromQColor(const QColor& color)
{
    return vcl::RGBColor(color.red(), color.green(), color.blue());
}

}  // namespace

void Settle()
{
    // Handling an event can post others, such as a layout that leads to a paint, so several rounds
    // are run. The waits alone take about 50 ms.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QTest::qWait(10);
    }
}

void Repaint(const vcl::TControl& control)
{
    // Paints at once for a visible widget, where update() would queue it, so the drawing handlers
    // have run on return.
    ClientWidget(control)->repaint();
}

bool ShowAndWait(vcl::TForm& form)
{
    form.Show();
    QMainWindow* window = vcl::testing::WindowOf(form);
    const bool exposed = QTest::qWaitForWindowExposed(window);
    // Keyboard focus needs an active window. This is done even when the wait has failed; the
    // caller learns of that from the result.
    window->activateWindow();
    Settle();
    return exposed;
}

void Press(const vcl::TControl& control, Key key, bool shift)
{
    QTest::keyClick(KeyTarget(control), QtKey(key), shift ? Qt::ShiftModifier : Qt::NoModifier);
}

void Type(const vcl::TControl& control, const std::string& text)
{
    // As an input method gives a character: its text, whatever the key.
    for (const QChar c : QString::fromUtf8(text)) {
        // An ASCII character gets the key code of its capital, so "a" is sent as Key_A with the
        // text "a". For others the key is unknown and the text alone carries them.
        const int key = c.unicode() < 0x80 ? QKeySequence(QString(c).toUpper())[0].key() : Qt::Key_unknown;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        // The target is looked up for each event, not once: the first press may go to the grid and
        // open an editor, which then has to receive the release and the characters that follow.
        QApplication::sendEvent(KeyTarget(control), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(KeyTarget(control), &release);
    }
}

void Click(const vcl::TControl& control, int x, int y, bool shift)
{
    // The position counts from the client area's corner, the same origin as the grid's cell
    // rectangles.
    QTest::mouseClick(ClientWidget(control), Qt::LeftButton, shift ? Qt::ShiftModifier : Qt::NoModifier, QPoint(x, y));
}

void DoubleClick(const vcl::TControl& control, int x, int y)
{
    QTest::mouseDClick(ClientWidget(control), Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
}

void ClickItem(const vcl::TRadioGroup& group, int index)
{
    // Without a position QTest clicks the middle of the widget.
    QTest::mouseClick(vcl::testing::RadioButtonOf(group, index), Qt::LeftButton);
}

void ClickButton(const vcl::TButton& button)
{
    QTest::mouseClick(WidgetOf(button), Qt::LeftButton);
}

void Wheel(const vcl::TControl& control, int notches)
{
    QWidget* target = ClientWidget(control);
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    // Qt counts 120 for one notch of a usual wheel. Positive values turn the wheel away from the
    // user, which scrolls up.
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, notches * 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

namespace {
// What a drag of the scroll box does to the bar: the slider held down and
// moved, then let go.
void Drag(QScrollBar* bar, int position)
{
    bar->setSliderDown(true);
    // Qt bounds the position to the bar's range, so a request far past the end lands on the last
    // position.
    bar->setSliderPosition(position);
    bar->setSliderDown(false);
}
}  // namespace

void DragVerticalThumb(const vcl::TStringGrid& grid, int position)
{
    Drag(vcl::testing::ViewOf(grid)->verticalScrollBar(), position);
}

void DragHorizontalThumb(const vcl::TStringGrid& grid, int position)
{
    Drag(vcl::testing::ViewOf(grid)->horizontalScrollBar(), position);
}

int VerticalThumb(const vcl::TStringGrid& grid)
{
    // The first position is 0, which for the grid is the first row below the fixed ones.
    return vcl::testing::ViewOf(grid)->verticalScrollBar()->value();
}

void Focus(const vcl::TControl& control)
{
    QWidget* widget = WidgetOf(control);
    // The window is activated first, because QApplication reports a focus widget just for the
    // active window. Settle lets the change arrive before the caller sends keys.
    widget->activateWindow();
    widget->setFocus(Qt::OtherFocusReason);
    Settle();
}

bool HasFocus(const vcl::TControl& control)
{
    QWidget* focus = QApplication::focusWidget();
    // A child with the focus counts as well, so an open cell editor also makes this true for its
    // grid.
    return focus && (focus == WidgetOf(control) || WidgetOf(control)->isAncestorOf(focus));
}

bool IsShown(const vcl::TControl& control)
{
    // False as well when the widget itself is not hidden but a parent is.
    return WidgetOf(control)->isVisible();
}

vcl::TColor PixelAt(const vcl::TControl& control, int x, int y)
{
    // Renders the widget anew into an image instead of reading the screen. This runs the paint
    // code, so drawing handlers are called by it.
    return FromQColor(ClientWidget(control)->grab().toImage().pixelColor(x, y));
}

std::vector<vcl::TColor> Pixels(const vcl::TControl& control, const vcl::TRect& rect)
{
    // One picture serves the whole rectangle. The colours come row by row, with the right and
    // bottom edges left out: a 3 x 2 rectangle gives 6 entries.
    const QImage image = ClientWidget(control)->grab().toImage();
    std::vector<vcl::TColor> pixels;
    for (int y = rect.Top; y < rect.Bottom; ++y)
        for (int x = rect.Left; x < rect.Right; ++x) pixels.push_back(FromQColor(image.pixelColor(x, y)));
    return pixels;
}

vcl::TColor SystemColor(const vcl::TControl& control, vcl::TColor color)
{
    // The active group is used whatever the window's state, so the expected colour does not depend
    // on the focus.
    const QPalette& palette = WidgetOf(control)->palette();
    switch (color) {
    case vcl::clWindow:
        // Base is Qt's background for text and item views; its Window role is the general
        // background of a window.
        return FromQColor(palette.color(QPalette::Active, QPalette::Base));
    case vcl::clBtnFace:
        return FromQColor(palette.color(QPalette::Active, QPalette::Button));
    case vcl::clWindowText:
        return FromQColor(palette.color(QPalette::Active, QPalette::Text));
    case vcl::clHighlight:
        return FromQColor(palette.color(QPalette::Active, QPalette::Highlight));
    default:
        // Other values are taken as plain colours and returned unchanged.
        return color;
    }
}

vcl::TRect ClientRect(const vcl::TControl& control)
{
    const QWidget* client = ClientWidget(control);
    return vcl::TRect{0, 0, client->width(), client->height()};
}

bool IsChecked(const vcl::TRadioGroup& group, int index)
{
    return vcl::testing::RadioButtonOf(group, index)->isChecked();
}

vcl::TRect ItemBounds(const vcl::TRadioGroup& group, int index)
{
    const QRect r = vcl::testing::RadioButtonOf(group, index)->geometry();
    // Built from the width because QRect::right() is the last pixel inside: left 10 and width 80
    // give 89 there, while TRect needs 90.
    return vcl::TRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

std::string ShownCaption(const vcl::TControl& control)
{
    QWidget* widget = WidgetOf(control);
    // Buttons and group boxes keep their caption in properties of their own; other widgets fall
    // through to the window title.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
    if (auto* box = qobject_cast<QGroupBox*>(widget)) return box->title().toStdString();
    return widget->windowTitle().toStdString();
}

vcl::TRect ShownBounds(const vcl::TControl& control)
{
    // A window's frame included, as a form is placed by it.
    QWidget* widget = WidgetOf(control);
    const QRect r = widget->isWindow() ? widget->frameGeometry() : widget->geometry();
    return vcl::TRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

bool ShownInside(const vcl::TControl& child, const vcl::TControl& parent)
{
    // The parent must be the direct one. For a form that is its client widget, not the window
    // around it.
    return WidgetOf(child)->parentWidget() == ClientWidget(parent);
}

std::string EditorText(const vcl::TStringGrid& grid)
{
    QLineEdit* editor = vcl::testing::EditorOf(grid);
    // An empty result means either no open editor or one without text; Editing tells them apart.
    return editor ? editor->text().toStdString() : std::string();
}

std::vector<std::string> MenuTitles(const vcl::TForm& form)
{
    std::vector<std::string> titles;
    // Goes through the bar's own entries and not into their menus.
    for (QAction* action : vcl::testing::WindowOf(form)->menuBar()->actions())
        titles.push_back(action->text().toStdString());
    return titles;
}

bool ShowsJapanese(const vcl::TControl& control, std::string& shown)
{
    // QFontInfo gives the family actually in use, which can differ from the one asked for. The
    // name is handed back in both outcomes.
    const QString family = QFontInfo(WidgetOf(control)->font()).family();
    shown = family.toStdString();
    return QFontDatabase::writingSystems(family).contains(QFontDatabase::Japanese);
}

bool ShowsBusyCursor(const vcl::TControl&)
{
    // The override cursor belongs to the whole application, so the control does not matter. The
    // pointer is null when none is set.
    const QCursor* cursor = QApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::WaitCursor;
}

std::string ProgramFolder()
{
    // The link names the running executable, whatever path it was started by. parent_path drops
    // the last separator, so it is added again to match ExtractFilePath.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

}  // namespace probe
