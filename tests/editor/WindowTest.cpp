// The main window: its start state, the two conversions between record and
// value column, the painting rules, and the Language, Radix, Help and Quit
// actions.
#include <unistd.h>

#include <QAbstractButton>
#include <QFontInfo>
#include <QGroupBox>
#include <QMainWindow>
#include <QMenuBar>
#include <QRadioButton>

#include <climits>
#include <filesystem>

#include "EditorWindow.h"
#include "model/ItemCatalogue.h"

namespace {

std::string ProgramFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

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
    EXPECT_EQ(form->ProgramDir, ProgramFolder());
    EXPECT_EQ(form->OpenDialog1->InitialDir, ProgramFolder());
    EXPECT_EQ(form->SaveDialog1->InitialDir, ProgramFolder());
    EXPECT_TRUE(answers.Messages.empty());
}

TEST_F(EditorWindow, WindowAndComponentsAreLaidOutAsDesigned)
{
    EXPECT_EQ(form->Window()->windowTitle().toStdString(), "Corvane Rev.0.8");
    EXPECT_EQ(form->ClientWidget()->size(), QSize(424, 454));
    EXPECT_EQ(form->ClientWidget()->y(), form->Window()->menuBar()->height());

    struct Placement {
        vcl::TControl* Control;
        int Left, Top, Width, Height;
        const char* Name;
    };
    const Placement placements[] = {
        {form->RadioGroup1, 8, 0, 185, 33, "RadioGroup1"},   {form->RadioGroup2, 240, 0, 177, 33, "RadioGroup2"},
        {form->StringGrid1, 8, 40, 409, 345, "StringGrid1"}, {form->GroupBox1, 32, 392, 321, 49, "GroupBox1"},
        {form->Button4, 24, 16, 121, 25, "Button4"},         {form->Button5, 176, 16, 121, 25, "Button5"},
    };
    for (const Placement& p : placements) {
        EXPECT_EQ(p.Control->Left(), p.Left) << p.Name;
        EXPECT_EQ(p.Control->Top(), p.Top) << p.Name;
        EXPECT_EQ(p.Control->Width(), p.Width) << p.Name;
        EXPECT_EQ(p.Control->Height(), p.Height) << p.Name;
    }
    // The captions as the window shows them.
    EXPECT_EQ(qobject_cast<QAbstractButton*>(form->Button4->Widget())->text().toStdString(), "READ ($9)");
    EXPECT_EQ(qobject_cast<QAbstractButton*>(form->Button5->Widget())->text().toStdString(), "WRITE ($8)");
    EXPECT_EQ(qobject_cast<QGroupBox*>(form->GroupBox1->Widget())->title().toStdString(), "ADJ ALL");
    EXPECT_EQ(qobject_cast<QGroupBox*>(form->RadioGroup1->Widget())->title().toStdString(), "Language");
    EXPECT_EQ(qobject_cast<QGroupBox*>(form->RadioGroup2->Widget())->title().toStdString(), "Radix");
    EXPECT_EQ(form->Button4->Parent(), form->GroupBox1);
    EXPECT_EQ(form->RadioGroup1->Items(), (std::vector<std::string>{"English", "Japanese"}));
    EXPECT_EQ(form->RadioGroup2->Items(), (std::vector<std::string>{"Dec", "Hex"}));

    EXPECT_EQ(Grid().ColCount(), 3);
    EXPECT_EQ(Grid().RowCount(), 482);
    EXPECT_EQ(Grid().FixedCols(), 2);
    EXPECT_EQ(Grid().FixedRows(), 1);
    EXPECT_EQ(Grid().DefaultRowHeight(), 16);
    EXPECT_EQ(Grid().ColWidth(0), 24);
    EXPECT_EQ(Grid().ColWidth(1), 280);
    EXPECT_EQ(Grid().ColWidth(2), 100);

    QStringList menus;
    for (QAction* action : form->Window()->menuBar()->actions()) menus << action->text();
    EXPECT_EQ(menus, (QStringList{"File", "Help"}));
    EXPECT_EQ(form->File1->Items(), (std::vector<vcl::TMenuItem*>{form->Open1, form->Save1, form->Quit1}));
    EXPECT_EQ(form->Save1->Caption, "Save All ADJ");
    EXPECT_EQ(form->Help1->Items(), (std::vector<vcl::TMenuItem*>{form->Help2}));
}

