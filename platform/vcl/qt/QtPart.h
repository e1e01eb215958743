// What every Qt part of a control shares: its widget, guarded (the toolkit
// may delete it with its parent first), and bounds, parent, font,
// visibility and tab order told to the widget.
#pragma once

#include <QPointer>
#include <QWidget>

#include "Convert.h"
#include "NativeControls.h"

namespace vcl {

class QtWidgetAccess {
public:
    virtual ~QtWidgetAccess() = default;
    virtual QWidget* Widget() const = 0;
    // Where the widgets of child controls go.
    virtual QWidget* ClientWidget() const { return Widget(); }
};

// The Qt side of a control's part (every part of this back end has one).
QtWidgetAccess& QtAccess(const NativeControl& native);

// Sets widget's font and the text colours of its palette.
void ApplyQtFont(QWidget& widget, const TFont& font);

template <class Interface>
class QtPart : public Interface, public QtWidgetAccess {
public:
    explicit QtPart(QWidget* widget) : widget_(widget) {}
    ~QtPart() override { delete widget_.data(); }
    QtPart(const QtPart&) = delete;
    QtPart& operator=(const QtPart&) = delete;

    QWidget* Widget() const override { return widget_.data(); }

    void SetBounds(const TRect& bounds) override
    {
        if (QWidget* widget = Widget()) widget->setGeometry(ToQRect(bounds));
    }
    void SetParent(NativeControl* parent) override
    {
        QWidget* widget = Widget();
        if (!widget) return;
        const QRect geometry = widget->geometry();
        widget->setParent(parent ? QtAccess(*parent).ClientWidget() : nullptr);
        widget->setGeometry(geometry);
        if (parent && visible_) widget->show();
    }
    void SetCaption(const std::string&) override {}
    void SetFont(const TFont& font) override
    {
        if (QWidget* widget = Widget()) ApplyQtFont(*widget, font);
    }
    void SetVisible(bool visible) override
    {
        visible_ = visible;
        if (QWidget* widget = Widget()) widget->setVisible(visible);
    }
    void FollowInTabOrder(NativeControl* previous) override
    {
        if (previous && Widget()) QWidget::setTabOrder(QtAccess(*previous).Widget(), Widget());
    }

private:
    QPointer<QWidget> widget_;
    bool visible_ = true;
};

}  // namespace vcl
