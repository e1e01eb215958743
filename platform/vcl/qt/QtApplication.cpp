// The toolkit's side of the application object: QApplication, its event
// loop, the program's path and the override cursor.
#include <QApplication>
#include <QCursor>
#include <QStyleFactory>

#include "Convert.h"
#include "NativeControls.h"

namespace vcl {

void StartToolkit(int& argc, char** argv)
{
    // Lives until the process ends, as the application object does.
    if (!QApplication::instance()) new QApplication(argc, argv);
    // The same look on every desktop.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
    InstallFontSubstitutes();
}

void RunMessageLoop(TForm&)
{
    QApplication::exec();
}

void ProcessPendingMessages()
{
    QApplication::processEvents();
}

std::string ProgramFilePath()
{
    return FromQString(QCoreApplication::applicationFilePath());
}

void ShowBusyCursor(bool busy)
{
    if (!qApp) return;
    // One override at a time: the shared part calls only on a change.
    if (busy)
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    else
        QApplication::restoreOverrideCursor();
}

const char* PathSeparators()
{
    return "/";
}

}  // namespace vcl
