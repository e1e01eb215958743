// The file-open and file-save dialogs, the message and error boxes, and the
// answers a test gives in their place.
#include "vcl/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include "Convert.h"
#include "vcl/Forms.h"

namespace vcl {

namespace {

// "Text (*.a)|*.a|Other|*.b;*.c" -> {"Text (*.a)", "Other (*.b *.c)"}.
QStringList NameFilters(const std::string& filter)
{
    const QStringList parts = ToQString(filter).split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        const QString shown = QStringLiteral("(") + patterns + QLatin1Char(')');
        // The toolkit takes the patterns from the parentheses at the end; a
        // description that already ends with them is used as it is.
        filters << (parts[i].endsWith(shown) ? parts[i] : parts[i] + QLatin1Char(' ') + shown);
    }
    return filters;
}

void ShowBox(MessageKind kind, const std::string& text)
{
    const std::string title = Application->Title;
    if (DialogAnswers* answers = ActiveDialogAnswers()) {
        answers->Messages.push_back(ShownMessage{kind, title, text});
        return;
    }
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, ToQString(title),
                    ToQString(text), QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

}  // namespace

TOpenDialog::TOpenDialog(TComponent* Owner) : TOpenDialog(Owner, false) {}

TOpenDialog::TOpenDialog(TComponent* Owner, bool save) : TComponent(Owner), save_(save) {}

TSaveDialog::TSaveDialog(TComponent* Owner) : TOpenDialog(Owner, true) {}

bool TOpenDialog::Execute()
{
    if (DialogAnswers* answers = ActiveDialogAnswers()) {
        const auto answer = answers->NextAnswer(ShownFileDialog{save_, DefaultExt, Filter, InitialDir});
        if (!answer) return false;
        FileName = *answer;
        return true;
    }
    QFileDialog dialog(QApplication::activeWindow(), QString(), ToQString(InitialDir));
    dialog.setAcceptMode(save_ ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // An open accepts a typed name of a file that does not exist; the caller
    // checks for it.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(NameFilters(Filter));
    dialog.setDefaultSuffix(ToQString(DefaultExt));
    if (save_) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    FileName = FromQString(dialog.selectedFiles().first());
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
