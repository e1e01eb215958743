// Controls: components with a window of their own on screen. A control keeps
// its state (bounds, caption, font, parent and children) itself; its window
// is the back end's part, reached through a private pointer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vcl/Types.h"

namespace vcl {

class TWinControl;
class NativeControl;

class TControl : public TComponent {
public:
    ~TControl() override;

    void SetBounds(int left, int top, int width, int height);
    int Left() const { return bounds_.Left; }
    int Top() const { return bounds_.Top; }
    int Width() const { return bounds_.Width(); }
    int Height() const { return bounds_.Height(); }

    // The control whose client area holds this one.
    void SetParent(TWinControl* parent);
    TWinControl* Parent() const { return parent_; }

    void SetCaption(const std::string& caption);
    const std::string& Caption() const { return caption_; }

    // A control without a font of its own takes its parent's.
    void SetFont(const TFont& font);
    const TFont& Font() const;

    void SetTabOrder(int order);
    int TabOrder() const { return tabOrder_; }

    void SetVisible(bool visible);
    bool Visible() const { return visible_; }

    // The back end's part of the control; only the platform knows its type.
    NativeControl& Native() const { return *native_; }

protected:
    explicit TControl(TComponent* Owner);
    // Each concrete control hands over its back end's part once, in its
    // constructor, before anything else is set.
    void SetNative(std::unique_ptr<NativeControl> native);
    // Lets the back end's part go before the control's own members do (for
    // a control whose part calls back into it while it is torn down).
    void ReleaseNative();
    // Pushes the effective font to the back end's part and to every child
    // that has none of its own.
    void ApplyFont();

private:
    friend class TWinControl;
    std::unique_ptr<NativeControl> native_;
    TWinControl* parent_ = nullptr;
    TRect bounds_;
    std::string caption_;
    TFont font_;
    bool ownFont_ = false;
    bool visible_ = true;
    int tabOrder_ = 0;
};

class TWinControl : public TControl {
public:
    // Children that outlive this control (owned elsewhere) are left without
    // a parent.
    ~TWinControl() override;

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
