// The main window, on whichever back end the program is built with: its
// start state and layout, the two conversions between record and value
// column, the painting rules, typing, and the Language, Radix, Help and
// Quit actions.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "EditorWindow.h"
#include "model/ItemCatalogue.h"

namespace {

using vcl::TColor;

// Row 0 of the grid is the header, so an item sits one row below its number: item 0 is in row 1.
// Record and value column are both checked, because they are separate stores that agree only after
// a conversion.
TEST_F(EditorWindow, StartsWithEnglishNamesZeroValuesAndTheProgramFolder)
{
    EXPECT_EQ(Grid().Cell(0, 0), "");
    EXPECT_EQ(Grid().Cell(1, 0), "ADJ ITEM");
    EXPECT_EQ(Grid().Cell(2, 0), "DATA");
    for (int item = 0; item < ItemCount; ++item) {
        EXPECT_EQ(Grid().Cell(0, item + 1), std::to_string(item));
        EXPECT_EQ(Grid().Cell(1, item + 1), ItemNames[0][item]);
        EXPECT_EQ(ValueCell(item), "0");
        EXPECT_EQ(form->AdjValues[item], 0);
    }
    EXPECT_EQ(form->LanguageIndex, 0);
    EXPECT_EQ(form->RadixIndex, 0);
    EXPECT_EQ(form->DrawToggle, 0);
    EXPECT_EQ(form->ProgramDir, probe::ProgramFolder());
    EXPECT_EQ(form->OpenDialog1->InitialDir, probe::ProgramFolder());
    EXPECT_EQ(form->SaveDialog1->InitialDir, probe::ProgramFolder());
    EXPECT_TRUE(answers.Messages.empty());
}

// Places are checked twice, as the back end shows them and as the components' own properties give
// them, so a back end that moves or resizes a control is noticed.
TEST_F(EditorWindow, WindowAndComponentsAreLaidOutAsDesigned)
{
    EXPECT_EQ(probe::ShownCaption(*form), "Corvane Rev.0.8");
    const vcl::TRect client = probe::ClientRect(*form);
    EXPECT_EQ(client.Width(), 424);
    EXPECT_EQ(client.Height(), 454);
    EXPECT_EQ(probe::ShownBounds(*form).Left, 200);
    EXPECT_EQ(probe::ShownBounds(*form).Top, 117);

    struct Placement {
        vcl::TControl* Control;
        vcl::TControl* Parent;
        int Left, Top, Width, Height;
        const char* Name;
    };
    // Left and Top count from the parent, not from the window: Button4 stands at 24, 16 inside
    // GroupBox1, which itself stands at 32, 392.
    const Placement placements[] = {
        {form->RadioGroup1, form.get(), 8, 0, 185, 33, "RadioGroup1"},
        {form->RadioGroup2, form.get(), 240, 0, 177, 33, "RadioGroup2"},
        {form->StringGrid1, form.get(), 8, 40, 409, 345, "StringGrid1"},
        {form->GroupBox1, form.get(), 32, 392, 321, 49, "GroupBox1"},
        {form->Button4, form->GroupBox1, 24, 16, 121, 25, "Button4"},
        {form->Button5, form->GroupBox1, 176, 16, 121, 25, "Button5"},
    };
    for (const Placement& p : placements) {
        EXPECT_EQ(p.Control->Parent(), p.Parent) << p.Name;
        EXPECT_TRUE(probe::ShownInside(*p.Control, *p.Parent)) << p.Name;
        const vcl::TRect shown = probe::ShownBounds(*p.Control);
        EXPECT_EQ(shown.Left, p.Left) << p.Name;
        EXPECT_EQ(shown.Top, p.Top) << p.Name;
        EXPECT_EQ(shown.Width(), p.Width) << p.Name;
        EXPECT_EQ(shown.Height(), p.Height) << p.Name;
        EXPECT_EQ(p.Control->Left(), p.Left) << p.Name;
        EXPECT_EQ(p.Control->Width(), p.Width) << p.Name;
    }
    // The captions as the window shows them.
    EXPECT_EQ(probe::ShownCaption(*form->Button4), "READ ($9)");
    EXPECT_EQ(probe::ShownCaption(*form->Button5), "WRITE ($8)");
    EXPECT_EQ(probe::ShownCaption(*form->GroupBox1), "ADJ ALL");
    EXPECT_EQ(probe::ShownCaption(*form->RadioGroup1), "Language");
    EXPECT_EQ(probe::ShownCaption(*form->RadioGroup2), "Radix");
    EXPECT_EQ(form->RadioGroup1->Items(), (std::vector<std::string>{"English", "Japanese"}));
    EXPECT_EQ(form->RadioGroup2->Items(), (std::vector<std::string>{"Dec", "Hex"}));
    EXPECT_TRUE(probe::IsChecked(*form->RadioGroup1, 0));
    EXPECT_TRUE(probe::IsChecked(*form->RadioGroup2, 0));

    EXPECT_EQ(Grid().ColCount(), 3);
    // One header row and 481 item rows, so the last item, 480, is in row 481.
    EXPECT_EQ(Grid().RowCount(), 482);
    EXPECT_EQ(Grid().FixedCols(), 2);
    EXPECT_EQ(Grid().FixedRows(), 1);
    EXPECT_EQ(Grid().DefaultRowHeight(), 16);
    EXPECT_EQ(Grid().ColWidth(0), 24);
    EXPECT_EQ(Grid().ColWidth(1), 280);
    EXPECT_EQ(Grid().ColWidth(2), 100);
    // The header row and the value column as designed: 16 pixels and a line.
    EXPECT_EQ(Grid().CellRect(2, 1).Top, 17);
    // Two columns come before the value column, each followed by a line of one pixel, which puts
    // it at 306.
    EXPECT_EQ(Grid().CellRect(2, 1).Left, 24 + 1 + 280 + 1);

    EXPECT_EQ(probe::MenuTitles(*form), (std::vector<std::string>{"File", "Help"}));
    // The items are compared as pointers, so both their order and their identity count.
    EXPECT_EQ(form->File1->Items(), (std::vector<vcl::TMenuItem*>{form->Open1, form->Save1, form->Quit1}));
    EXPECT_EQ(form->Save1->Caption, "Save All ADJ");
    EXPECT_EQ(form->Help1->Items(), (std::vector<vcl::TMenuItem*>{form->Help2}));

    // Tab order: the grid first, and it has the focus.
    EXPECT_TRUE(probe::HasFocus(Grid()));
}

TEST_F(EditorWindow, TheGothicFontsAreAskedForAndShowJapanese)
{
    // Only the first pair spells out its type; the braces after it are converted to that type.
    for (const auto& [control, name] : {std::pair<vcl::TControl*, const char*>{form->StringGrid1, "ＭＳ ゴシック"},
                                        {form.get(), "ＭＳ Ｐゴシック"},
                                        {form->RadioGroup1, "ＭＳ Ｐゴシック"},
                                        {form->Button4, "ＭＳ Ｐゴシック"}}) {
        EXPECT_EQ(control->Font().Name, name);
        EXPECT_EQ(control->Font().Charset, vcl::SHIFTJIS_CHARSET);
        EXPECT_EQ(control->Font().Height, -12);
        std::string shown;
        // The checks above cover the font that was asked for; this one covers what is really
        // shown, and the name filled into shown goes into the failure message.
        EXPECT_TRUE(probe::ShowsJapanese(*control, shown)) << name << " shown as " << shown;
    }
}

// The values are the edges of the 32-bit range and two with easily recognised patterns. The
// read-only item and the last item are set too, so that the conversion is seen to cover the whole
// column.
TEST_F(EditorWindow, ValuesShowInDecimalAndHexadecimal)
{
    const std::int32_t values[] = {-1, 255, INT32_MIN, INT32_MAX};
    const char* decimal[] = {"-1", "255", "-2147483648", "2147483647"};
    const char* hex[] = {"0xFFFFFFFF", "0x000000FF", "0x80000000", "0x7FFFFFFF"};
    for (int i = 0; i < 4; ++i) form->AdjValues[i] = values[i];
    form->AdjValues[ReadOnlyItem] = -1;
    form->AdjValues[480] = INT32_MAX;
    form->ShowValues();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueCell(i), decimal[i]);
    EXPECT_EQ(ValueCell(ReadOnlyItem), "-1");

