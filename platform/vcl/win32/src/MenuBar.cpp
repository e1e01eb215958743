// The Windows menu bar of a main menu: a string item per menu item under its
// command identifier, a popup per menu.
#include "MenuBar.h"

#include "Win32.h"
#include "vcl/Menus.h"

namespace vcl {

HMENU__* CreateMenuBar(const TMainMenu& menu)
{
    HMENU bar = CreateMenu();
    for (TMenuItem* top : menu.Items()->Items()) {
        const std::wstring caption = Widen(top->Caption);
        if (top->Items().empty()) {
            AppendMenuW(bar, MF_STRING, top->Command(), caption.c_str());
            continue;
        }
        HMENU popup = CreatePopupMenu();
        for (TMenuItem* item : top->Items())
            AppendMenuW(popup, MF_STRING, item->Command(), Widen(item->Caption).c_str());
        AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), caption.c_str());
    }
    return bar;
}

}  // namespace vcl
