// Controls: their state, the parent's list of children, the font a child
// takes from its parent and the tab order, told to the back end's part.
#include "vcl/Controls.h"

#include <algorithm>

#include "NativeControls.h"

namespace vcl {

namespace {

void Unlink(std::vector<TControl*>& siblings, TControl* control)
{
    siblings.erase(std::remove(siblings.begin(), siblings.end(), control), siblings.end());
}

}  // namespace

TControl::TControl(TComponent* Owner) : TComponent(Owner) {}

TControl::~TControl()
{
    // Owned components go first, while this control's native part still exists, so their widgets
    // are gone before it is released. The base destructor then finds nothing left to destroy.
    DestroyComponents();
    if (parent_) Unlink(parent_->children_, this);
    native_.reset();
}

// Runs before ~TControl, so the children are cut loose before owned ones are destroyed there;
// otherwise they would unlink themselves from a list that no longer exists.
TWinControl::~TWinControl()
{
    for (TControl* child : children_) child->parent_ = nullptr;
    children_.clear();
}

void TControl::SetNative(std::unique_ptr<NativeControl> native)
{
    native_ = std::move(native);
    // A new part knows no font yet, so it gets the effective one at once.
    ApplyFont();
}

void TControl::ReleaseNative()
{
    native_.reset();
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    bounds_ = TRect{left, top, left + width, top + height};
    if (native_) native_->SetBounds(bounds_);
}

void TControl::SetParent(TWinControl* parent)
{
    if (parent_) Unlink(parent_->children_, this);
    parent_ = parent;
    if (parent_) parent_->children_.push_back(this);
    if (!native_) return;
    native_->SetParent(parent_ ? parent_->native_.get() : nullptr);
    // Bounds and font are sent again after the move, as an inherited font may differ under the new
    // parent.
    native_->SetBounds(bounds_);
    ApplyFont();
}

void TControl::SetCaption(const std::string& caption)
{
    caption_ = caption;
    if (native_) native_->SetCaption(caption_);
}

void TControl::SetFont(const TFont& font)
{
    font_ = font;
    ownFont_ = true;
    ApplyFont();
}

// Climbs the parents until one has a font of its own; the topmost control's font serves if none
// has.
const TFont& TControl::Font() const
{
    if (!ownFont_ && parent_) return parent_->Font();
    return font_;
}

// Goes down the tree but stops at a child with its own font, since everything below takes its font
// from there or lower.
void TControl::ApplyFont()
{
    if (native_) native_->SetFont(Font());
    if (auto* container = dynamic_cast<TWinControl*>(this)) {
        for (TControl* child : container->children_)
            if (!child->ownFont_) child->ApplyFont();
    }
}

void TControl::SetTabOrder(int order)
{
    tabOrder_ = order;
}

void TControl::SetVisible(bool visible)
{
    visible_ = visible;
    if (native_) native_->SetVisible(visible);
}

void TWinControl::ApplyTabOrder()
{
    std::vector<TControl*> ordered = children_;
    // Equal orders keep the sequence in which the children were added: orders 2, 0, 2 give the
    // second, first, third child. Every child needs its native part by now.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TControl* a, const TControl* b) { return a->TabOrder() < b->TabOrder(); });
    NativeControl* previous = nullptr;
    for (TControl* child : ordered) {
        child->Native().FollowInTabOrder(previous);
        previous = &child->Native();
    }
}

}  // namespace vcl
