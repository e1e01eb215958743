// Controls over the toolkit's widgets: bounds, parent, caption, font, tab
// order and visibility, and the widget's life beside its control's.
#include "vcl/Controls.h"

#include <QPointer>
#include <QWidget>
#include <algorithm>

#include "Convert.h"

namespace vcl {

// The widget can go before its control when the toolkit destroys a parent
// widget with its children; the guarded pointer notices.
struct TControl::WidgetHolder {
    QPointer<QWidget> widget;
};

TControl::TControl(TComponent* Owner, QWidget* widget)
    : TComponent(Owner), widget_(std::make_unique<WidgetHolder>(WidgetHolder{widget}))
{
}

TControl::~TControl()
{
    DestroyComponents();
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    delete widget_->widget.data();
}

QWidget* TControl::Widget() const
{
    return widget_->widget.data();
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    Widget()->setGeometry(left, top, width, height);
}

int TControl::Left() const
{
    return Widget()->x();
}
int TControl::Top() const
{
    return Widget()->y();
}
int TControl::Width() const
{
    return Widget()->width();
}
int TControl::Height() const
{
    return Widget()->height();
}

void TControl::SetParent(TWinControl* parent)
{
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    parent_ = parent;
    if (parent_) {
        parent_->children_.push_back(this);
        const QRect geometry = Widget()->geometry();
        Widget()->setParent(parent_->ClientWidget());
        Widget()->setGeometry(geometry);
        Widget()->show();
    } else {
        Widget()->setParent(nullptr);
    }
}

void TControl::SetCaption(const std::string& caption)
{
    caption_ = caption;
    CaptionChanged();
}

void TControl::SetFont(const TFont& font)
{
    font_ = font;
    FontChanged();
}

void TControl::FontChanged()
{
    QWidget* widget = Widget();
    widget->setFont(ToQFont(font_));
    QPalette palette = widget->palette();
    const QColor color = ToQColor(font_.Color, palette);
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

void TControl::SetTabOrder(int order)
{
    tabOrder_ = order;
}

void TControl::SetVisible(bool visible)
{
    Widget()->setVisible(visible);
}

void TWinControl::ApplyTabOrder()
{
    std::vector<TControl*> ordered = children_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TControl* a, const TControl* b) { return a->TabOrder() < b->TabOrder(); });
    for (std::size_t i = 1; i < ordered.size(); ++i)
        QWidget::setTabOrder(ordered[i - 1]->Widget(), ordered[i]->Widget());
}

}  // namespace vcl
