// Push buttons, group boxes and radio groups, with the group frame drawn as
// an etched line under the caption.
#include "vcl/StdCtrls.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include "Convert.h"
#include "RadioLayout.h"
#include "vcl/Exception.h"

namespace vcl {

TButton::TButton(TComponent* Owner) : TWinControl(Owner, new QPushButton), button_(static_cast<QPushButton*>(Widget()))
{
    QObject::connect(button_, &QPushButton::clicked, [this] { Click(); });
}

void TButton::Click()
{
    RunHandler([this] {
        if (OnClick) OnClick(this);
    });
}

void TButton::CaptionChanged()
{
    button_->setText(ToQString(Caption()));
}

namespace {

// A group's frame is an etched line with the caption on its top edge, at the
// left, as on the original platform.
class FramedGroupBox : public QGroupBox {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QFontMetrics metrics(font());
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

}  // namespace

TGroupBox::TGroupBox(TComponent* Owner)
    : TWinControl(Owner, new FramedGroupBox), box_(static_cast<QGroupBox*>(Widget()))
{
}

void TGroupBox::CaptionChanged()
{
    box_->setTitle(ToQString(Caption()));
}

namespace {

// Lays the buttons out again whenever the group's size or font changes.
class ArrangeOnChange : public QObject {
public:
    ArrangeOnChange(QObject* parent, std::function<void()> arrange) : QObject(parent), arrange_(std::move(arrange)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) arrange_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> arrange_;
};

}  // namespace

TRadioGroup::TRadioGroup(TComponent* Owner)
    : TWinControl(Owner, new FramedGroupBox), box_(static_cast<QGroupBox*>(Widget()))
{
    box_->installEventFilter(new ArrangeOnChange(box_, [this] { ArrangeButtons(); }));
}

void TRadioGroup::CaptionChanged()
{
    box_->setTitle(ToQString(Caption()));
}

void TRadioGroup::SetItems(const std::vector<std::string>& items)
{
    for (QRadioButton* button : buttons_) delete button;
    buttons_.clear();
    items_ = items;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        auto* button = new QRadioButton(ToQString(items_[i]), box_);
        // The group keeps one selection itself; the toolkit's own exclusive
        // handling would fight SetItemIndex(-1).
        button->setAutoExclusive(false);
        const int index = static_cast<int>(i);
        QObject::connect(button, &QRadioButton::clicked, [this, index] { ButtonChecked(index); });
        buttons_.push_back(button);
        button->show();
    }
    if (itemIndex_ >= static_cast<int>(items_.size())) itemIndex_ = -1;
    for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(static_cast<int>(i) == itemIndex_);
    ArrangeButtons();
}

void TRadioGroup::SetColumns(int columns)
{
    columns_ = columns < 1 ? 1 : columns;
    ArrangeButtons();
}

void TRadioGroup::SetItemIndex(int index)
{
    if (index < -1 || index >= static_cast<int>(items_.size())) index = -1;
    if (index == itemIndex_) return;
    ButtonChecked(index);
}

QRadioButton* TRadioGroup::Button(int index) const
{
    return buttons_.at(static_cast<std::size_t>(index));
}

void TRadioGroup::ButtonChecked(int index)
{
    const bool changed = index != itemIndex_;
    itemIndex_ = index;
    for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(static_cast<int>(i) == index);
    if (changed && index >= 0) {
        RunHandler([this] {
            if (OnClick) OnClick(this);
        });
    }
}

void TRadioGroup::ArrangeButtons()
{
    if (buttons_.empty()) return;
    const std::vector<TRect> rects = RadioButtonRects(static_cast<int>(buttons_.size()), columns_, box_->width(),
                                                      box_->height(), QFontMetrics(box_->font()).height());
    for (std::size_t i = 0; i < rects.size(); ++i)
        buttons_[i]->setGeometry(rects[i].Left, rects[i].Top, rects[i].Width(), rects[i].Height());
}

}  // namespace vcl
