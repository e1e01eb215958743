// The Win32 parts of forms, buttons, group boxes and radio groups: a window
// class per form class, BUTTON windows, and the group frame drawn etched
// under its caption.
#include <set>

#include "MenuBar.h"
#include "RadioLayout.h"
#include "Win32Part.h"
#include "Win32TestingAccess.h"
#include "vcl/Forms.h"
#include "vcl/Menus.h"
#include "vcl/StdCtrls.h"

namespace vcl {

namespace {

// Used both to create the window and to compute its frame in SetClientSize; if the two differed,
// the client area would come out at the wrong size.
constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_CONTROLPARENT;

// Registers the window class of the form being created and returns its name,
// which stays valid for the life of the program.
const wchar_t* ClassOfNextForm()
{
    static std::set<std::wstring> names;
    // A std::set does not move its elements when others are added, so the returned pointer stays
    // good. A name seen before yields the element already stored.
    const auto& stored = *names.insert(Widen(NextFormClassName())).first;
    RegisterFormClass(stored);
    return stored.c_str();
}

// The window of a form. It owns the menu bar built for it, paints its own background, turns menu
// commands into clicks of their items and ends the message loop when the main form's window is
// destroyed.
class Win32Form : public Win32Part<NativeForm> {
public:
    explicit Win32Form(TForm& form)
        : Win32Part<NativeForm>(ClassOfNextForm(), FormStyle, FormExStyle, true), form_(form)
    {
    }
    ~Win32Form() override
    {
        if (menu_) DestroyMenu(menu_);
    }

