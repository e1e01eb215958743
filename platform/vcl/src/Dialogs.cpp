// The file-open and file-save dialogs and the message and error boxes: the
// answers a test gives in their place, else the back end's own (NativeDialogs.h).
#include "vcl/Dialogs.h"

#include "NativeDialogs.h"
#include "vcl/Forms.h"

namespace vcl {

namespace {

void ShowBox(MessageKind kind, const std::string& text)
{
    const std::string title = Application->Title;
    if (DialogAnswers* answers = ActiveDialogAnswers()) {
        answers->Messages.push_back(ShownMessage{kind, title, text});
        return;
    }
    ShowNativeBox(kind, title, text);
}

}  // namespace

TOpenDialog::TOpenDialog(TComponent* Owner) : TOpenDialog(Owner, false) {}

TOpenDialog::TOpenDialog(TComponent* Owner, bool save) : TComponent(Owner), save_(save) {}

TSaveDialog::TSaveDialog(TComponent* Owner) : TOpenDialog(Owner, true) {}

bool TOpenDialog::Execute()
{
    const ShownFileDialog dialog{save_, DefaultExt, Filter, InitialDir};
    DialogAnswers* answers = ActiveDialogAnswers();
    const std::optional<std::string> answer = answers ? answers->NextAnswer(dialog) : RunNativeFileDialog(dialog);
    if (!answer) return false;
    FileName = *answer;
    return true;
}

void ShowMessage(const std::string& text)
{
    ShowBox(MessageKind::Message, text);
}

void ShowErrorBox(const std::string& text)
{
    ShowBox(MessageKind::Error, text);
}

}  // namespace vcl
