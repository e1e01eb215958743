// The main menu: a bar of menus, each a list of items with click events.
#pragma once

#include <string>
#include <vector>

#include "vcl/Types.h"

class QAction;
class QMenuBar;

namespace vcl {

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* Owner);

    std::string Caption;
    TNotifyEvent OnClick;

    void Add(TMenuItem* item);
    const std::vector<TMenuItem*>& Items() const { return items_; }
    // Acts as a choice by the user: the handler runs inside the boundary.
    void Click();

private:
    std::vector<TMenuItem*> items_;
};

class TMainMenu : public TComponent {
public:
    explicit TMainMenu(TComponent* Owner);
    // The menus of the bar, in order.
    TMenuItem* Items() const { return root_; }

    // Fills bar with the menus; called when a form takes this menu.
    void Populate(QMenuBar& bar) const;

private:
    TMenuItem* root_;
};

}  // namespace vcl
