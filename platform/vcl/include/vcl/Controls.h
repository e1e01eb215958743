// Controls: components with a window of their own on screen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vcl/Types.h"

class QWidget;

namespace vcl {

class TWinControl;

class TControl : public TComponent {
public:
    ~TControl() override;

    void SetBounds(int left, int top, int width, int height);
    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;

    // The control whose client area holds this one.
    void SetParent(TWinControl* parent);
    TWinControl* Parent() const { return parent_; }

    void SetCaption(const std::string& caption);
    const std::string& Caption() const { return caption_; }

    void SetFont(const TFont& font);
    const TFont& Font() const { return font_; }

    void SetTabOrder(int order);
    int TabOrder() const { return tabOrder_; }

    void SetVisible(bool visible);

    // The toolkit's widget, for the platform itself and for tests.
    QWidget* Widget() const;

    // Where children of this control are placed.
    virtual QWidget* ClientWidget() const { return Widget(); }

protected:
    TControl(TComponent* Owner, QWidget* widget);
    virtual void CaptionChanged() {}
    virtual void FontChanged();

private:
    struct WidgetHolder;
    std::unique_ptr<WidgetHolder> widget_;
    TWinControl* parent_ = nullptr;
    std::string caption_;
    TFont font_;
    int tabOrder_ = 0;
};

class TWinControl : public TControl {
public:
    // Orders keyboard focus among the children by their tab order.
    void ApplyTabOrder();
    const std::vector<TControl*>& Controls() const { return children_; }

protected:
    using TControl::TControl;

private:
    friend class TControl;
    std::vector<TControl*> children_;
};

}  // namespace vcl
