// The component platform on its own: the handler boundary and its error box,
// the string grid's cells, editing and owner drawing, radio groups, buttons
// and the dialog answers tests rely on.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QRadioButton>
#include <QTableView>
#include <QTest>

#include <memory>

#include <vcl/Vcl.h>

#include "QtLeakSuppressions.h"

namespace {

using namespace vcl;

TEST(ErrorBox, AFullStopIsAddedAfterCharactersThatSortAfterIt)
{
    struct Case {
        const char* Message;
        const char* Shown;
    };
    const Case cases[] = {
        {"abc", "abc."},
        {"abc.", "abc."},
        {"done!", "done!"},
        {"", ""},
        {"a/", "a/."},
        {"a-", "a-"},
        {"'12a' は整数ではありません", "'12a' は整数ではありません."},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.Message), c.Shown) << c.Message;
}

TEST(HandlerBoundary, AnEscapingExceptionIsShownAndTheCallerGoesOn)
{
    DialogAnswers answers;
    RunHandler([] { throw Exception("Something failed"); });
    RunHandler([] { throw 42; });
    ASSERT_EQ(answers.Messages.size(), 2u);
    EXPECT_EQ(answers.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(answers.Messages[0].Title, Application->Title);
    EXPECT_EQ(answers.Messages[0].Text, "Something failed.");
    EXPECT_EQ(answers.Messages[1].Kind, MessageKind::Error);
}

TEST(DialogAnswers, FileDialogsTakeQueuedAnswersAndCancelWhenNoneIsLeft)
{
    DialogAnswers answers;
    TOpenDialog open(nullptr);
    open.Filter = "Text (*.txt)|*.txt";
    open.InitialDir = "/data/";
    answers.AnswerFile("/data/a.txt");
    answers.AnswerCancel();
    EXPECT_TRUE(open.Execute());
    EXPECT_EQ(open.FileName, "/data/a.txt");
    EXPECT_FALSE(open.Execute());
    EXPECT_FALSE(open.Execute());
    ASSERT_EQ(answers.FileDialogs.size(), 3u);
    EXPECT_EQ(answers.FileDialogs[0].InitialDir, "/data/");
    EXPECT_EQ(answers.FileDialogs[0].Filter, "Text (*.txt)|*.txt");
    ShowMessage("hello");
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"hello"});
    EXPECT_EQ(answers.Messages[0].Kind, MessageKind::Message);
}

TEST(Paths, ExtractFilePathKeepsTheTrailingSeparator)
{
    EXPECT_EQ(ExtractFilePath("/opt/corvane/corvane"), "/opt/corvane/");
    EXPECT_EQ(ExtractFilePath("/corvane"), "/");
    EXPECT_EQ(ExtractFilePath("corvane"), "");
}

TEST(Paths, TheProgramTitleIsTheFileNameWithoutFolderAndExtension)
{
    EXPECT_EQ(ProgramTitle("/opt/corvane.d/corvane"), "corvane");
    EXPECT_EQ(ProgramTitle("corvane.exe"), "corvane");
    EXPECT_EQ(ProgramTitle("/opt/corvane-0.8.exe"), "corvane-0.8");
}

class GridTest : public testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TForm>(nullptr);
        form->SetClientSize(300, 200);
        grid = new TStringGrid(form.get());
        grid->SetParent(form.get());
        grid->SetBounds(0, 0, 300, 200);
        grid->SetColCount(3);
        grid->SetRowCount(6);
        grid->SetFixedCols(1);
        grid->SetFixedRows(1);
        grid->SetDefaultRowHeight(16);
        grid->SetOptions(goVertLine | goHorzLine | goEditing | goRangeSelect);
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Window()));
    }

    QModelIndex IndexOf(int col, int row) const { return grid->View()->model()->index(row - 1, col); }
    QLineEdit* EditorOn(int col, int row) const
    {
        return qobject_cast<QLineEdit*>(grid->View()->indexWidget(IndexOf(col, row)));
    }

    std::unique_ptr<TForm> form;
    TStringGrid* grid = nullptr;
};