TEST_F(EditorWindow, JapaneseFontsFallBackToInstalledOnes)
{
    // Both stand-ins show Japanese; what matters is that the missing fonts
    // are not replaced by one without Japanese glyphs.
    EXPECT_EQ(QFontInfo(Grid().View()->font()).family(), "IPAGothic");
    EXPECT_EQ(QFontInfo(form->Window()->font()).family(), "IPAPGothic");
    EXPECT_EQ(QFontInfo(form->RadioGroup1->Widget()->font()).family(), "IPAPGothic");
    EXPECT_EQ(QFontInfo(form->RadioGroup1->Button(0)->font()).family(), "IPAPGothic");
    EXPECT_EQ(QFontInfo(form->Button4->Widget()->font()).family(), "IPAPGothic");
}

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

    form->RadioGroup2->SetItemIndex(1);
    EXPECT_EQ(form->RadixIndex, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueCell(i), hex[i]);
    EXPECT_EQ(ValueCell(ReadOnlyItem), "0xFFFFFFFF");
    EXPECT_EQ(ValueCell(480), "0x7FFFFFFF");
    EXPECT_EQ(ValueCell(100), "0x00000000");

    // What either radix shows reads back unchanged.
    form->ParseValues();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(form->AdjValues[i], values[i]);
    EXPECT_EQ(form->AdjValues[480], INT32_MAX);
}

TEST_F(EditorWindow, ParseStopsAtTheFirstBadCell)
{
    for (int item = 0; item < ItemCount; ++item) form->AdjValues[item] = 5;
    for (int item = 0; item < 8; ++item) SetValueCell(item, std::to_string(100 + item));
    SetValueCell(4, "12a");
    SetValueCell(8, "x");
    try {
        form->ParseValues();
        FAIL() << "a bad cell was taken";
    } catch (const ConversionError& error) {
        EXPECT_EQ(error.Text(), "12a");
        EXPECT_STREQ(error.what(), "'12a' は整数ではありません");
    }
    for (int item = 0; item < 4; ++item) EXPECT_EQ(form->AdjValues[item], 100 + item);
    for (int item = 4; item < ItemCount; ++item) EXPECT_EQ(form->AdjValues[item], 5) << item;
    // The table keeps every text, the bad ones included.
    EXPECT_EQ(ValueCell(4), "12a");
    EXPECT_EQ(ValueCell(8), "x");
}

TEST_F(EditorWindow, AConversionErrorIsShownInTheErrorBoxAndTheWindowGoesOn)
{
    SetValueCell(4, "12a");
    answers.AnswerFile("/nonexistent-folder/never.adj");
    form->Save1->Click();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Kind, vcl::MessageKind::Error);
    EXPECT_EQ(answers.Messages[0].Title, "corvane");
    EXPECT_EQ(answers.Messages[0].Text, "'12a' は整数ではありません.");
    EXPECT_TRUE(form->Window()->isVisible());
}

TEST_F(EditorWindow, TheReadOnlyCellNeverReachesTheRecordAndReturnsWhenPainted)
{
    form->AdjValues[ReadOnlyItem] = 77;
    form->ShowValues();
    for (const char* text : {"", "abc", "12", "0x10"}) {
        SetValueCell(ReadOnlyItem, text);
        EXPECT_NO_THROW(form->ParseValues()) << text;
        EXPECT_EQ(form->AdjValues[ReadOnlyItem], 77) << text;
    }
    GrabRowsAround(ReadOnlyItem);
    Settle();
    EXPECT_EQ(ValueCell(ReadOnlyItem), "77");
    // Both passes ran: the flag is back where it started.
    EXPECT_EQ(form->DrawToggle, 0);

    // In hexadecimal it returns in the radix shown.
    form->RadioGroup2->SetItemIndex(1);
    SetValueCell(ReadOnlyItem, "abc");
    GrabRowsAround(ReadOnlyItem);
    Settle();
    EXPECT_EQ(ValueCell(ReadOnlyItem), "0x0000004D");
    EXPECT_EQ(form->DrawToggle, 0);
}

