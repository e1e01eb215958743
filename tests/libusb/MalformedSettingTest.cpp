// ORVEX_CAMERA set to something that is not a vendor and product ID: the
// library says so and opens nothing, and never falls back to the embedded
// simulated camera.
#include "CameraCommandRun.h"
#include "LibusbFixture.h"

#include <orvex/embedded.h>

namespace libusbtest {
namespace {

class MalformedSetting : public LibusbFixture {};

TEST_F(MalformedSetting, IsReportedAndOpensNoCamera)
{
    Plug(std::make_shared<simcamera::SimCamera>());

    testing::internal::CaptureStderr();
    const CommandRun read = RunRead();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read.message, "Error: Can't open USB !");
    EXPECT_NE(errors.find("ORVEX_CAMERA=\"12g9:0007\" does not name a camera"), std::string::npos) << errors;
    EXPECT_FALSE(orvex::embedded::IsRunning());
}

}  // namespace
}  // namespace libusbtest
