// The Win32 platform's pieces other than the grid: the handler boundary,
// dialogs (answered from the queue and for real), message boxes, radio
// groups, buttons, menus and forms.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Win32TestSupport.h"

using namespace vcl;
using win32test::DialogItemText;
using win32test::DialogWatcher;

namespace {

// The message box's text control, as user32 numbers it.
constexpr int MessageBoxTextId = 0xFFFF;

// Whether a stop is added depends on the last character: one that sorts after "." gets it, one
// that sorts before does not. The exclamation mark (0x21) lies below the full stop (0x2E) and
// stays as it is, a stop is not doubled, and empty text stays empty instead of becoming a lone
// stop.
TEST(ErrorBox, AFullStopIsAddedAfterCharactersThatSortAfterIt)
{
    // The last character ends in the UTF-8 byte 0x93, which is greater than 0x2E only when bytes
    // are compared as unsigned.
    EXPECT_EQ(ErrorBoxText("'12a' は整数ではありません"), "'12a' は整数ではありません.");
    EXPECT_EQ(ErrorBoxText("ends with a stop."), "ends with a stop.");
    EXPECT_EQ(ErrorBoxText("Error !"), "Error !");
    EXPECT_EQ(ErrorBoxText(""), "");
}

TEST(HandlerBoundary, AnEscapingExceptionIsShownAndTheCallerGoesOn)
{
    // While this object lives, error boxes are recorded in it instead of waiting for a user, so it
    // has to exist before the handlers run.
    DialogAnswers answers;
    RunHandler([] { throw Exception("broken"); });
    RunHandler([] { throw std::runtime_error("also broken"); });
    ASSERT_EQ(answers.Messages.size(), 2u);
    EXPECT_EQ(answers.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(answers.Messages[0].Title, "corvane");
    EXPECT_EQ(answers.Messages[0].Text, "broken.");
    EXPECT_EQ(answers.Messages[1].Text, "also broken.");
}

TEST(DialogAnswers, FileDialogsTakeQueuedAnswersAndCancelWhenNoneIsLeft)
{
    TForm owner(nullptr);
    auto* open = new TOpenDialog(&owner);
    open->DefaultExt = "adj";
    open->Filter = "ALL ADJ FILE (*.adj)|*.adj";
    open->InitialDir = "C:/data/";
    DialogAnswers answers;
    answers.AnswerFile("C:/data/one.adj");
    answers.AnswerCancel();
    ASSERT_TRUE(open->Execute());
    EXPECT_EQ(open->FileName, "C:/data/one.adj");
    EXPECT_FALSE(open->Execute());
    // The queue held one file and one cancel, so this third call finds it empty and must also
    // return false. It is still recorded, which makes three requests.
    EXPECT_FALSE(open->Execute());
    ASSERT_EQ(answers.FileDialogs.size(), 3u);
    EXPECT_FALSE(answers.FileDialogs[0].Save);
    EXPECT_EQ(answers.FileDialogs[0].InitialDir, "C:/data/");
    EXPECT_EQ(answers.FileDialogs[0].Filter, "ALL ADJ FILE (*.adj)|*.adj");
}

TEST(Paths, ExtractFilePathTakesEitherSeparatorAndTheDrive)
{
    // The folder keeps its final separator as written, so a file name can be appended directly. A
    // drive colon ends a folder too, giving "C:" for a path relative to a drive, and a bare file
    // name gives an empty folder.
    const struct {
        const char* Path;
        const char* Folder;
    } cases[] = {{"C:/tools/corvane.exe", "C:/tools/"},
                 {"C:\\tools\\corvane.exe", "C:\\tools\\"},
                 {"C:corvane.exe", "C:"},
                 {"corvane.exe", ""},
                 {"\\\\server\\share\\x.adj", "\\\\server\\share\\"}};
    for (const auto& c : cases) EXPECT_EQ(ExtractFilePath(c.Path), c.Folder) << c.Path;
    EXPECT_EQ(ExtractFilePath(Application->ExeName()).back(), '/');
}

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
        // Created before the box is opened, because the box holds this thread until it is closed;
        // the watcher answers it from another thread.
        DialogWatcher watcher(L"corvane", [&](HWND box) {
            text = DialogItemText(box, MessageBoxTextId);
            // The icon is a static control holding an icon.
            for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
                if (IsWindowVisible(child) && SendMessageW(child, STM_GETICON, 0, 0) != 0) icon = true;
            }
            // Posted, not sent, so the watcher's thread does not wait for the box to act on it.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        });
        if (c.Error)
            ShowErrorBox(c.Text);
        else
            ShowMessage(c.Text);
        // The watcher's thread writes text and icon and sets its found flag last, so all three are
        // read only after it has ended.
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

TEST(Screen, TheBusyCursorStandsOverTheProgramsWindowsUntilReset)
{
    TForm form(nullptr);
    auto* button = new TButton(&form);
    button->SetParent(&form);
    button->SetBounds(0, 0, 100, 25);
    form.Show();
    const HCURSOR wait = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
    Screen->SetCursor(crHourGlass);
    // Each window is asked separately, since a child gets its own WM_SETCURSOR. Clearing the
    // cursor first means that only the window's answer can bring the wait cursor back.
    for (HWND window : {form.Handle(), button->Handle()}) {
        ::SetCursor(nullptr);
        EXPECT_TRUE(
            SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
        EXPECT_EQ(GetCursor(), wait);
    }
    // Screen is shared by the whole program, so the reset also keeps the busy cursor out of later
    // tests.
    Screen->SetCursor(crDefault);
    ::SetCursor(nullptr);
    SendMessageW(form.Handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(form.Handle()),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_NE(GetCursor(), wait);
}

TEST(RadioGroup, SelectingAnItemRaisesOneClick)
{
    TForm form(nullptr);
    auto* group = new TRadioGroup(&form);
    group->SetParent(&form);
    group->SetBounds(0, 0, 185, 33);
    group->SetColumns(2);
    group->SetItems({"English", "Japanese"});
    int clicks = 0;
    group->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, group);
        ++clicks;
    };
    const auto checked = [&](int i) { return SendMessageW(group->Button(i), BM_GETCHECK, 0, 0) == BST_CHECKED; };

    SendMessageW(group->Button(1), BM_CLICK, 0, 0);
    EXPECT_EQ(group->ItemIndex(), 1);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(checked(1));
    EXPECT_FALSE(checked(0));
    SendMessageW(group->Button(1), BM_CLICK, 0, 0);
    EXPECT_EQ(clicks, 1);
    // Setting the index from code counts as a selection and raises a click, but clearing it with
    // -1 unchecks both buttons silently.
    group->SetItemIndex(0);
    EXPECT_EQ(clicks, 2);
    EXPECT_TRUE(checked(0));
    EXPECT_FALSE(checked(1));
    group->SetItemIndex(-1);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(group->ItemIndex(), -1);
    EXPECT_FALSE(checked(0));
    EXPECT_FALSE(checked(1));

    // The buttons share the group's width in two columns under the caption.
    RECT first{};
    RECT second{};
    GetWindowRect(group->Button(0), &first);
    GetWindowRect(group->Button(1), &second);
    EXPECT_EQ(first.top, second.top);
    EXPECT_GT(second.left, first.left);
}

TEST(Button, AClickRunsTheHandlerInsideTheBoundary)
{
    TForm form(nullptr);
    auto* box = new TGroupBox(&form);
    box->SetParent(&form);
    box->SetBounds(0, 0, 200, 60);
    auto* button = new TButton(&form);
    button->SetParent(box);
    button->SetBounds(10, 20, 100, 25);
    button->SetCaption("READ ($9)");
    int clicks = 0;
    button->OnClick = [&](TObject*) {
        ++clicks;
        // Thrown after the count, so clicks shows that the handler ran and the recorded message
        // shows where the exception ended up. It must not travel on through the window procedure
        // that delivered the click.
        throw Exception("failed");
    };
    DialogAnswers answers;
    // Through the group box: its notification reaches the button.
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    EXPECT_EQ(clicks, 1);
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Text, "failed.");
    EXPECT_EQ(GetParent(button->Handle()), box->Handle());
    EXPECT_EQ(win32test::TextOf(button->Handle()), "READ ($9)");
}

TEST(Form, ClientSizeCaptionMenuAndClassAreTheFormsOwn)
{
    // Has to come before the constructor: the name applies to the next form made.
    SetNextFormClassName(FormClassNameOf(typeid(TForm).name()));
    TForm form(nullptr);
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
    form.SetCaption("Corvane Rev.0.8");
    form.SetMenu(menu);
    // The size is that of the client area, so the window must also make room for the menu bar set
    // just before; otherwise the client would come out shorter than 454.
    form.SetClientSize(424, 454);
    form.Show();
    win32test::Settle();

    RECT client{};
    GetClientRect(form.Handle(), &client);
    EXPECT_EQ(client.right, 424);
    EXPECT_EQ(client.bottom, 454);
    EXPECT_EQ(win32test::TextOf(form.Handle()), "Corvane Rev.0.8");
    wchar_t className[64] = {};
    GetClassNameW(form.Handle(), className, 64);
    EXPECT_STREQ(className, L"TForm");

    HMENU bar = GetMenu(form.Handle());
    ASSERT_NE(bar, nullptr);
    wchar_t caption[32] = {};
    GetMenuStringW(bar, 0, caption, 32, MF_BYPOSITION);
    EXPECT_STREQ(caption, L"File");
    HMENU popup = GetSubMenu(bar, 0);
    ASSERT_NE(popup, nullptr);
    GetMenuStringW(popup, 0, caption, 32, MF_BYPOSITION);
    EXPECT_STREQ(caption, L"Quit");
    // The item's own command number is sent with the high word zero, which marks a menu command.
    // The call returns after the handler has run, so the count can be read at once.
    SendMessageW(form.Handle(), WM_COMMAND, GetMenuItemID(popup, 0), 0);
    EXPECT_EQ(chosen, 1);
}

}  // namespace
