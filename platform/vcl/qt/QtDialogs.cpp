// The Qt file dialog and message box (QFileDialog, QMessageBox).
#include "NativeDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include "Convert.h"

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

}  // namespace

std::optional<std::string> RunNativeFileDialog(const ShownFileDialog& request)
{
    QFileDialog dialog(QApplication::activeWindow(), QString(), ToQString(request.InitialDir));
    dialog.setAcceptMode(request.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // An open accepts a typed name of a file that does not exist; the caller
    // checks for it.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(NameFilters(request.Filter));
    dialog.setDefaultSuffix(ToQString(request.DefaultExt));
    if (request.Save) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return FromQString(dialog.selectedFiles().first());
}

void ShowNativeBox(MessageKind kind, const std::string& title, const std::string& text)
{
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, ToQString(title),
                    ToQString(text), QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

}  // namespace vcl
