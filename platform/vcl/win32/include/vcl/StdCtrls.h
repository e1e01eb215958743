// Buttons, group boxes and radio groups.
#pragma once

#include <string>
#include <vector>

#include "vcl/Controls.h"

namespace vcl {

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* Owner);
    TNotifyEvent OnClick;
    // Acts as a click by the user: the handler runs inside the boundary.
    void Click();
    void Notified(unsigned code) override;
};

// A frame with its caption on the top edge, holding other controls.
class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* Owner);
    bool HandleMessage(TMessage& message) override;

protected:
    void CaptionChanged() override;
};

// A framed group of radio buttons of which one (or none, -1) is selected.
// Selecting an item, by the user or by SetItemIndex, raises OnClick.
class TRadioGroup : public TGroupBox {
public:
    explicit TRadioGroup(TComponent* Owner);

    void SetItems(const std::vector<std::string>& items);
    const std::vector<std::string>& Items() const { return items_; }
    void SetColumns(int columns);
    int Columns() const { return columns_; }
    void SetItemIndex(int index);
    int ItemIndex() const { return itemIndex_; }

    TNotifyEvent OnClick;

    // The radio button of item index.
    HWND__* Button(int index) const;

    bool HandleMessage(TMessage& message) override;

protected:
    void FontChanged() override;

private:
    void ArrangeButtons();
    void ButtonChecked(int index);

    std::vector<std::string> items_;
    std::vector<HWND__*> buttons_;
    int columns_ = 1;
    int itemIndex_ = -1;
};

}  // namespace vcl
