// Window tests need the toolkit running; without a display they use Qt's
// offscreen platform.
#include <vcl/Vcl.h>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    vcl::Application->Initialize(argc, argv);
    return RUN_ALL_TESTS();
}
