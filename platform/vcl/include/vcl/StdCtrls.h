// Buttons, group boxes and radio groups.
#pragma once

#include <string>
#include <vector>

#include "vcl/Controls.h"

class QGroupBox;
class QPushButton;
class QRadioButton;

namespace vcl {

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* Owner);
    TNotifyEvent OnClick;
    // Acts as a click by the user: the handler runs inside the boundary.
    void Click();

protected:
    void CaptionChanged() override;

private:
    QPushButton* button_;
};

class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* Owner);

protected:
    void CaptionChanged() override;

private:
    QGroupBox* box_;
};

// A framed group of radio buttons of which one (or none, -1) is selected.
// Selecting an item, by the user or by SetItemIndex, raises OnClick.
class TRadioGroup : public TWinControl {
public:
    explicit TRadioGroup(TComponent* Owner);

    void SetItems(const std::vector<std::string>& items);
    const std::vector<std::string>& Items() const { return items_; }
    void SetColumns(int columns);
    int Columns() const { return columns_; }
    void SetItemIndex(int index);
    int ItemIndex() const { return itemIndex_; }

    TNotifyEvent OnClick;

    QRadioButton* Button(int index) const;

protected:
    void CaptionChanged() override;

private:
    void ArrangeButtons();
    void ButtonChecked(int index);

    QGroupBox* box_;
    std::vector<std::string> items_;
    std::vector<QRadioButton*> buttons_;
    int columns_ = 1;
    int itemIndex_ = -1;
    bool settingIndex_ = false;
};

}  // namespace vcl