TEST_F(EditorWindow, TypingFollowsTheEditorAndTheReadOnlyCellRefusesIt)
{
    Grid().ScrollIntoView(2, 5);
    Grid().EditCell(2, 5);
    QLineEdit* editor = EditorOn(2, 5);
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_4);
    EXPECT_EQ(ValueCell(4), "4");
    QTest::keyClick(editor, Qt::Key_2);
    EXPECT_EQ(ValueCell(4), "42");
    EXPECT_EQ(form->AdjValues[4], 0);

    form->AdjValues[ReadOnlyItem] = 9;
    form->ShowValues();
    Grid().ScrollIntoView(2, ReadOnlyItem + 1);
    Settle();
    Grid().EditCell(2, ReadOnlyItem + 1);
    editor = EditorOn(2, ReadOnlyItem + 1);
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_5);
    Grid().View()->viewport()->repaint();
    Settle();
    EXPECT_EQ(editor->text().toStdString(), "9");
    EXPECT_EQ(ValueCell(ReadOnlyItem), "9");
}

TEST_F(EditorWindow, RadixSwitchDiscardsTypedTextLanguageSwitchKeepsIt)
{
    form->AdjValues[10] = 255;
    form->ShowValues();
    SetValueCell(10, "99");
    form->RadioGroup1->SetItemIndex(1);
    EXPECT_EQ(form->LanguageIndex, 1);
    EXPECT_EQ(ValueCell(10), "99");
    for (int item = 0; item < ItemCount; ++item) EXPECT_EQ(Grid().Cell(1, item + 1), ItemNames[1][item]);

    form->RadioGroup2->SetItemIndex(1);
    EXPECT_EQ(ValueCell(10), "0x000000FF");
    EXPECT_EQ(form->AdjValues[10], 255);

    form->RadioGroup1->SetItemIndex(0);
    EXPECT_EQ(Grid().Cell(1, 11), ItemNames[0][10]);
}

TEST_F(EditorWindow, ResultFlagsAreLightGreenAndReservedItemsDarkGreyInBothLanguages)
{
    const QColor lightGreen(102, 255, 153);
    const QColor darkGrey(100, 100, 100);
    for (int language : {0, 1}) {
        form->RadioGroup1->SetItemIndex(language);
        struct Case {
            int Item;
            QColor Fill;
        };
        const Case cases[] = {{22, darkGrey},          {25, darkGrey},           {36, darkGrey},
                              {138, darkGrey},         {157, darkGrey},          {416, darkGrey},
                              {417, lightGreen},       {432, lightGreen},        {21, QColor(Qt::white)},
                              {37, QColor(Qt::white)}, {415, QColor(Qt::white)}, {433, QColor(Qt::white)}};
        for (const Case& c : cases) {
            const QImage image = GrabRowsAround(c.Item);
            EXPECT_EQ(FillOf(image, c.Item).name().toStdString(), c.Fill.name().toStdString())
                << "item " << c.Item << ", language " << language;
        }
    }
}

TEST_F(EditorWindow, AColouredCellPaintsTheSameWhileTheReadOnlyCellIsBetweenItsPasses)
{
    form->AdjValues[22] = 3;
    form->AdjValues[417] = 4;
    form->ShowValues();
    for (int item : {22, 417}) {
        SetValueCell(item, "typed");
        const QImage before = CellImage(GrabRowsAround(item), item);
        form->DrawToggle = 1;
        const QImage during = CellImage(Grid().View()->viewport()->grab().toImage(), item);
        EXPECT_EQ(before, during) << item;
        // The cell keeps its own text.
        EXPECT_EQ(ValueCell(item), "typed");
        form->DrawToggle = 0;
    }
}

TEST_F(EditorWindow, HelpShowsItsMessageAndChangesNothing)
{
    SetValueCell(3, "typed");
    form->Help2->Click();
    ASSERT_EQ(answers.Messages.size(), 1u);
    EXPECT_EQ(answers.Messages[0].Kind, vcl::MessageKind::Message);
    EXPECT_EQ(answers.Messages[0].Title, "corvane");
    EXPECT_EQ(answers.Messages[0].Text, "Under Construction !");
    EXPECT_EQ(ValueCell(3), "typed");
    EXPECT_EQ(form->AdjValues[3], 0);
}

TEST_F(EditorWindow, QuitEndsTheProgramWithStatusZeroWithoutAQuestion)
{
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
