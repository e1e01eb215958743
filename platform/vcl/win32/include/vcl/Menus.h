// The main menu: a bar of menus, each a list of items with click events.
#pragma once

#include <string>
#include <vector>

#include "vcl/Types.h"

struct HMENU__;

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

    // The command identifier of the item in a menu bar.
    unsigned Command() const { return command_; }
    // The item with that command identifier, or null.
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

    // A menu bar with the menus (CreateMenu); the form that takes it owns it.
    HMENU__* CreateMenuBar() const;

private:
    TMenuItem* root_;
};

}  // namespace vcl
