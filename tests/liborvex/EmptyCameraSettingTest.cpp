// ORVEX_CAMERA set but empty names no camera: nothing opens, standard error
// says why, and the simulated camera is not started in its place.
#include <orvex/UsbLibrary.h>
#include <orvex/embedded.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Before the first call into liborvex, which reads the setting once.
const int emptySetting = setenv("ORVEX_CAMERA", "", 1);

TEST(EmptyCameraSetting, OpensNothingAndSaysWhyAtEveryOpen)
{
    ASSERT_EQ(emptySetting, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStderr();
        HANDLE device = UsbOpenDevice();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(device, INVALID_HANDLE_VALUE);
        EXPECT_NE(errors.find("ORVEX_CAMERA is set but empty"), std::string::npos) << errors;
        EXPECT_NE(errors.find("unset it to use the simulated camera"), std::string::npos) << errors;
    }
    EXPECT_FALSE(orvex::embedded::IsRunning());
}

}  // namespace