    // The click alone must rewrite the column from the record; the test does not call ShowValues
    // again.
    probe::ClickItem(*form->RadioGroup2, 1);
    EXPECT_EQ(form->RadixIndex, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueCell(i), hex[i]);
    EXPECT_EQ(ValueCell(ReadOnlyItem), "0xFFFFFFFF");
    EXPECT_EQ(ValueCell(480), "0x7FFFFFFF");
    // Item 100 was never set, so it shows that a zero is padded to eight digits as well.
    EXPECT_EQ(ValueCell(100), "0x00000000");

    // What either radix shows reads back unchanged.
    form->ParseValues();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(form->AdjValues[i], values[i]);
    EXPECT_EQ(form->AdjValues[480], INT32_MAX);
}

// Parsing goes through the items in order and stores each value as it goes. The values before the
// bad cell are therefore already in the record when the error is thrown, and nothing after it is
// touched.
TEST_F(EditorWindow, ParseStopsAtTheFirstBadCell)
{
    // The 5 is a marker that no cell shows. The cells from 9 on still read "0", so a parse that
    // ran on would overwrite the marker.
    for (int item = 0; item < ItemCount; ++item) form->AdjValues[item] = 5;
    for (int item = 0; item < 8; ++item) SetValueCell(item, std::to_string(100 + item));
    SetValueCell(4, "12a");
    // A second bad cell, so that the error is seen to name the first one.
    SetValueCell(8, "x");
    try {
        form->ParseValues();
        FAIL() << "a bad cell was taken";
    } catch (const ConversionError& error) {
        EXPECT_EQ(error.Text(), "12a");
        EXPECT_STREQ(error.what(), "'12a' は整数ではありません");
    }
    for (int item = 0; item < 4; ++item) EXPECT_EQ(form->AdjValues[item], 100 + item);
    // Items 5 to 7 have good texts, 105 to 107, yet keep their 5 because the parse stopped at item
    // 4.
    for (int item = 4; item < ItemCount; ++item) EXPECT_EQ(form->AdjValues[item], 5) << item;
    // The table keeps every text, the bad ones included.
    EXPECT_EQ(ValueCell(4), "12a");
    EXPECT_EQ(ValueCell(8), "x");
}

