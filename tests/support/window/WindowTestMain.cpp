// The entry of every test program that builds corvane's window. The window
// runs on Qt's offscreen platform unless a display is chosen, and the
// application is started by the program's own start-up code.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <vcl/Forms.h>

#include "../../vcl/QtLeakSuppressions.h"
#include "Program.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    // Death tests start a fresh process rather than fork one that runs Qt.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartCorvane(argc, argv);
    // A test program is not corvane's file: its boxes carry the title that
    // corvane's own file gives the application.
    vcl::Application->Title = vcl::ProgramTitle(CORVANE_PROGRAM_FILE);
    return RUN_ALL_TESTS();
}
