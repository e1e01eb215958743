/*
 * Gives each menu item a command number and keeps a table from number to live item, so that a
 * WM_COMMAND can be turned back into the object. The constructor enters the item and the
 * destructor removes it, which makes FromCommand return null for a destroyed item. TMainMenu holds
 * a root item whose children become the bar's entries, with one popup level below them.
 */
#include "vcl/Menus.h"

#include <map>

#include "Win32.h"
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

HMENU__* TMainMenu::CreateMenuBar() const
{
    HMENU bar = CreateMenu();
    for (TMenuItem* top : root_->Items()) {
        const std::wstring caption = Widen(top->Caption);
        if (top->Items().empty()) {
            AppendMenuW(bar, MF_STRING, top->Command(), caption.c_str());
            continue;
        }
        HMENU menu = CreatePopupMenu();
        for (TMenuItem* item : top->Items())
            AppendMenuW(menu, MF_STRING, item->Command(), Widen(item->Caption).c_str());
        // With MF_POPUP the popup's handle takes the identifier's place, and destroying the bar
        // then destroys the popup too.
        AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(menu), caption.c_str());
    }
    return bar;
}

}  // namespace vcl