// The record is the only source for this cell: parsing skips it whatever it holds, and painting
// writes the record's value back over it.
TEST_F(EditorWindow, TheReadOnlyCellNeverReachesTheRecordAndReturnsWhenPainted)
{
    form->AdjValues[ReadOnlyItem] = 77;
    form->ShowValues();
    // The first two texts would be refused in another cell, and the last two would be read as 12
    // and 16. Here they must neither throw nor be stored.
    for (const char* text : {"", "abc", "12", "0x10"}) {
        SetValueCell(ReadOnlyItem, text);
        EXPECT_NO_THROW(form->ParseValues()) << text;
        EXPECT_EQ(form->AdjValues[ReadOnlyItem], 77) << text;
    }
    ShowRow(ReadOnlyItem);
    EXPECT_EQ(ValueCell(ReadOnlyItem), "77");
    // Both passes ran: the flag is back where it started, and the second
    // pass left the grid's own drawing, the window's colour.
    EXPECT_EQ(form->DrawToggle, 0);
    EXPECT_EQ(FillOf(ReadOnlyItem), probe::SystemColor(Grid(), vcl::clWindow));

    // In hexadecimal it returns in the radix shown.
    probe::ClickItem(*form->RadioGroup2, 1);
    // Set after the radix click, because that click rewrites the column and would have removed the
    // text before the painting could be tested.
    SetValueCell(ReadOnlyItem, "abc");
    ShowRow(ReadOnlyItem);
    // 77 is 4 * 16 + 13, hence 4D.
    EXPECT_EQ(ValueCell(ReadOnlyItem), "0x0000004D");
    EXPECT_EQ(form->DrawToggle, 0);
}

TEST_F(EditorWindow, TypingFollowsTheEditorAndTheReadOnlyCellRefusesIt)
{
    // EditCell takes the column and then the row, so row 5 is item 4.
    Grid().EditCell(2, 5);
    ASSERT_TRUE(Grid().Editing());
    probe::Type(Grid(), "4");
    EXPECT_EQ(ValueCell(4), "4");
    probe::Type(Grid(), "2");
    EXPECT_EQ(ValueCell(4), "42");
    // Typing changes the cell's text at every key, but the record keeps its value until the column
    // is parsed.
    EXPECT_EQ(form->AdjValues[4], 0);

    form->AdjValues[ReadOnlyItem] = 9;
    form->ShowValues();
    Grid().EditCell(2, ReadOnlyItem + 1);
    // The editor does open on the read-only cell; what is refused is the typed text, so both the
    // editor and the cell must still give 9.
    ASSERT_TRUE(Grid().Editing());
    probe::Type(Grid(), "5");
    probe::Settle();
    EXPECT_EQ(probe::EditorText(Grid()), "9");
    EXPECT_EQ(ValueCell(ReadOnlyItem), "9");
}

