// File > Open and File > Save All ADJ: adjustment files of 1924 bytes.
#include "Unit1.h"

#include "model/AdjustmentFile.h"

using namespace vcl;

void TForm1::Open1Click(TObject* Sender)
{
    (void)Sender;
    if (!OpenDialog1->Execute()) return;
    const std::string path = OpenDialog1->FileName;

    // Lens files share the dialog but have no reader: only ".adj" passes.
    if (!HasAdjustmentExtension(path)) {
        ShowMessage("Error: File ext not match !");
        return;
    }
    if (!RegularFileExists(path)) {
        ShowMessage("Error: File not exist !");
        return;
    }

    AdjustmentRecord loaded = AdjValues;
    switch (ReadAdjustmentFile(path, loaded)) {
    case FileReadResult::OpenFailed:
        // The window and whatever it holds stay; only this load is refused.
        ShowMessage("Error: File open error !");
        return;
    case FileReadResult::WrongSize:
        ShowMessage("Error: Data Read (All) !");
        return;
    case FileReadResult::Ok:
        break;
    }
    AdjValues = loaded;
    ShowValues();
}

void TForm1::Save1Click(TObject* Sender)
{
    (void)Sender;
    if (!SaveDialog1->Execute()) return;
    const std::string path = SaveDialog1->FileName;

    // The grid is taken first: a refused value ends the save here, with the
    // chosen file and any backup exactly as they were.
    ParseValues();

    // The backup goes beside the chosen file; an older backup is kept. A
    // save that fails leaves the file and its backup as they were. One whose
    // folder could not be flushed has saved the file: the user is told
    // that, not that it failed.
    switch (SaveAdjustmentFile(path, AdjValues)) {
    case FileWriteResult::Ok:
        break;
    case FileWriteResult::SavedNotFlushed:
        ShowMessage("Warning: File saved, but the disk did not confirm it !");
        break;
    case FileWriteResult::CreateFailed:
    case FileWriteResult::WriteFailed:
        ShowMessage("Error: File write error !");
        break;
    }
}
