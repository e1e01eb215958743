// ORVEX_CAMERA set but empty names no camera: the editor's commands cannot
// open one and say so, liborvex tells why on standard error, and the
// simulated camera (kept for an unset variable) is never started instead.
#include "Unit1.h"

#include <orvex/embedded.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Before the first call into liborvex, which reads the setting once.
const int emptySetting = setenv("ORVEX_CAMERA", "", 1);

TEST(EmptyCameraSetting, ReadAndWriteCannotOpenTheCameraAndTheReasonIsGiven)
{
    ASSERT_EQ(emptySetting, 0);
    const std::size_t handles = win32::OpenHandleCount();
    TForm1 form(nullptr);
    form.DoCreate();
    for (int button : {4, 5}) {
        vcl::DialogAnswers answers;
        testing::internal::CaptureStderr();
        (button == 4 ? form.Button4 : form.Button5)->Click();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answers.Texts(), std::vector<std::string>{"Error: Can't open USB !"}) << "button " << button;
        EXPECT_NE(errors.find("ORVEX_CAMERA is set but empty"), std::string::npos) << errors;
    }
    EXPECT_FALSE(orvex::embedded::IsRunning()) << "the simulated camera stands in for no camera that was named";
    EXPECT_EQ(win32::OpenHandleCount(), handles);
}

}  // namespace
