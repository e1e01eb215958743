// The window as designed: its settings, its components with theirs, and the
// wiring of events to handlers.
#include "Unit1.h"

#include <orvex/CameraChoice.h>

using namespace vcl;

namespace {

// The window and the grid share these settings and differ only in the typeface.
TFont ShiftJisFont(const char* name)
{
    TFont font;
    font.Name = name;
    font.Charset = SHIFTJIS_CHARSET;
    font.Height = -12;
    font.Color = clWindowText;
    return font;
}

// The new item shows in no menu until it is passed to Add.
TMenuItem* NewMenuItem(TComponent* owner, const char* caption)
{
    auto* item = new TMenuItem(owner);
    item->Caption = caption;
    return item;
}

void PlaceRadioGroup(TRadioGroup* group, TWinControl* parent, int left, int top, int width, int height,
                     const char* caption, const std::vector<std::string>& items, int tabOrder)
{
    group->SetParent(parent);
    group->SetBounds(left, top, width, height);
    group->SetCaption(caption);
    group->SetColumns(2);
    group->SetItems(items);
    // The index refers to the items, so they are set first. Starting at 0 selects English and Dec,
    // the choices FormCreate then reads back into LanguageIndex and RadixIndex.
    group->SetItemIndex(0);
    group->SetTabOrder(tabOrder);
}

}  // namespace

// Builds everything from the constructor, before FormCreate runs. FormCreate relies on it: it
// reads both radio groups, fills the grid and sets the dialogs' starting folder.
void TForm1::CreateComponents()
{
    // Values written to the simulated camera reach no camera: the caption
    // says so, so that nobody takes it for a real one.
    SetCaption(OrvexCameraIsSimulated() ? "Corvane Rev.0.8 (simulated camera)" : "Corvane Rev.0.8");
    SetPosition(200, 117);
    SetColor(clBtnFace);
    SetFont(ShiftJisFont("ＭＳ Ｐゴシック"));

    StringGrid1 = new TStringGrid(this);
    StringGrid1->SetParent(this);
    StringGrid1->SetBounds(8, 40, 409, 345);
    StringGrid1->SetColCount(3);
    // One heading row and 481 items, so item i sits in row i + 1. The two fixed columns hold the
    // index and the name, which leaves the value column as the only one that can be edited.
    StringGrid1->SetRowCount(482);
    StringGrid1->SetFixedCols(2);
    StringGrid1->SetFixedRows(1);
    StringGrid1->SetDefaultRowHeight(16);
    StringGrid1->SetOptions(goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect | goEditing);
    StringGrid1->SetFont(ShiftJisFont("ＭＳ ゴシック"));
    StringGrid1->SetTabOrder(0);

    MainMenu1 = new TMainMenu(this);
    Help1 = NewMenuItem(this, "Help");
    Help2 = NewMenuItem(this, "Help");
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->DefaultExt = "adj";
    // The dialog also lists .lns files, but Open1Click accepts only names that end in .adj.
    OpenDialog1->Filter = "ALL ADJ FILE (*.adj)|*.adj|LENS ADJ FILE (*.lns)|*.lns";
    SaveDialog1 = new TSaveDialog(this);
    SaveDialog1->DefaultExt = "adj";
    SaveDialog1->Filter = "ALL ADJ FILE (*.adj)|*.adj";
    File1 = NewMenuItem(this, "File");
    Open1 = NewMenuItem(this, "Open");
    Save1 = NewMenuItem(this, "Save All ADJ");
    Quit1 = NewMenuItem(this, "Quit");
    // The order of the Add calls is the order on screen, not the order of creation: File comes
    // before Help although Help1 was made first.
    MainMenu1->Items()->Add(File1);
    File1->Add(Open1);
    File1->Add(Save1);
    File1->Add(Quit1);
    MainMenu1->Items()->Add(Help1);
    Help1->Add(Help2);

    GroupBox1 = new TGroupBox(this);
    GroupBox1->SetParent(this);
    GroupBox1->SetBounds(32, 392, 321, 49);
    GroupBox1->SetCaption("ADJ ALL");
    GroupBox1->SetTabOrder(1);
    Button4 = new TButton(this);
    // The buttons' parent is the group box, so their bounds count from its corner: left 24 inside
    // a box at 32 is 56 in the window. Their tab orders 0 and 1 are likewise counted within the
    // box, apart from the window's own.
    Button4->SetParent(GroupBox1);
    Button4->SetBounds(24, 16, 121, 25);
    Button4->SetCaption("READ ($9)");
    Button4->SetTabOrder(0);
    Button5 = new TButton(this);
    Button5->SetParent(GroupBox1);
    Button5->SetBounds(176, 16, 121, 25);
    Button5->SetCaption("WRITE ($8)");
    Button5->SetTabOrder(1);

    RadioGroup1 = new TRadioGroup(this);
    // The order of the items is part of the program's logic: the chosen index becomes
    // LanguageIndex, which picks the row of ItemNames, so Japanese must stay at 1. In the same
    // way, Hex at 1 is the radix handed to FormatValue.
    PlaceRadioGroup(RadioGroup1, this, 8, 0, 185, 33, "Language", {"English", "Japanese"}, 2);
    RadioGroup2 = new TRadioGroup(this);
    PlaceRadioGroup(RadioGroup2, this, 240, 0, 177, 33, "Radix", {"Dec", "Hex"}, 3);

    SetMenu(MainMenu1);
    SetClientSize(424, 454);
    // Both calls come after every control has its parent and its number: the window orders grid,
    // box, Language and Radix as 0 to 3, and the box orders its two buttons.
    ApplyTabOrder();
    GroupBox1->ApplyTabOrder();

    // Events are wired once the settings stand, so that none fires while the
    // window is being put together.
    OnCreate = [this](TObject* sender) { FormCreate(sender); };
    Open1->OnClick = [this](TObject* sender) { Open1Click(sender); };
    Save1->OnClick = [this](TObject* sender) { Save1Click(sender); };
    Quit1->OnClick = [this](TObject* sender) { Quit1Click(sender); };
    Help2->OnClick = [this](TObject* sender) { Help2Click(sender); };
    Button4->OnClick = [this](TObject* sender) { Button4Click(sender); };
    Button5->OnClick = [this](TObject* sender) { Button5Click(sender); };
    StringGrid1->OnDrawCell = [this](TObject* sender, int col, int row, const TRect& rect, TGridDrawState state) {
        StringGrid1DrawCell(sender, col, row, rect, state);
    };
    // Each group refreshes only its own column: a language click rewrites the names, a radix click
    // the values.
    RadioGroup1->OnClick = [this](TObject* sender) { RadioGroup1Click(sender); };
    RadioGroup2->OnClick = [this](TObject* sender) { RadioGroup2Click(sender); };
}
