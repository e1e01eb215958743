// Push buttons, group boxes and radio groups: the radio group keeps its one
// selection itself, so that SetItemIndex(-1) clears every button.
#include "vcl/StdCtrls.h"

#include "NativeControls.h"
#include "vcl/Exception.h"

namespace vcl {

TButton::TButton(TComponent* Owner) : TWinControl(Owner)
{
    SetNative(CreateNativeButton(*this));
}

void TButton::Click()
{
    RunHandler([this] {
        if (OnClick) OnClick(this);
    });
}

TGroupBox::TGroupBox(TComponent* Owner) : TWinControl(Owner)
{
    SetNative(CreateNativeGroupBox(*this));
}

// Creates no native control, so a derived class can set its own kind; otherwise a plain group box
// would be made first for every radio group.
TGroupBox::TGroupBox(TComponent* Owner, WithoutNative) : TWinControl(Owner) {}

namespace {

// The cast holds because the TRadioGroup constructor installs a CreateNativeRadioGroup part;
// nothing may call this before that.
NativeRadioGroup& RadioPart(const TRadioGroup& group)
{
    return static_cast<NativeRadioGroup&>(group.Native());
}

}  // namespace

TRadioGroup::TRadioGroup(TComponent* Owner) : TGroupBox(Owner, WithoutNative{})
{
    SetNative(CreateNativeRadioGroup(*this));
}

void TRadioGroup::SetItems(const std::vector<std::string>& items)
{
    items_ = items;
    // An index past the new list falls back to none: with 3 items, 3 becomes -1 but 2 stays.
    // Setting it here rather than through Select means OnClick does not run.
    if (itemIndex_ >= static_cast<int>(items_.size())) itemIndex_ = -1;
    RadioPart(*this).SetItems(items_);
    RadioPart(*this).SetChecked(itemIndex_);
    RadioPart(*this).SetColumns(columns_);
}

void TRadioGroup::SetColumns(int columns)
{
    columns_ = columns < 1 ? 1 : columns;
    RadioPart(*this).SetColumns(columns_);
}

void TRadioGroup::SetItemIndex(int index)
{
    if (index < -1 || index >= static_cast<int>(items_.size())) index = -1;
    if (index == itemIndex_) return;
    Select(index);
}

void TRadioGroup::ItemClicked(int index)
{
    // A click on the button already selected still passes to Select, which checks it again
    // natively but does not run OnClick.
    if (index < 0 || index >= static_cast<int>(items_.size())) return;
    Select(index);
}

void TRadioGroup::Select(int index)
{
    // Compared before the assignment; the new index is stored before the handler runs, so OnClick
    // reads the new ItemIndex.
    const bool changed = index != itemIndex_;
    itemIndex_ = index;
    RadioPart(*this).SetChecked(index);
    if (changed && index >= 0) {
        RunHandler([this] {
            if (OnClick) OnClick(this);
        });
    }
}

}  // namespace vcl
