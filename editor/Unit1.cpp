// The main window: the table of items and values, its painting rules, and
// the Language, Radix, Help and Quit actions.
#include "Unit1.h"

#include <cstdlib>

#include "model/ItemCatalogue.h"
#include "model/ValueText.h"

using namespace vcl;

TForm1* Form1 = nullptr;

namespace {

constexpr int IndexColumn = 0;
constexpr int NameColumn = 1;
constexpr int ValueColumn = 2;

int RowOfItem(int item)
{
    return item + 1;
}

// Light green behind the result flags, dark grey behind reserved items.
constexpr TColor ResultFlagColor = 0x0099FF66;
constexpr TColor ReservedColor = 0x00646464;

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner)
{
    CreateComponents();
}

void TForm1::FormCreate(TObject* Sender)
{
    (void)Sender;
    LanguageIndex = RadioGroup1->ItemIndex();
    RadixIndex = RadioGroup2->ItemIndex();
    DrawToggle = 0;

    StringGrid1->SetColWidth(IndexColumn, 24);
    StringGrid1->SetColWidth(NameColumn, 280);
    StringGrid1->SetColWidth(ValueColumn, 100);

    AdjValues.fill(0);

    StringGrid1->SetCell(NameColumn, 0, "ADJ ITEM");
    StringGrid1->SetCell(ValueColumn, 0, "DATA");
    for (int i = 0; i < ItemCount; ++i) StringGrid1->SetCell(IndexColumn, RowOfItem(i), std::to_string(i));
    ShowNames();
    ShowValues();

    ProgramDir = ExtractFilePath(Application->ExeName());
    OpenDialog1->InitialDir = ProgramDir;
    SaveDialog1->InitialDir = ProgramDir;
}

void TForm1::ShowNames()
{
    for (int i = 0; i < ItemCount; ++i) StringGrid1->SetCell(NameColumn, RowOfItem(i), ItemNames[LanguageIndex][i]);
}

void TForm1::ShowValues()
{
    for (int i = 0; i < ItemCount; ++i)
        StringGrid1->SetCell(ValueColumn, RowOfItem(i), FormatValue(AdjValues[i], RadixIndex));
}

void TForm1::ParseValues()
{
    for (int i = 0; i < ItemCount; ++i) {
        if (i == ReadOnlyItem) continue;
        AdjValues[i] = ParseValueText(StringGrid1->Cell(ValueColumn, RowOfItem(i)));
    }
}

void TForm1::RadioGroup1Click(TObject* Sender)
{
    (void)Sender;
    LanguageIndex = RadioGroup1->ItemIndex();
    ShowNames();
}

void TForm1::RadioGroup2Click(TObject* Sender)
{
    (void)Sender;
    RadixIndex = RadioGroup2->ItemIndex();
    ShowValues();
}

void TForm1::StringGrid1DrawCell(TObject* Sender, int ACol, int ARow, const TRect& Rect, TGridDrawState State)
{
    (void)Sender;
    (void)State;
    if (ACol != ValueColumn || ARow < 1) return;
    const int item = ARow - 1;

    TColor fill;
    if (IsResultFlagItem(item)) {
        fill = ResultFlagColor;
    } else if (IsReservedItem(item)) {
        fill = ReservedColor;
    } else if (item == ReadOnlyItem) {
        // Second pass: the text written by the first pass stands as drawn.
        if (DrawToggle == 1) {
            DrawToggle = 0;
            return;
        }
        DrawToggle = 1;
        fill = clWindow;
    } else {
        return;
    }

    StringGrid1->Canvas()->Brush.Color = fill;
    StringGrid1->Canvas()->FillRect(Rect);
    const TRect textRect{Rect.Left + 2, Rect.Top + 1, Rect.Right - 2, Rect.Bottom - 1};

    if (item == ReadOnlyItem) {
        // Whatever was typed goes: the cell always returns to the record's
        // value, and the write brings the second pass.
        StringGrid1->SetCell(ValueColumn, ARow, FormatValue(AdjValues[ReadOnlyItem], RadixIndex));
        return;
    }
    // A coloured cell shows its own text, whatever the read-only cell's pass;
    // it never rewrites itself.
    StringGrid1->Canvas()->DrawText(StringGrid1->Cell(ValueColumn, ARow), textRect, DT_SINGLELINE | DT_VCENTER);
}

void TForm1::Help2Click(TObject* Sender)
{
    (void)Sender;
    ShowMessage("Under Construction !");
}

void TForm1::Quit1Click(TObject* Sender)
{
    (void)Sender;
    std::exit(0);
}
