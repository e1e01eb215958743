// The editor's main window on the Win32 platform, created as the program
// creates it: layout, fonts, colours read back from the window, the
// read-only cell's two paints, typing, the radix and language switches,
// files, the camera command without a camera, Help and Quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "Win32TestSupport.h"
#include "Unit1.h"
#include "model/AdjustmentFile.h"
#include "model/ItemCatalogue.h"

using namespace vcl;
using win32test::PixelOf;
using win32test::Settle;

namespace {

// Fixture that gives each test its own visible main window, with dialogs and message boxes
// answered and recorded through answers instead of by a user. Grid rows are one ahead of item
// numbers, because row 0 holds the headings, and column 2 holds the values. The record in
// AdjValues and the text in the cells are separate states: ShowValues copies the record to the
// cells, ParseValues goes the other way, and many tests let the two differ on purpose to see which
// one an action touches.
class EditorWindow : public testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the constructor, as it sets the class name for the next form created.
        // The layout test reads that name back as TForm1.
        SetNextFormClassName(FormClassNameOf(typeid(TForm1).name()));
        form = std::make_unique<TForm1>(nullptr);
        form->DoCreate();
        form->Show();
        // Lets the work that showing the window leaves pending finish, so tests start from a
        // settled window.
        Settle();
    }
    void TearDown() override { form.reset(); }

    TStringGrid& Grid() const { return *form->StringGrid1; }
    std::string ValueCell(int item) const { return Grid().Cell(2, item + 1); }
    void SetValueCell(int item, const std::string& text) { Grid().SetCell(2, item + 1, text); }

    // Brings item's row into view and lets every paint run.
    void ShowRow(int item)
    {
        // A row outside the view has no pixels to read, so scrolling comes first. UpdateWindow
        // then forces out whatever paint is still pending for the grid.
        Grid().ScrollIntoView(2, item + 1);
        Settle();
        UpdateWindow(Grid().Handle());
    }
    // A pixel of the value cell of item near its right edge as far as it is
    // in view (the column reaches under the scroll bar), clear of text.
    COLORREF FillOf(int item)
    {
        // Only meaningful after ShowRow, since CellRect is turned into a point in the grid's
        // client area. The smaller of the two right edges is used, less 4 pixels: a cell ending at
        // 400 in a client area 390 wide is sampled at x = 386, halfway down the row.
        const TRect rect = Grid().CellRect(2, item + 1);
        RECT client{};
        GetClientRect(Grid().Handle(), &client);
        const int x = std::min(rect.Right, static_cast<int>(client.right)) - 4;
        return PixelOf(Grid().Handle(), x, (rect.Top + rect.Bottom) / 2);
    }
    // Sends characters one at a time with SendMessageW, which returns only when the character has
    // been handled, so a cell can be checked straight after the call.
    void Type(const wchar_t* text)
    {
        for (const wchar_t* c = text; *c; ++c) {
            // Looked up again for each character, so the text follows the in-place editor if it
            // appears or goes away between two characters. Without an editor the grid itself gets
            // the character.
            HWND target = Grid().EditorHandle() ? Grid().EditorHandle() : Grid().Handle();
            SendMessageW(target, WM_CHAR, *c, 0);
        }
    }
    static std::string TempFile(const char* name)
    {
        wchar_t folder[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, folder);
        std::string path = win32test::Utf8(folder) + name;
        // GetTempPathW ends its result with a backslash, so the name can be appended directly; the
        // separators are then turned into forward slashes.
        for (char& c : path)
            if (c == '\\') c = '/';
        return path;
    }

    // Tests that expect a file dialog queue its path with AnswerFile before the click that opens
    // it. Declared before form, so it outlives the window.
    DialogAnswers answers;
    std::unique_ptr<TForm1> form;
};