TEST_F(GridTest, OnlyCellsOutsideTheFixedColumnsAndRowsAreEditable)
{
    const QAbstractItemModel* model = grid->View()->model();
    EXPECT_FALSE(model->flags(IndexOf(0, 3)) & Qt::ItemIsEditable);
    EXPECT_TRUE(model->flags(IndexOf(1, 3)) & Qt::ItemIsEditable);
    grid->SetCell(1, 0, "header");
    grid->SetCell(0, 2, "fixed");
    EXPECT_EQ(grid->Cell(1, 0), "header");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString().toStdString(), "header");
    EXPECT_EQ(model->data(IndexOf(0, 2)).toString().toStdString(), "fixed");
    EXPECT_EQ(grid->Cell(2, 5), "");
}

TEST_F(GridTest, TypingReachesTheCellAtEveryKeyAndWritingACellReachesItsEditor)
{
    grid->EditCell(1, 2);
    QLineEdit* editor = EditorOn(1, 2);
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, "ab");
    EXPECT_EQ(grid->Cell(1, 2), "ab");
    grid->SetCell(1, 2, "written");
    EXPECT_EQ(editor->text().toStdString(), "written");
    QTest::keyClick(editor, Qt::Key_Z);
    EXPECT_EQ(grid->Cell(1, 2), "writtenz");
}

TEST_F(GridTest, TheDrawCellEventFollowsTheDefaultDrawingOfEveryPaintedCell)
{
    std::vector<std::tuple<int, int, TGridDrawState>> drawn;
    grid->OnDrawCell = [&](TObject* sender, int col, int row, const TRect& rect, TGridDrawState state) {
        EXPECT_EQ(sender, grid);
        drawn.emplace_back(col, row, state);
        if (col == 2 && row == 3) {
            grid->Canvas()->Brush.Color = RGBColor(255, 0, 0);
            grid->Canvas()->FillRect(rect);
        }
    };
    grid->SetCell(2, 3, "text");
    const QImage image = grid->View()->viewport()->grab().toImage();
    const TRect red = grid->CellRect(2, 3);
    // Painted over the grid's own drawing: the whole cell is red.
    EXPECT_EQ(image.pixelColor(red.Left + 1, red.Top + red.Height() / 2), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(red.Right - 2, red.Top + 2), QColor(255, 0, 0));
    const auto has = [&](int col, int row) {
        for (const auto& [c, r, s] : drawn)
            if (c == col && r == row) return true;
        return false;
    };
    for (int row = 1; row < 6; ++row)
        for (int col = 0; col < 3; ++col) EXPECT_TRUE(has(col, row)) << col << "," << row;
    for (const auto& [c, r, s] : drawn) EXPECT_EQ((s & gdFixed) != 0, c < 1 || r < 1) << c << "," << r;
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
    EXPECT_EQ(group->ItemIndex(), -1);
    group->SetItemIndex(0);
    group->SetItemIndex(0);
    EXPECT_EQ(clicks, 1);
    QTest::mouseClick(group->Button(1), Qt::LeftButton);
    EXPECT_EQ(group->ItemIndex(), 1);
    EXPECT_EQ(clicks, 2);
    EXPECT_FALSE(group->Button(0)->isChecked());
    EXPECT_TRUE(group->Button(1)->isChecked());
    // Two columns side by side.
    EXPECT_LT(group->Button(0)->x(), group->Button(1)->x());
    EXPECT_EQ(group->Button(0)->y(), group->Button(1)->y());
}

TEST(Button, AClickRunsTheHandlerInsideTheBoundary)
{
    DialogAnswers answers;
    TForm form(nullptr);
    auto* button = new TButton(&form);
    button->SetParent(&form);
    button->SetCaption("Go");
    button->OnClick = [](TObject*) { throw Exception("Stopped"); };
    QTest::mouseClick(button->Widget(), Qt::LeftButton);
    EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Stopped."});
}

class FailingForm : public TForm {
public:
    explicit FailingForm(TComponent* Owner) : TForm(Owner)
    {
        OnCreate = [](TObject*) { throw Exception("Cannot create the window"); };
    }
};

TEST(Application, AFailureInFormCreationReachesTheProgramWhichShowsIt)
{
    // As the program's entry does it; in a child process, since the form
    // becomes the application's main form.
    EXPECT_EXIT(
        {
            DialogAnswers answers;
            FailingForm* form = nullptr;
            try {
                Application->CreateForm(form);
                std::_Exit(2);
            } catch (...) {
                Application->HandleException();
            }
            std::_Exit(answers.Texts() == std::vector<std::string>{"Cannot create the window."} ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Application->Initialize(argc, argv);
    Application->Title = "corvane";
    return RUN_ALL_TESTS();
}
