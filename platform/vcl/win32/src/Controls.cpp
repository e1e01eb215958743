/*
 * Ties a control object to a Win32 window. The constructor creates the window hidden and stores
 * the object in the window's user data; SetParent later moves it from the parking window into a
 * container and shows it. DefaultHandler calls the procedure the window class came with, so system
 * controls keep their own behaviour. Bounds, caption and font are kept in the object as well as
 * sent to the window, and a control without its own font inherits that of its parent.
 */
#include "vcl/Controls.h"

#include <algorithm>

#include "Win32.h"

namespace vcl {

TControl::TControl(TComponent* Owner, const wchar_t* windowClass, unsigned long style, unsigned long exStyle,
                   bool topLevel)
    : TComponent(Owner)
{
    ParkingWindow();
    // WS_VISIBLE is masked out so that nothing shows before SetParent places the window. A child
    // window must have some parent at creation, hence the parking window.
    handle_ = CreateWindowExW(exStyle, windowClass, L"", style & ~static_cast<unsigned long>(WS_VISIBLE), 0, 0, 0, 0,
                              topLevel ? nullptr : ParkingWindow(), nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!handle_) throw std::runtime_error("the window of a control could not be created");
    SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const auto procedure = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(handle_, GWLP_WNDPROC));
    if (procedure == ControlProcedure) {
        classProcedure_ = reinterpret_cast<void*>(DefWindowProcW);
    } else {
        // A system class (BUTTON, EDIT): its procedure runs after ours.
        classProcedure_ = reinterpret_cast<void*>(procedure);
        SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ControlProcedure));
    }
    // Virtual calls made here stop at TControl, since the derived parts do not exist yet.
    if (!topLevel) ApplyFont();
}

TControl::~TControl()
{
    DestroyComponents();
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    if (handle_) {
        HWND window = handle_;
        // Cleared first, so that messages sent during DestroyWindow find no pointer to a
        // half-destroyed object.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        handle_ = nullptr;
        DestroyWindow(window);
    }
}

bool TControl::HandleMessage(TMessage& message)
{
    (void)message;
    return false;
}

std::intptr_t TControl::DefaultHandler(TMessage& message)
{
    // The platform's own window classes answer for their font as the
    // system's controls do.
    if (message.Msg == WM_GETFONT && classProcedure_ == reinterpret_cast<void*>(DefWindowProcW))
        return reinterpret_cast<std::intptr_t>(FontHandle(Font()));
    return CallWindowProcW(reinterpret_cast<WNDPROC>(classProcedure_), handle_, message.Msg, message.WParam,
                           message.LParam);
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    if (handle_) MoveWindow(handle_, left, top, width, height, TRUE);
}

void TControl::SetParent(TWinControl* parent)
{
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    parent_ = parent;
    if (!handle_) return;
    if (parent_) {
        parent_->children_.push_back(this);
        ::SetParent(handle_, parent_->ClientHandle());
        MoveWindow(handle_, left_, top_, width_, height_, TRUE);
        // A control without its own font now inherits from a different parent.
        ApplyFont();
        ShowWindow(handle_, SW_SHOWNA);
    } else {
        ShowWindow(handle_, SW_HIDE);
        ::SetParent(handle_, ParkingWindow());
    }
}

void TControl::SetCaption(const std::string& caption)
{
    caption_ = caption;
    CaptionChanged();
}

void TControl::CaptionChanged()
{
    if (handle_) SetWindowTextW(handle_, Widen(caption_).c_str());
}

void TControl::SetFont(const TFont& font)
{
    font_ = font;
    ownFont_ = true;
    ApplyFont();
}

const TFont& TControl::Font() const
{
    if (!ownFont_ && parent_) return parent_->Font();
    return font_;
}

void TControl::ApplyFont()
{
    FontChanged();
    // A child with its own font ends the descent, because everything below it inherits from that
    // font or a nearer one.
    if (auto* container = dynamic_cast<TWinControl*>(this)) {
        for (TControl* child : container->children_)
            if (!child->ownFont_) child->ApplyFont();
    }
}

void TControl::FontChanged()
{
    if (handle_) SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), TRUE);
}

void TControl::SetTabOrder(int order)
{
    tabOrder_ = order;
}

void TControl::SetVisible(bool visible)
{
    if (handle_) ShowWindow(handle_, visible ? SW_SHOWNA : SW_HIDE);
}

void TWinControl::ApplyTabOrder()
{
    std::vector<TControl*> ordered = children_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TControl* a, const TControl* b) { return a->TabOrder() < b->TabOrder(); });
    // Tab moves in window order, so each window is placed behind the one before it: tab orders 2,
    // 0, 1 are stacked as 0, 1, 2. Equal numbers keep the order in which the children were added.
    HWND previous = HWND_TOP;
    for (TControl* child : ordered) {
        if (!child->Handle()) continue;
        SetWindowPos(child->Handle(), previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        SetWindowLongPtrW(child->Handle(), GWL_STYLE, GetWindowLongPtrW(child->Handle(), GWL_STYLE) | WS_TABSTOP);
        previous = child->Handle();
    }
}

}  // namespace vcl