TEST_F(EditorWindow, WindowAndComponentsAreLaidOutAsDesigned)
{
    RECT client{};
    GetClientRect(form->Handle(), &client);
    // The client size and the outer window position are checked separately, as borders, caption
    // and menu lie outside the client area.
    EXPECT_EQ(client.right, 424);
    EXPECT_EQ(client.bottom, 454);
    RECT window{};
    GetWindowRect(form->Handle(), &window);
    EXPECT_EQ(window.left, 200);
    EXPECT_EQ(window.top, 117);
    EXPECT_EQ(win32test::TextOf(form->Handle()), "Corvane Rev.0.8");
    wchar_t className[64] = {};
    GetClassNameW(form->Handle(), className, 64);
    EXPECT_STREQ(className, L"TForm1");

    struct Placement {
        TControl* Control;
        HWND Parent;
        int Left, Top, Width, Height;
    };
    // Positions are relative to the parent given in each row, so the two buttons are measured from
    // GroupBox1 and not from the form.
    const Placement placements[] = {{form->RadioGroup1, form->Handle(), 8, 0, 185, 33},
                                    {form->RadioGroup2, form->Handle(), 240, 0, 177, 33},
                                    {form->StringGrid1, form->Handle(), 8, 40, 409, 345},
                                    {form->GroupBox1, form->Handle(), 32, 392, 321, 49},
                                    {form->Button4, form->GroupBox1->Handle(), 24, 16, 121, 25},
                                    {form->Button5, form->GroupBox1->Handle(), 176, 16, 121, 25}};
    for (const Placement& p : placements) {
        EXPECT_EQ(GetParent(p.Control->Handle()), p.Parent) << p.Control->Caption();
        RECT rect{};
        GetWindowRect(p.Control->Handle(), &rect);
        // Treats the RECT as two points and maps both from screen to parent coordinates, which
        // leaves width and height unchanged.
        MapWindowPoints(nullptr, p.Parent, reinterpret_cast<POINT*>(&rect), 2);
        EXPECT_EQ(rect.left, p.Left) << p.Control->Caption();
        EXPECT_EQ(rect.top, p.Top) << p.Control->Caption();
        EXPECT_EQ(rect.right - rect.left, p.Width) << p.Control->Caption();
        EXPECT_EQ(rect.bottom - rect.top, p.Height) << p.Control->Caption();
    }
    // Tab order: the grid first, then the buttons' group, then the radio groups.
    EXPECT_EQ(GetNextDlgTabItem(form->Handle(), nullptr, FALSE), Grid().Handle());
    EXPECT_EQ(GetFocus(), Grid().Handle());
}

TEST_F(EditorWindow, StartsWithEnglishNamesZeroValuesAndTheProgramFolder)
{
    EXPECT_EQ(Grid().Cell(1, 0), "ADJ ITEM");
    EXPECT_EQ(Grid().Cell(2, 0), "DATA");
    for (int item = 0; item < ItemCount; ++item) {
        EXPECT_EQ(Grid().Cell(0, item + 1), std::to_string(item));
        EXPECT_EQ(Grid().Cell(1, item + 1), ItemNames[0][item]);
        EXPECT_EQ(ValueCell(item), "0");
    }
    EXPECT_EQ(form->ProgramDir, ExtractFilePath(Application->ExeName()));
    EXPECT_EQ(form->OpenDialog1->InitialDir, form->ProgramDir);
    EXPECT_EQ(form->SaveDialog1->InitialDir, form->ProgramDir);
}

