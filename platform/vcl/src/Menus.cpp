// Menu items and the main menu, and the command identifiers by which a menu
// bar reports a choice; shared by both back ends.
#include "vcl/Menus.h"

#include <map>

#include "vcl/Exception.h"

namespace vcl {

namespace {

// Command identifiers of menu items start above the dialog manager's own
// (IDOK, IDCANCEL, ...).
constexpr unsigned FirstCommand = 1000;

std::map<unsigned, TMenuItem*>& Commands()
{
    static std::map<unsigned, TMenuItem*> commands;
    return commands;
}

unsigned NextCommand()
{
    static unsigned next = FirstCommand;
    return next++;
}

}  // namespace

TMenuItem::TMenuItem(TComponent* Owner) : TComponent(Owner), command_(NextCommand())
{
    Commands()[command_] = this;
}

TMenuItem::~TMenuItem()
{
    Commands().erase(command_);
}

TMenuItem* TMenuItem::FromCommand(unsigned command)
{
    const auto found = Commands().find(command);
    return found == Commands().end() ? nullptr : found->second;
}

void TMenuItem::Add(TMenuItem* item)
{
    items_.push_back(item);
}

void TMenuItem::Click()
{
    RunHandler([this] {
        if (OnClick) OnClick(this);
    });
}

TMainMenu::TMainMenu(TComponent* Owner) : TComponent(Owner), root_(new TMenuItem(this)) {}

}  // namespace vcl