// A language switch rewrites only the name column. A radix switch rewrites the value column from
// the record without parsing it first, so text typed since the last parse is lost.
TEST_F(EditorWindow, RadixSwitchDiscardsTypedTextLanguageSwitchKeepsIt)
{
    form->AdjValues[10] = 255;
    form->AdjValues[11] = -1;
    form->ShowValues();
    SetValueCell(10, "99");
    probe::ClickItem(*form->RadioGroup1, 1);
    EXPECT_EQ(form->LanguageIndex, 1);
    EXPECT_EQ(ValueCell(10), "99");
    for (int item = 0; item < ItemCount; ++item) EXPECT_EQ(Grid().Cell(1, item + 1), ItemNames[1][item]);

    probe::ClickItem(*form->RadioGroup2, 1);
    EXPECT_EQ(form->RadixIndex, 1);
    // This is the record's 255; had the typed 99 been parsed first, the cell would show
    // 0x00000063.
    EXPECT_EQ(ValueCell(10), "0x000000FF");
    EXPECT_EQ(ValueCell(11), "0xFFFFFFFF");
    EXPECT_EQ(form->AdjValues[10], 255);

    probe::ClickItem(*form->RadioGroup1, 0);
    // Row 11 is item 10, whose English name is back after both switches.
    EXPECT_EQ(Grid().Cell(1, 11), ItemNames[0][10]);
}

TEST_F(EditorWindow, ResultFlagsAreLightGreenAndReservedItemsDarkGreyInBothLanguages)
{
    const TColor lightGreen = vcl::RGBColor(102, 255, 153);
    const TColor darkGrey = vcl::RGBColor(100, 100, 100);
    const TColor window = probe::SystemColor(Grid(), vcl::clWindow);
    for (int language : {0, 1}) {
        form->RadioGroup1->SetItemIndex(language);
        struct Case {
            int Item;
            TColor Fill;
        };
        // The cases lie at the edges of the coloured runs: 417 and 432 are light green, with dark
        // grey 416 before them and plain 433 after. Items 21 and 37 are plain neighbours of the
        // grey 22 and 36.
        const Case cases[] = {{22, darkGrey},  {25, darkGrey},  {36, darkGrey},    {138, darkGrey},
                              {157, darkGrey}, {416, darkGrey}, {417, lightGreen}, {432, lightGreen},
                              {21, window},    {37, window},    {415, window},     {433, window}};
        for (const Case& c : cases) {
            // The row has to be brought into view before its colour is read: 481 rows of 16 pixels
            // and a line are far taller than the grid's 345 pixels.
            ShowRow(c.Item);
            EXPECT_EQ(FillOf(c.Item), c.Fill) << "item " << c.Item << ", language " << language;
        }
    }
}

// DrawToggle belongs to the two-pass painting of the read-only cell. A repaint of other cells can
// come while it is 1, and it must not change their look or their text.
TEST_F(EditorWindow, AColouredCellPaintsTheSameWhileTheReadOnlyCellIsBetweenItsPasses)
{
    form->AdjValues[22] = 3;
    form->AdjValues[417] = 4;
    form->ShowValues();
    for (int item : {22, 417}) {
        SetValueCell(item, "typed");
        ShowRow(item);
        const std::vector<TColor> before = CellPixels(item);
        // Set by hand to stand for the moment between the two passes.
        form->DrawToggle = 1;
        probe::Repaint(Grid());
        const std::vector<TColor> during = CellPixels(item);
        // Comparing inside EXPECT_TRUE keeps a failure down to the item number instead of two
        // lists of pixels.
        EXPECT_TRUE(before == during) << item;
        // The cell keeps its own text.
        EXPECT_EQ(ValueCell(item), "typed");
        // Put back so that the next item's first picture is taken with the flag at rest.
        form->DrawToggle = 0;
    }
}

TEST_F(EditorWindow, HelpShowsItsMessageAndChangesNothing)
{
    SetValueCell(3, "typed");
    form->Help2->Click();
    // An ASSERT, since the lines below read Messages[0], which an empty list does not have.
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Kind, vcl::MessageKind::Message);
    EXPECT_EQ(answers.Messages[0].Title, "corvane");
    EXPECT_EQ(answers.Messages[0].Text, "Under Construction !");
    EXPECT_EQ(ValueCell(3), "typed");
    EXPECT_EQ(form->AdjValues[3], 0);
}

// The click runs in a child process and must not return. If it does, the child ends with 3 when no
// dialog was recorded and with 4 when one was, and either status fails the check for 0.
TEST_F(EditorWindow, QuitEndsTheProgramWithStatusZeroWithoutAQuestion)
{
    // Text typed and not saved gives a program that asks before quitting a reason to ask.
    SetValueCell(3, "typed");
    // A question would be a dialog: with nothing to answer it the process
    // would not end by itself, and the answers would show it.
    EXPECT_EXIT(
        {
            form->Quit1->Click();
            std::_Exit(answers.Messages.empty() ? 3 : 4);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
