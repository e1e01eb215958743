// What every Win32 part of a control shares: its window, created hidden
// under the parking window (a form's at the top level), subclassed so that
// the part sees its messages first, and bounds, parent, caption, font,
// visibility and tab order told to the window.
#pragma once

#include <stdexcept>

#include "Win32.h"

namespace vcl {

// Owns one window for a control and keeps the bounds, font and visibility that must outlast a
// change of parent. Messages are meant to reach the part through the pointer in GWLP_USERDATA, and
// DefaultHandler passes on to the class's own procedure what the part does not finish. Once the
// window is gone handle_ is null, and the setters then only store their values or do nothing.
template <class Interface>
class Win32Part : public Interface, public Win32Window {
public:
    Win32Part(const wchar_t* windowClass, DWORD style, DWORD exStyle, bool topLevel = false)
    {
        ParkingWindow();
        handle_ = CreateWindowExW(exStyle, windowClass, L"", style & ~static_cast<DWORD>(WS_VISIBLE), 0, 0, 0, 0,
                                  topLevel ? nullptr : ParkingWindow(), nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!handle_) throw std::runtime_error("the window of a control could not be created");
        // The cast matters: with two base classes the Win32Window part may lie at another address
        // than this, and the reader must cast back to exactly that type.
        SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<Win32Window*>(this)));
        const auto procedure = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(handle_, GWLP_WNDPROC));
        // A class registered with ControlProcedure has nothing beneath it; keeping that as
        // classProcedure_ would make DefaultHandler call itself round in circles.
        if (procedure == ControlProcedure) {
            classProcedure_ = DefWindowProcW;
        } else {
            // A system class (BUTTON, EDIT): its procedure runs after ours.
            classProcedure_ = procedure;
            SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ControlProcedure));
        }
    }
    ~Win32Part() override
    {
        if (!handle_) return;
        HWND window = handle_;
        // The pointer is cleared before DestroyWindow, as the derived part is already destroyed
        // and must get no more messages.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        handle_ = nullptr;
        DestroyWindow(window);
    }
    Win32Part(const Win32Part&) = delete;
    Win32Part& operator=(const Win32Part&) = delete;

    HWND Handle() const override { return handle_; }
    void WindowDestroyed() override { handle_ = nullptr; }
    LRESULT DefaultHandler(TMessage& message) override
    {
        // The platform's own window classes answer for their font as the
        // system's controls do.
        if (message.Msg == WM_GETFONT && classProcedure_ == DefWindowProcW)
            return reinterpret_cast<LRESULT>(FontHandle(font_));
        return CallWindowProcW(classProcedure_, handle_, message.Msg, message.WParam, message.LParam);
    }

    void SetBounds(const TRect& bounds) override
    {
        bounds_ = bounds;
        if (handle_) MoveWindow(handle_, bounds.Left, bounds.Top, bounds.Width(), bounds.Height(), TRUE);
    }
    void SetParent(NativeControl* parent) override
    {
        if (!handle_) return;
        if (parent) {
            ::SetParent(handle_, Win32Of(*parent).ClientHandle());
            // The stored bounds are applied again, now relative to the new parent's client area.
            MoveWindow(handle_, bounds_.Left, bounds_.Top, bounds_.Width(), bounds_.Height(), TRUE);
            if (visible_) ShowWindow(handle_, SW_SHOWNA);
        } else {
            // Hidden before it is parked, so it is not seen leaving; visible_ keeps the wish for
            // the next parent.
            ShowWindow(handle_, SW_HIDE);
            ::SetParent(handle_, ParkingWindow());
        }
    }
    void SetCaption(const std::string& caption) override
    {
        if (handle_) SetWindowTextW(handle_, Widen(caption).c_str());
    }
    void SetFont(const TFont& font) override
    {
        font_ = font;
        if (handle_) SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(font_)), TRUE);
    }
    void SetVisible(bool visible) override
    {
        visible_ = visible;
        // Under the parking window the wish is only remembered, and SetParent acts on it. A
        // top-level window has no parent and changes at once.
        if (handle_ && GetParent(handle_) != ParkingWindow()) ShowWindow(handle_, visible ? SW_SHOWNA : SW_HIDE);
    }
    void FollowInTabOrder(NativeControl* previous) override
    {
        if (!handle_) return;
        // Tab order follows the z-order of siblings: the window goes directly behind the previous
        // one, or to the top when it is first.
        HWND after = previous ? Win32Of(*previous).Handle() : HWND_TOP;
        SetWindowPos(handle_, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        SetWindowLongPtrW(handle_, GWL_STYLE, GetWindowLongPtrW(handle_, GWL_STYLE) | WS_TABSTOP);
    }

protected:
    const TFont& Font() const { return font_; }

private:
    HWND handle_ = nullptr;
    WNDPROC classProcedure_ = nullptr;
    TRect bounds_;
    TFont font_;
    bool visible_ = true;
};

}  // namespace vcl
