// The editor's window needs the toolkit running; without a display it uses
// Qt's offscreen platform.
#include <vcl/Vcl.h>

#include <gtest/gtest.h>

#include <cstdlib>

// The font library keeps its configuration cache until the process ends;
// the leak checker would count it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    vcl::Application->Initialize(argc, argv);
    return RUN_ALL_TESTS();
}