    void SetClientSize(int width, int height) override
    {
        clientWidth_ = width;
        clientHeight_ = height;
        // Without a window the size is only noted in the fields.
        if (!Handle()) return;
        RECT frame{0, 0, clientWidth_, clientHeight_};
        // Turns the wanted client area into the outer window. If a client width of 800 gives a
        // left of -8 and a right of 808, the window has to be 816 wide.
        AdjustWindowRectEx(&frame, FormStyle, menu_ != nullptr, FormExStyle);
        int windowWidth = frame.right - frame.left;
        int windowHeight = frame.bottom - frame.top;
        SetWindowPos(Handle(), nullptr, 0, 0, windowWidth, windowHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        // A menu bar that wraps onto a second line takes more than the frame
        // computation allows for: correct by what the window really got.
        RECT client{};
        GetClientRect(Handle(), &client);
        const int missingWidth = clientWidth_ - (client.right - client.left);
        // If 400 was asked for and a wrapped menu leaves 380, the 20 missing are added to the
        // window's height and it is sized a second time.
        const int missingHeight = clientHeight_ - (client.bottom - client.top);
        if (missingWidth != 0 || missingHeight != 0) {
            windowWidth += missingWidth;
            windowHeight += missingHeight;
            SetWindowPos(Handle(), nullptr, 0, 0, windowWidth, windowHeight,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    // Does nothing: a form is sized by SetClientSize and placed by SetPosition.
    void SetBounds(const TRect&) override {}
    void SetPosition(int left, int top) override
    {
        if (Handle()) SetWindowPos(Handle(), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    void SetColor(TColor color) override
    {
        color_ = color;
        // TRUE asks for the background to be erased, and the WM_ERASEBKGND case below is what
        // paints the new colour.
        if (Handle()) InvalidateRect(Handle(), nullptr, TRUE);
    }
    void SetMenu(const TMainMenu* menu) override
    {
        // The new bar is attached before the old one is destroyed, so the window does not point to
        // a dead menu in between. Windows does not free the replaced bar itself. A null menu takes
        // the bar away.
        HMENU old = menu_;
        menu_ = menu ? reinterpret_cast<HMENU>(CreateMenuBar(*menu)) : nullptr;
        if (Handle()) ::SetMenu(Handle(), menu_);
        if (old) DestroyMenu(old);
    }
    void Show() override
    {
        ShowWindow(Handle(), SW_SHOW);
        // Paints at once instead of waiting for the message loop to reach the paint message.
        UpdateWindow(Handle());
        // Focus to the first control in tab order.
        if (HWND first = GetNextDlgTabItem(Handle(), nullptr, FALSE)) SetFocus(first);
    }
    void Close() override
    {
        // Sent, not posted, so the close has been handled by the time this returns. It takes the
        // same way as a click on the window's close box.
        if (Handle()) SendMessageW(Handle(), WM_CLOSE, 0, 0);
    }

    bool HandleMessage(TMessage& message) override
    {
        switch (message.Msg) {
        case WM_COMMAND:
            // A menu choice: no control, notification code 0.
            if (message.LParam == 0 && HIWORD(message.WParam) == 0) {
                // The low word is the number the item got in its constructor. A number without a
                // live item gives null, and the message is then left to default handling.
                if (TMenuItem* item = TMenuItem::FromCommand(LOWORD(message.WParam))) {
                    item->Click();
                    message.Result = 0;
                    return true;
                }
            }
            // Notifications of child controls leave here unhandled on purpose: ControlProcedure
            // then passes them to the child's Notified.
            return false;
        case WM_ERASEBKGND: {
            RECT client{};
            GetClientRect(Handle(), &client);
            // The brush is made for this one erase and must be deleted again, or each repaint
            // would leak one. The result 1 tells Windows that the background is done.
            HBRUSH brush = CreateSolidBrush(ColorRef(color_));
            FillRect(reinterpret_cast<HDC>(message.WParam), &client, brush);
            DeleteObject(brush);
            message.Result = 1;
            return true;
        }
        case WM_DESTROY:
            // Only the main form ends the program's loop; other forms just close. Returning false
            // lets the default handling of the destruction go on.
            if (Application && Application->MainForm() == &form_) PostQuitMessage(0);
            return false;
        default:
            return false;
        }
    }

private:
    TForm& form_;
    HMENU menu_ = nullptr;
    TColor color_ = clBtnFace;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
};

// A push button. Windows sends its click to the parent window; when the parent leaves it
// unhandled, ControlProcedure brings it back here as a notification code.
class Win32Button : public Win32Part<NativeControl> {
public:
    explicit Win32Button(TButton& button)
        : Win32Part<NativeControl>(L"BUTTON", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0), button_(button)
    {
    }
    void Notified(unsigned code) override
    {
        if (code == BN_CLICKED) button_.Click();
    }

private:
    TButton& button_;
};

// A frame with its caption on the top edge, holding other controls.
template <class Interface>
class Win32GroupPart : public Win32Part<Interface> {
public:
    // WS_EX_CONTROLPARENT lets the dialog manager step into the controls inside the group, and
    // WS_CLIPCHILDREN keeps the group's painting off them.
    Win32GroupPart() : Win32Part<Interface>(ContainerClass, WS_CHILD | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT) {}

    void SetCaption(const std::string& caption) override
    {
        // A copy is kept because WM_PAINT draws the caption from it.
        caption_ = caption;
        Win32Part<Interface>::SetCaption(caption);
        if (this->Handle()) InvalidateRect(this->Handle(), nullptr, TRUE);
    }

    bool HandleMessage(TMessage& message) override
    {
        HWND window = this->Handle();
        switch (message.Msg) {
        case WM_PAINT: {
            // An etched frame whose top edge runs through the middle of the
            // caption, and the caption at the left on the face colour.
            PAINTSTRUCT paint{};
            HDC dc = BeginPaint(window, &paint);
            RECT client{};
            GetClientRect(window, &client);
            HGDIOBJ oldFont = SelectObject(dc, FontHandle(this->Font()));
            const std::wstring caption = Widen(caption_);
            SIZE extent{};
            GetTextExtentPoint32W(dc, caption.empty() ? L"X" : caption.c_str(),
                                  caption.empty() ? 1 : static_cast<int>(caption.size()), &extent);
            RECT frame{client.left, client.top + extent.cy / 2, client.right, client.bottom};
            DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
            if (!caption.empty()) {
                // Two units wider than the text on either side: an extent of 30 gives 8 to 42. The
                // fill covers the edge drawn just before, which opens the gap for the caption.
                RECT text{8, 0, 8 + extent.cx + 4, extent.cy};
                FillRect(dc, &text, GetSysColorBrush(COLOR_BTNFACE));
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, ColorRef(this->Font().Color));
                DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &text,
                          DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
            }
            // The old font has to be back in the context before EndPaint releases it; the group's
            // font stays in the cache.
            SelectObject(dc, oldFont);
            EndPaint(window, &paint);
            message.Result = 0;
            return true;
        }
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN: {
            HDC dc = reinterpret_cast<HDC>(message.WParam);
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            SetTextColor(dc, ColorRef(this->Font().Color));
            // The child paints its background with this brush, so that it blends into the group.
            // The colours set above apply to its text.
            message.Result = reinterpret_cast<std::intptr_t>(GetSysColorBrush(COLOR_BTNFACE));
            return true;
        }
        default:
            return false;
        }
    }

private:
    std::string caption_;
};

// The buttons of a radio group. The part stores no selection: a click is reported to group_ by
// index, and the marks change only through SetChecked, because plain radio buttons do not check
// themselves.
class Win32RadioGroup : public Win32GroupPart<NativeRadioGroup>, public Win32RadioButtons {
public:
    explicit Win32RadioGroup(TRadioGroup& group) : group_(group) {}

    void SetItems(const std::vector<std::string>& items) override
    {
        // The whole row is rebuilt, so the new buttons start unchecked and a selection has to be
        // set again with SetChecked.
        for (HWND button : buttons_) DestroyWindow(button);
        buttons_.clear();
        // Only the first button gets WS_GROUP and WS_TABSTOP: it opens the group for the dialog
        // manager, whose arrow keys then move among the buttons. They are created with no size and
        // get their places from Arrange.
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The group keeps the one selection itself (plain radio buttons,
            // not the automatic ones), so that SetItemIndex(-1) clears them all.
            HWND button = CreateWindowExW(0, L"BUTTON", Widen(items[i]).c_str(),
                                          WS_CHILD | WS_VISIBLE | BS_RADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0),
                                          0, 0, 0, 0, Handle(), reinterpret_cast<HMENU>(static_cast<UINT_PTR>(i + 1)),
                                          GetModuleHandleW(nullptr), nullptr);
            SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), FALSE);
            buttons_.push_back(button);
        }
        Arrange();
    }
    void SetChecked(int index) override
    {
        // An index that matches no button, such as -1, clears all the marks.
        for (std::size_t i = 0; i < buttons_.size(); ++i)
            SendMessageW(buttons_[i], BM_SETCHECK, static_cast<int>(i) == index ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    void SetColumns(int columns) override
    {
        columns_ = columns;
        Arrange();
    }
    void SetBounds(const TRect& bounds) override
    {
        Win32GroupPart<NativeRadioGroup>::SetBounds(bounds);
        // Kept because a later change of items, columns or font lays the buttons out again without
        // new bounds.
        size_ = bounds;
        Arrange();
    }
    void SetFont(const TFont& font) override
    {
        // The base goes first so that Font() already returns the new font for the buttons and for
        // the measuring in Arrange.
        Win32GroupPart<NativeRadioGroup>::SetFont(font);
        for (HWND button : buttons_)
            SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), TRUE);
        Arrange();
    }
    bool HandleMessage(TMessage& message) override
    {
        // Every notification of an own button is used up here, whatever its code; only BN_CLICKED
        // has an effect. A sender that is not in the list falls through to the group's common
        // handling.
        if (message.Msg == WM_COMMAND && message.LParam != 0) {
            const HWND sender = reinterpret_cast<HWND>(message.LParam);
            for (std::size_t i = 0; i < buttons_.size(); ++i) {
                if (buttons_[i] != sender) continue;
                if (HIWORD(message.WParam) == BN_CLICKED) group_.ItemClicked(static_cast<int>(i));
                message.Result = 0;
                return true;
            }
        }
        return Win32GroupPart<NativeRadioGroup>::HandleMessage(message);
    }
    // An index outside the list, -1 included, throws std::out_of_range.
    HWND__* Button(int index) const override { return buttons_.at(static_cast<std::size_t>(index)); }

private:
    void Arrange()
    {
        // Called from every setter that affects the layout, so it must cope with a group that has
        // no buttons or no window yet.
        if (buttons_.empty() || !Handle()) return;
        HDC dc = GetDC(Handle());
        // The text height depends on the font selected in the context, so the group's own font has
        // to be in place while measuring.
        HGDIOBJ oldFont = SelectObject(dc, FontHandle(Font()));
        TEXTMETRICW metrics{};
        GetTextMetricsW(dc, &metrics);
        SelectObject(dc, oldFont);
        ReleaseDC(Handle(), dc);
        const std::vector<TRect> rects = RadioButtonRects(static_cast<int>(buttons_.size()), columns_, size_.Width(),
                                                          size_.Height(), metrics.tmHeight);
        // The loop runs over the rectangles but also indexes the buttons, so RadioButtonRects must
        // not return more rectangles than the count it was given.
        for (std::size_t i = 0; i < rects.size(); ++i)
            MoveWindow(buttons_[i], rects[i].Left, rects[i].Top, rects[i].Width(), rects[i].Height(), TRUE);
    }

    TRadioGroup& group_;
    std::vector<HWND> buttons_;
    TRect size_;
    int columns_ = 1;
};

}  // namespace

// The part keeps a reference to the form, so the form has to outlive it; the button and radio
// group parts depend on their controls in the same way.
std::unique_ptr<NativeForm> CreateNativeForm(TForm& form)
{
    return std::make_unique<Win32Form>(form);
}

std::unique_ptr<NativeControl> CreateNativeButton(TButton& button)
{
    return std::make_unique<Win32Button>(button);
}

// A plain group box reports no events, so its part needs no link back to the control.
std::unique_ptr<NativeControl> CreateNativeGroupBox(TGroupBox&)
{
    return std::make_unique<Win32GroupPart<NativeControl>>();
}

std::unique_ptr<NativeRadioGroup> CreateNativeRadioGroup(TRadioGroup& group)
{
    return std::make_unique<Win32RadioGroup>(group);
}

}  // namespace vcl
