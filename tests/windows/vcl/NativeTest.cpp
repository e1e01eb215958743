// What only the Win32 back end shows: the real message boxes and file
// dialogs, the native menu bar and its commands, and the window class
// named after the form's class. Everything else the platform and the
// editor's window do is checked by the shared tests (tests/vcl,
// tests/editor), which this program runs as well.
#include <gtest/gtest.h>

#include <vcl/Win32Testing.h>

#include "Win32TestSupport.h"

using namespace vcl;
using vcl::testing::HandleOf;
using win32test::DialogItemText;
using win32test::DialogWatcher;

namespace {

// The message box's text control, as user32 numbers it.
constexpr int MessageBoxTextId = 0xFFFF;

// The real message box: titled with the application's title, the text as
// given, the error icon only on the error box; OK ends it.
TEST(MessageBoxes, ShowTheirTextUnderTheApplicationTitle)
{
    struct Case {
        bool Error;
        const char* Text;
    };
    for (const Case c : {Case{false, "Under Construction !"}, Case{true, "'x' は整数ではありません."}}) {
        std::wstring text;
        bool icon = false;
        DialogWatcher watcher(L"corvane", [&](HWND box) {
            text = DialogItemText(box, MessageBoxTextId);
            // The icon is a static control holding an icon.
            for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
                if (IsWindowVisible(child) && SendMessageW(child, STM_GETICON, 0, 0) != 0) icon = true;
            }
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        });
        if (c.Error)
            ShowErrorBox(c.Text);
        else
            ShowMessage(c.Text);
        watcher.Join();
        ASSERT_TRUE(watcher.Found()) << "no message box titled corvane appeared for " << c.Text;
        EXPECT_EQ(text, win32test::Utf16(c.Text));
        EXPECT_EQ(icon, c.Error) << c.Text;
    }
}

// The real save dialog: the name typed into it comes back as a full path
// with "/" between folders, the default extension added.
TEST(FileDialogs, TheSaveDialogGivesTheTypedNameWithItsExtension)
{
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    TForm owner(nullptr);
    auto* save = new TSaveDialog(&owner);
    save->DefaultExt = "adj";
    save->Filter = "ALL ADJ FILE (*.adj)|*.adj";
    save->InitialDir = win32test::Utf8(folder);
    DialogWatcher watcher(L"Save As", [&](HWND dialog) {
        // The file name box: a combo box (cmb13) in the explorer-style
        // dialog, an edit (edt1) in the old one.
        const int nameBox = GetDlgItem(dialog, 0x47C) ? 0x47C : 0x480;
        SetDlgItemTextW(dialog, nameBox, L"saved-values");
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    const bool chosen = save->Execute();
    watcher.Join();
    ASSERT_TRUE(watcher.Found()) << "no dialog titled Save As appeared";
    ASSERT_TRUE(chosen);
    std::string expected = win32test::Utf8(folder) + "saved-values.adj";
    for (char& c : expected)
        if (c == '\\') c = '/';
    EXPECT_EQ(save->FileName, expected);
}

class TMenuForm : public TForm {
public:
    using TForm::TForm;
};

// The menu bar is the window's own: a popup per menu, a string item per
// item, and the item's command reaches the item's handler; the window's
// class is named after the form's class.
TEST(Form, TheMenuBarAndTheWindowClassAreTheWindowsOwn)
{
    SetNextFormClassName(FormClassNameOf(typeid(TMenuForm).name()));
    TMenuForm form(nullptr);
    auto* menu = new TMainMenu(&form);
    auto* file = new TMenuItem(&form);
    file->Caption = "File";
    auto* quit = new TMenuItem(&form);
    quit->Caption = "Quit";
    int chosen = 0;
    quit->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, quit);
        ++chosen;
    };
    menu->Items()->Add(file);
    file->Add(quit);
    form.SetMenu(menu);
    form.SetClientSize(424, 454);
    form.Show();
    win32test::Settle();

    wchar_t className[64] = {};
    GetClassNameW(HandleOf(form), className, 64);
    EXPECT_STREQ(className, L"TMenuForm");
    HMENU bar = GetMenu(HandleOf(form));
    ASSERT_NE(bar, nullptr);
    HMENU popup = GetSubMenu(bar, 0);
    ASSERT_NE(popup, nullptr);
    wchar_t caption[32] = {};
    GetMenuStringW(popup, 0, caption, 32, MF_BYPOSITION);
    EXPECT_STREQ(caption, L"Quit");
    EXPECT_EQ(GetMenuItemID(popup, 0), quit->Command());
    SendMessageW(HandleOf(form), WM_COMMAND, GetMenuItemID(popup, 0), 0);
    EXPECT_EQ(chosen, 1);
    // The menu bar takes no room from the client area.
    RECT client{};
    GetClientRect(HandleOf(form), &client);
    EXPECT_EQ(client.right, 424);
    EXPECT_EQ(client.bottom, 454);
}

}  // namespace
