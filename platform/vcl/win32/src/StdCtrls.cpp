// Push buttons, group boxes and radio groups as BUTTON windows, the group
// frame drawn etched under its caption.
#include "vcl/StdCtrls.h"

#include "Win32.h"
#include "RadioLayout.h"
#include "vcl/Exception.h"

namespace vcl {

TButton::TButton(TComponent* Owner) : TWinControl(Owner, L"BUTTON", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0) {}

void TButton::Click()
{
    RunHandler([this] {
        if (OnClick) OnClick(this);
    });
}

void TButton::Notified(unsigned code)
{
    if (code == BN_CLICKED) Click();
}

TGroupBox::TGroupBox(TComponent* Owner)
    : TWinControl(Owner, ContainerClass, WS_CHILD | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT)
{
}

void TGroupBox::CaptionChanged()
{
    // The frame and caption are painted by WM_PAINT below, not by the window class, so a new text
    // shows only after a repaint.
    TWinControl::CaptionChanged();
    if (Handle()) InvalidateRect(Handle(), nullptr, TRUE);
}

bool TGroupBox::HandleMessage(TMessage& message)
{
    switch (message.Msg) {
    case WM_PAINT: {
        // An etched frame whose top edge runs through the middle of the
        // caption, and the caption at the left on the face colour.
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(Handle(), &paint);
        RECT client{};
        GetClientRect(Handle(), &client);
        HGDIOBJ oldFont = SelectObject(dc, FontHandle(Font()));
        const std::wstring caption = Widen(Caption());
        SIZE extent{};
        GetTextExtentPoint32W(dc, caption.empty() ? L"X" : caption.c_str(),
                              caption.empty() ? 1 : static_cast<int>(caption.size()), &extent);
        RECT frame{client.left, client.top + extent.cy / 2, client.right, client.bottom};
        DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
        if (!caption.empty()) {
            // For a text 50 wide the rectangle runs from 8 to 62, which leaves 2 free on each side
            // of the centred caption. Filling it wipes out the piece of edge behind the text, so
            // the frame has to be drawn first.
            RECT text{8, 0, 8 + extent.cx + 4, extent.cy};
            FillRect(dc, &text, GetSysColorBrush(COLOR_BTNFACE));
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, ColorRef(Font().Color));
            DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &text,
                      DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        // The font belongs to the cache of FontHandle; it is deselected here and must not be
        // deleted.
        SelectObject(dc, oldFont);
        EndPaint(Handle(), &paint);
        message.Result = 0;
        return true;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        HDC dc = reinterpret_cast<HDC>(message.WParam);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetTextColor(dc, ColorRef(Font().Color));
        // The result of these messages is the brush for the child's background. It is a system
        // brush, so nobody has to free it.
        message.Result = reinterpret_cast<std::intptr_t>(GetSysColorBrush(COLOR_BTNFACE));
        return true;
    }
    default:
        return false;
    }
}

TRadioGroup::TRadioGroup(TComponent* Owner) : TGroupBox(Owner) {}

void TRadioGroup::SetItems(const std::vector<std::string>& items)
{
    for (HWND button : buttons_) DestroyWindow(button);
    buttons_.clear();
    items_ = items;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // The group keeps the one selection itself (plain radio buttons, not
        // the automatic ones), so that SetItemIndex(-1) clears them all.
        HWND button = CreateWindowExW(0, L"BUTTON", Widen(items_[i]).c_str(),
                                      WS_CHILD | WS_VISIBLE | BS_RADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0), 0,
                                      0, 0, 0, Handle(), reinterpret_cast<HMENU>(static_cast<UINT_PTR>(i + 1)),
                                      GetModuleHandleW(nullptr), nullptr);
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), FALSE);
        buttons_.push_back(button);
    }
    // A selection that still fits is kept: with index 2, a new list of three items keeps it and a
    // list of two drops it to -1. OnClick does not run for this.
    if (itemIndex_ >= static_cast<int>(items_.size())) itemIndex_ = -1;
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        SendMessageW(buttons_[i], BM_SETCHECK, static_cast<int>(i) == itemIndex_ ? BST_CHECKED : BST_UNCHECKED, 0);
    ArrangeButtons();
}

void TRadioGroup::SetColumns(int columns)
{
    columns_ = columns < 1 ? 1 : columns;
    ArrangeButtons();
}

void TRadioGroup::SetItemIndex(int index)
{
    // Any index outside the list means no selection, so 5 in a group of three items acts like -1.
    if (index < -1 || index >= static_cast<int>(items_.size())) index = -1;
    if (index == itemIndex_) return;
    ButtonChecked(index);
}

HWND__* TRadioGroup::Button(int index) const
{
    return buttons_.at(static_cast<std::size_t>(index));
}

void TRadioGroup::ButtonChecked(int index)
{
    // Compared before itemIndex_ is overwritten. The marks are set again even without a change,
    // but OnClick runs only for a new selection of 0 or more; clearing with -1 is silent.
    const bool changed = index != itemIndex_;
    itemIndex_ = index;
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        SendMessageW(buttons_[i], BM_SETCHECK, static_cast<int>(i) == index ? BST_CHECKED : BST_UNCHECKED, 0);
    if (changed && index >= 0) {
        RunHandler([this] {
            if (OnClick) OnClick(this);
        });
    }
}

void TRadioGroup::FontChanged()
{
    // The base class goes first, then the buttons get the font, and the layout comes last because
    // its row height is measured from that font.
    TGroupBox::FontChanged();
    for (HWND button : buttons_) SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(Font())), TRUE);
    ArrangeButtons();
}

bool TRadioGroup::HandleMessage(TMessage& message)
{
    // LParam holds the sending window; it is 0 for a menu command. Any notification from one of
    // the group's own buttons ends here, even if it is not a click, while those of other children
    // go on to the base class.
    if (message.Msg == WM_COMMAND && message.LParam != 0) {
        const HWND sender = reinterpret_cast<HWND>(message.LParam);
        for (std::size_t i = 0; i < buttons_.size(); ++i) {
            if (buttons_[i] != sender) continue;
            const unsigned code = HIWORD(message.WParam);
            if (code == BN_CLICKED) ButtonChecked(static_cast<int>(i));
            message.Result = 0;
            return true;
        }
    }
    // No return here: the base class still sees the size message.
    if (message.Msg == WM_SIZE) ArrangeButtons();
    return TGroupBox::HandleMessage(message);
}

void TRadioGroup::ArrangeButtons()
{
    // Without a window GetDC would deliver the screen's context, and without buttons there is
    // nothing to place.
    if (buttons_.empty() || !Handle()) return;
    HDC dc = GetDC(Handle());
    HGDIOBJ oldFont = SelectObject(dc, FontHandle(Font()));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, oldFont);
    ReleaseDC(Handle(), dc);
    const std::vector<TRect> rects =
        RadioButtonRects(static_cast<int>(buttons_.size()), columns_, Width(), Height(), metrics.tmHeight);
    for (std::size_t i = 0; i < rects.size(); ++i)
        MoveWindow(buttons_[i], rects[i].Left, rects[i].Top, rects[i].Width(), rects[i].Height(), TRUE);
}

}  // namespace vcl