TEST_F(EditorWindow, TheMsGothicFontsAreAskedForWithTheirCharacterSet)
{
    // WM_GETFONT returns null for a control that uses the system font, hence the assertion. The
    // negative lfHeight asks for a character height of 12 pixels, not a cell height.
    for (const auto& [control, face] : {std::pair<TControl*, const wchar_t*>{form->StringGrid1, L"ＭＳ ゴシック"},
                                        {form->Button4, L"ＭＳ Ｐゴシック"}}) {
        const auto font = reinterpret_cast<HFONT>(SendMessageW(control->Handle(), WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        LOGFONTW logical{};
        GetObjectW(font, sizeof logical, &logical);
        EXPECT_STREQ(logical.lfFaceName, face);
        EXPECT_EQ(logical.lfCharSet, SHIFTJIS_CHARSET);
        EXPECT_EQ(logical.lfHeight, -12);
    }
}

TEST_F(EditorWindow, ResultFlagsAreLightGreenAndReservedItemsDarkGreyInBothLanguages)
{
    const COLORREF lightGreen = RGB(102, 255, 153);
    const COLORREF darkGrey = RGB(100, 100, 100);
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    for (int language : {0, 1}) {
        form->RadioGroup1->SetItemIndex(language);
        // The items are picked around the colour changes: 21 and 22, 36 and 37, 415 to 417, 432
        // and 433. Shifting a range by one item at these edges makes a case fail.
        const struct {
            int Item;
            COLORREF Fill;
        } cases[] = {{22, darkGrey},  {25, darkGrey},  {36, darkGrey},    {138, darkGrey},
                     {157, darkGrey}, {416, darkGrey}, {417, lightGreen}, {432, lightGreen},
                     {21, window},    {37, window},    {415, window},     {433, window}};
        for (const auto& c : cases) {
            ShowRow(c.Item);
            EXPECT_EQ(win32test::Hex(FillOf(c.Item)), win32test::Hex(c.Fill))
                << "item " << c.Item << ", language " << language;
        }
    }
}

TEST_F(EditorWindow, TheReadOnlyCellReturnsToTheRecordAfterItsTwoPaints)
{
    form->AdjValues[ReadOnlyItem] = 77;
    form->ShowValues();
    // Neither empty text nor a non-number may throw here, and even the valid 12 must not reach the
    // record, which stays at 77.
    for (const char* text : {"", "abc", "12"}) {
        SetValueCell(ReadOnlyItem, text);
        EXPECT_NO_THROW(form->ParseValues()) << text;
        EXPECT_EQ(form->AdjValues[ReadOnlyItem], 77) << text;
    }
    ShowRow(ReadOnlyItem);
    Settle();
    // Painting the row has replaced the last text, 12, with the record's value. DrawToggle being
    // back at 0 shows that the pair of paints is complete.
    EXPECT_EQ(ValueCell(ReadOnlyItem), "77");
    EXPECT_EQ(form->DrawToggle, 0);
    // The second pass leaves the grid's own drawing: the window's colour.
    EXPECT_EQ(win32test::Hex(FillOf(ReadOnlyItem)), win32test::Hex(GetSysColor(COLOR_WINDOW)));

    form->RadioGroup2->SetItemIndex(1);
    // The same recovery in hexadecimal: 77 is 0x4D, shown padded to eight digits.
    SetValueCell(ReadOnlyItem, "abc");
    UpdateWindow(Grid().Handle());
    Settle();
    EXPECT_EQ(ValueCell(ReadOnlyItem), "0x0000004D");
    EXPECT_EQ(form->DrawToggle, 0);
}

TEST_F(EditorWindow, TypingFollowsTheEditorAndTheReadOnlyCellRefusesIt)
{
    // Row 5 is item 4. The second character must be appended to the first, giving 42, while the
    // record keeps 0 because typing changes only the cell.
    Grid().EditCell(2, 5);
    ASSERT_NE(Grid().EditorHandle(), nullptr);
    Type(L"4");
    EXPECT_EQ(ValueCell(4), "4");
    Type(L"2");
    EXPECT_EQ(ValueCell(4), "42");
    EXPECT_EQ(form->AdjValues[4], 0);

    form->AdjValues[ReadOnlyItem] = 9;
    form->ShowValues();
    Grid().EditCell(2, ReadOnlyItem + 1);
    HWND editor = Grid().EditorHandle();
    ASSERT_NE(editor, nullptr);
    // The character is sent to the open editor, yet after painting both the editor and the cell
    // must show the record's 9.
    Type(L"5");
    UpdateWindow(Grid().Handle());
    Settle();
    EXPECT_EQ(win32test::TextOf(editor), "9");
    EXPECT_EQ(ValueCell(ReadOnlyItem), "9");
}

TEST_F(EditorWindow, RadixSwitchDiscardsTypedTextLanguageSwitchKeepsIt)
{
    form->AdjValues[10] = 255;
    form->AdjValues[11] = -1;
    form->ShowValues();
    // Makes the cell differ from the record: 99 on screen, 255 stored. The language switch
    // replaces only the names, so 99 survives it.
    SetValueCell(10, "99");
    SendMessageW(form->RadioGroup1->Button(1), BM_CLICK, 0, 0);
    EXPECT_EQ(form->LanguageIndex, 1);
    EXPECT_EQ(ValueCell(10), "99");
    for (int item = 0; item < ItemCount; ++item) EXPECT_EQ(Grid().Cell(1, item + 1), ItemNames[1][item]);

    SendMessageW(form->RadioGroup2->Button(1), BM_CLICK, 0, 0);
    EXPECT_EQ(form->RadixIndex, 1);
    // The radix switch rewrites the cells from the record, so the typed 99 is lost and 255 appears
    // as 0xFF. The -1 in item 11 shows its 32-bit two's complement pattern.
    EXPECT_EQ(ValueCell(10), "0x000000FF");
    EXPECT_EQ(ValueCell(11), "0xFFFFFFFF");
    EXPECT_EQ(form->AdjValues[10], 255);
}

TEST_F(EditorWindow, ABadValueIsShownInTheErrorBoxAndTheWindowGoesOn)
{
    SetValueCell(4, "12a");
    answers.AnswerFile(TempFile("never-written.adj"));
    // A file left by an earlier run would make the check below fail for the wrong reason.
    std::remove(TempFile("never-written.adj").c_str());
    form->Save1->Click();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(answers.Messages[0].Title, "corvane");
    EXPECT_EQ(answers.Messages[0].Text, "'12a' は整数ではありません.");
    EXPECT_FALSE(RegularFileExists(TempFile("never-written.adj")));
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
}

// Values typed into the grid reach the file byte for byte, and the file
// loads back into the grid.
TEST_F(EditorWindow, SaveWritesTheTypedValuesAndOpenShowsThem)
{
    const std::string path = TempFile("corvane-window-test.adj");
    std::remove(path.c_str());
    // With both files gone at the start, a backup found at the end must come from this test's
    // second save.
    std::remove(BackupPath(path).c_str());
    Grid().EditCell(2, 5);
    Type(L"-1234");
    Grid().EditCell(2, 481);
    // Row 481 is item 480. The value is typed in hexadecimal while the grid shows decimal, so it
    // reads back later as 2147483647.
    Type(L"0x7FFFFFFF");
    answers.AnswerFile(path);
    form->Save1->Click();
    EXPECT_TRUE(answers.Messages.empty());

    AdjustmentRecord expected{};
    expected[4] = -1234;
    expected[480] = 0x7FFFFFFF;
    const AdjustmentImage image = EncodeAdjustmentImage(expected);
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Closed before the later steps, since an open handle on Windows can keep the file from being
    // renamed or replaced.
    file.close();
    // 1924 bytes hold exactly 481 four-byte values, items 0 to 480. The assertion also guards the
    // comparison below, which takes its length from bytes alone.
    ASSERT_EQ(bytes.size(), 1924u);
    // The cast matters where char is signed: a 0xFF byte from -1234 would otherwise compare as -1
    // against 255.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

    // Clears record and cells, so the values seen after opening can only have come from the file.
    form->AdjValues.fill(0);
    form->ShowValues();
    answers.AnswerFile(path);
    form->Open1->Click();
    EXPECT_TRUE(answers.Messages.empty());
    EXPECT_EQ(ValueCell(4), "-1234");
    EXPECT_EQ(ValueCell(480), "2147483647");

    // Saving again keeps the first file as the backup.
    answers.AnswerFile(path);
    form->Save1->Click();
    EXPECT_TRUE(RegularFileExists(BackupPath(path)));
    std::remove(path.c_str());
    std::remove(BackupPath(path).c_str());
}

// READ through the real orvex.dll on a machine without the camera.
TEST_F(EditorWindow, ReadWithoutACameraSaysSoAndChangesNothing)
{
    // Text that is no number would show up a parse of the grid, and the 5 set without ShowValues
    // differs from its cell, so copying in either direction would be noticed.
    SetValueCell(3, "typed");
    form->AdjValues[5] = 5;
    SendMessageW(form->Button4->Handle(), BM_CLICK, 0, 0);
    // Compares the whole list, so a second message fails the test too.
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Error: Can't open USB !"});
    EXPECT_EQ(answers.Messages.at(0).Title, "corvane");
    EXPECT_EQ(ValueCell(3), "typed");
    EXPECT_EQ(form->AdjValues[5], 5);
}

TEST_F(EditorWindow, HelpShowsItsMessageAndChangesNothing)
{
    SetValueCell(3, "typed");
    // A WM_COMMAND with a zero high word and a zero lParam is what Windows sends for a menu
    // choice, so this also covers the form's routing from command number to menu item.
    SendMessageW(form->Handle(), WM_COMMAND, form->Help2->Command(), 0);
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Kind, MessageKind::Message);
    EXPECT_EQ(answers.Messages[0].Title, "corvane");
    EXPECT_EQ(answers.Messages[0].Text, "Under Construction !");
    EXPECT_EQ(ValueCell(3), "typed");
}

}  // namespace
