// The Win32 platform's tests, with the application set up as the program
// sets it up.
#include <gtest/gtest.h>

#include <vcl/Forms.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    vcl::Application->Initialize(argc, argv);
    vcl::Application->Title = "corvane";
    return RUN_ALL_TESTS();
}
