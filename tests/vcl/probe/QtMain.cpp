// The entry of the component platform's tests on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <vcl/Forms.h>

#include "../QtLeakSuppressions.h"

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
