// The main menu: a bar of menus, each a list of items with click events.
// Both back ends share these classes; each builds its own menu bar from them
// (MenuBar.h in its sources).
#pragma once

#include <string>
#include <vector>

#include "vcl/Types.h"

namespace vcl {

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* Owner);
    ~TMenuItem() override;

    std::string Caption;
    TNotifyEvent OnClick;

    void Add(TMenuItem* item);
    const std::vector<TMenuItem*>& Items() const { return items_; }
    // Acts as a choice by the user: the handler runs inside the boundary.
    void Click();

    // The item's command identifier, unique among the live items; a menu
    // bar reports a choice by it.
    unsigned Command() const { return command_; }
    // The live item with that command identifier, or null.
    static TMenuItem* FromCommand(unsigned command);

private:
    std::vector<TMenuItem*> items_;
    unsigned command_;
};

class TMainMenu : public TComponent {
public:
    explicit TMainMenu(TComponent* Owner);
    // The menus of the bar, in order.
    TMenuItem* Items() const { return root_; }

private:
    TMenuItem* root_;
};

}  // namespace vcl
