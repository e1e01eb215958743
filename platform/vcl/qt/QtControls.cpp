// The Qt parts of forms, buttons, group boxes and radio groups: a
// QMainWindow with a client widget, QPushButton, a group box drawn as an
// etched frame, and radio buttons laid out by RadioButtonRects.
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QMainWindow>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include "MenuBar.h"
#include "QtPart.h"
#include "QtTestingAccess.h"
#include "RadioLayout.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

namespace vcl {

// Implements the window parts of forms, buttons and groups with Qt widgets. The shared components
// push captions, sizes, colours and selections down through the NativeControl interfaces, and a
// user's click travels back up through the component's Click or ItemClicked. Each clickable part
// holds a reference to its component, which must therefore outlive the part's widgets. QtAccess
// reaches the widgets behind a part and throws std::bad_cast for one that is not a QtWidgetAccess.
QtWidgetAccess& QtAccess(const NativeControl& native)
{
    return dynamic_cast<QtWidgetAccess&>(const_cast<NativeControl&>(native));
}

// Qt keeps the text colour in the palette, not in the font, and widgets read it from different
// roles, so the same colour goes into all three; FramedGroupBox, for one, draws its caption with
// WindowText.
void ApplyQtFont(QWidget& widget, const TFont& font)
{
    widget.setFont(ToQFont(font));
    QPalette palette = widget.palette();
    const QColor color = ToQColor(font.Color, palette);
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

namespace {

class QtForm : public QtPart<NativeForm> {
public:
    // The base is built before window_, so Widget() already returns the new main window here.
    QtForm() : QtPart<NativeForm>(new QMainWindow), window_(static_cast<QMainWindow*>(Widget()))
    {
        client_ = new QWidget(window_);
        window_->setCentralWidget(client_);
    }

    QWidget* ClientWidget() const override { return client_; }
    void SetCaption(const std::string& caption) override { window_->setWindowTitle(ToQString(caption)); }
    void SetClientSize(int width, int height) override
    {
        clientWidth_ = width;
        clientHeight_ = height;
        client_->setMinimumSize(width, height);
        // Only a menu bar already given through SetMenu counts. With a bar 22 pixels high, a 640 x
        // 480 client area needs a window of 640 x 502.
        const int menuHeight = hasMenu_ ? window_->menuBar()->sizeHint().height() : 0;
        window_->resize(width, height + menuHeight);
    }
    void SetPosition(int left, int top) override { window_->move(left, top); }
    void SetColor(TColor color) override
    {
        QPalette palette = window_->palette();
        palette.setColor(QPalette::Window, ToQColor(color, palette));
        window_->setPalette(palette);
        // Without this Qt need not paint the Window colour behind the form's contents.
        window_->setAutoFillBackground(true);
    }
    void SetMenu(const TMainMenu* menu) override
    {
        hasMenu_ = menu != nullptr;
        // Fill the bar before showing it; for null the old entries stay in the bar, which is only
        // hidden.
        if (menu) PopulateMenuBar(*menu, *window_->menuBar());
        window_->menuBar()->setVisible(hasMenu_);
    }
    void Show() override { window_->show(); }
    void Close() override { window_->close(); }

private:
    QMainWindow* window_;
    QWidget* client_;
    bool hasMenu_ = false;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
};

class QtButton : public QtPart<NativeControl> {
public:
    explicit QtButton(TButton& button) : QtPart<NativeControl>(new QPushButton)
    {
        QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked, [&button] { button.Click(); });
    }
    void SetCaption(const std::string& caption) override
    {
        static_cast<QPushButton*>(Widget())->setText(ToQString(caption));
    }
};

// A group's frame is an etched line with the caption on its top edge, at the
// left.
class FramedGroupBox : public QGroupBox {
protected:
    // Draws a light rectangle and then a darker one a pixel up and left of it, which gives the
    // etched look. The caption comes last, on a patch of background that interrupts the top line.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QFontMetrics metrics(font());
        // The top line runs through the middle of the caption's height. The 2 pixels taken off
        // leave room for the pen and the shifted copy: in a box 100 wide the frame covers columns
        // 0 to 98 and the copy 1 to 99.
        const QRect frame = rect().adjusted(0, metrics.height() / 2, -2, -2);
        painter.setPen(palette().color(QPalette::Light));
        painter.drawRect(frame.translated(1, 1));
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(frame);
        if (title().isEmpty()) return;
        const QRect caption(8, 0, metrics.horizontalAdvance(title()) + 4, metrics.height());
        painter.fillRect(caption, palette().color(QPalette::Window));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(caption, Qt::AlignCenter | Qt::TextSingleLine, title());
    }
};

template <class Interface>
class QtGroupPart : public QtPart<Interface> {
public:
    QtGroupPart() : QtPart<Interface>(new FramedGroupBox) {}
    void SetCaption(const std::string& caption) override { Box()->setTitle(ToQString(caption)); }
    // The base depends on the template parameter, so Widget() is found only through this->.
    QGroupBox* Box() const { return static_cast<QGroupBox*>(this->Widget()); }
};

// Lays the buttons out again whenever the group's size or font changes.
class ArrangeOnChange : public QObject {
public:
    ArrangeOnChange(QObject* parent, std::function<void()> arrange) : QObject(parent), arrange_(std::move(arrange)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt has already applied the new size or font when these events arrive, so arrange_
        // measures current values. The event is then passed on, not swallowed.
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) arrange_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> arrange_;
};

class QtRadioGroup : public QtGroupPart<NativeRadioGroup>, public QtRadioButtons {
public:
    explicit QtRadioGroup(TRadioGroup& group) : group_(group)
    {
        // The box is the filter's parent and deletes it.
        Box()->installEventFilter(new ArrangeOnChange(Box(), [this] { Arrange(); }));
    }
    void SetItems(const std::vector<std::string>& items) override
    {
        // Deleting a button also takes it out of the box. The new ones start unchecked, so a
        // selection has to be set again through SetChecked.
        for (QRadioButton* button : buttons_) delete button;
        buttons_.clear();
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto* button = new QRadioButton(ToQString(items[i]), Box());
            // The group keeps one selection itself; the toolkit's own
            // exclusive handling would fight SetItemIndex(-1).
            button->setAutoExclusive(false);
            const int index = static_cast<int>(i);
            // The clicked signal comes from clicks, not from setChecked, so SetChecked cannot call
            // back into ItemClicked. The index is captured by value because the loop variable is
            // gone by then.
            QObject::connect(button, &QRadioButton::clicked, [this, index] { group_.ItemClicked(index); });
            buttons_.push_back(button);
            // A child added to a box that is already visible stays hidden until shown.
            button->show();
        }
        Arrange();
    }
    void SetChecked(int index) override
    {
        // An index of -1 matches no button and so clears them all.
        for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(static_cast<int>(i) == index);
    }
    void SetColumns(int columns) override
    {
        columns_ = columns;
        Arrange();
    }
    // Throws std::out_of_range for an index without a button; -1 becomes a huge unsigned value and
    // throws too.
    QRadioButton* Button(int index) const override { return buttons_.at(static_cast<std::size_t>(index)); }

private:
    // Runs after a change of items, columns, size or font, since the rectangles depend on all
    // four. Rectangle i belongs to button i, in the order of SetItems.
    void Arrange()
    {
        if (buttons_.empty()) return;
        const std::vector<TRect> rects = RadioButtonRects(static_cast<int>(buttons_.size()), columns_, Box()->width(),
                                                          Box()->height(), QFontMetrics(Box()->font()).height());
        for (std::size_t i = 0; i < rects.size(); ++i) buttons_[i]->setGeometry(ToQRect(rects[i]));
    }

    TRadioGroup& group_;
    std::vector<QRadioButton*> buttons_;
    int columns_ = 1;
};

}  // namespace

std::unique_ptr<NativeForm> CreateNativeForm(TForm&)
{
    return std::make_unique<QtForm>();
}

std::unique_ptr<NativeControl> CreateNativeButton(TButton& button)
{
    return std::make_unique<QtButton>(button);
}

std::unique_ptr<NativeControl> CreateNativeGroupBox(TGroupBox&)
{
    return std::make_unique<QtGroupPart<NativeControl>>();
}

std::unique_ptr<NativeRadioGroup> CreateNativeRadioGroup(TRadioGroup& group)
{
    return std::make_unique<QtRadioGroup>(group);
}

}  // namespace vcl
