// The window tests run on Qt's offscreen platform unless a display is
// chosen, with the application set up as the program sets it up.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <vcl/Forms.h>

#include "../vcl/QtLeakSuppressions.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    // Death tests start a fresh process rather than fork one that runs Qt.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vcl::Application->Initialize(argc, argv);
    vcl::Application->Title = "corvane";
    return RUN_ALL_TESTS();
}
