// Controls: components with a window of their own on screen, each a Win32
// window (HWND) created hidden and placed under its parent's client area
// when it gets one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vcl/Types.h"

struct HWND__;

namespace vcl {

class TWinControl;

// One window message as the control's own handling sees it.
struct TMessage {
    unsigned Msg;
    std::uintptr_t WParam;
    std::intptr_t LParam;
    std::intptr_t Result;
};

class TControl : public TComponent {
public:
    ~TControl() override;

    void SetBounds(int left, int top, int width, int height);
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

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

    // The control's window; null once the window is gone.
    HWND__* Handle() const { return handle_; }
    // Where children of this control are placed.
    virtual HWND__* ClientHandle() const { return handle_; }

    // The control's own handling of a message sent to its window; false
    // leaves the message to the window's class.
    virtual bool HandleMessage(TMessage& message);
    // A notification code (BN_CLICKED, EN_CHANGE, ...) this control sent to
    // its parent.
    virtual void Notified(unsigned code) { (void)code; }

    // The window's class procedure, for the platform's window procedure.
    std::intptr_t DefaultHandler(TMessage& message);
    // Called when the window is being destroyed.
    void WindowDestroyed() { handle_ = nullptr; }

protected:
    // Creates the control's window of class windowClass, hidden, under the
    // platform's parking window (a form passes topLevel).
    TControl(TComponent* Owner, const wchar_t* windowClass, unsigned long style, unsigned long exStyle,
             bool topLevel = false);
    virtual void CaptionChanged();
    virtual void FontChanged();
    // Applies the effective font to this control and to every child that has
    // none of its own.
    void ApplyFont();

private:
    friend class TWinControl;
    HWND__* handle_ = nullptr;
    void* classProcedure_ = nullptr;
    TWinControl* parent_ = nullptr;
    std::string caption_;
    TFont font_;
    bool ownFont_ = false;
    int tabOrder_ = 0;
    int left_ = 0;
    int top_ = 0;
    int width_ = 0;
    int height_ = 0;
};

class TWinControl : public TControl {
public:
    // Orders keyboard focus among the children by their tab order (the
    // windows' order, which the dialog manager's Tab follows).
    void ApplyTabOrder();
    const std::vector<TControl*>& Controls() const { return children_; }

protected:
    using TControl::TControl;

private:
    friend class TControl;
    std::vector<TControl*> children_;
};

}  // namespace vcl
