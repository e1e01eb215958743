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
};

// A frame with its caption on the top edge, holding other controls.
class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* Owner);

protected:
    // For a derived group that brings a back-end part of its own.
    struct WithoutNative {};
    TGroupBox(TComponent* Owner, WithoutNative);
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

    // Acts as the user's click on item index's button.
    void ItemClicked(int index);

private:
    void Select(int index);

    std::vector<std::string> items_;
    int columns_ = 1;
    int itemIndex_ = -1;
};

}  // namespace vcl
