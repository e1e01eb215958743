// liborvex over libusb answers the argument cases as every library of the
// operations does, and nothing it refuses reaches the wire.
#include "LibusbFixture.h"

#include <ArgumentCaseNames.h>

namespace libusbtest {
namespace {

using argumentcases::Case;

class ArgumentsOverLibusb : public LibusbFixture, public testing::WithParamInterface<Case> {};

TEST_P(ArgumentsOverLibusb, AreAnsweredAsByEveryLibrary)
{
    const Case& c = GetParam();
    std::shared_ptr<EmulatedDevice> camera = Plug(std::make_shared<simcamera::SimCamera>());
    HANDLE device = UsbOpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    camera->ClearWire();

    char why[160];
    EXPECT_TRUE(argumentcases::RunCase(argumentcases::LinkedOperations(), device, c, why, sizeof why)) << why;
    if (argumentcases::RefusedByTheChecks(c)) {
        EXPECT_TRUE(camera->Wire().empty()) << "a refused call reached the wire";
    }

    EXPECT_EQ(UsbCloseDevice(device), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentsOverLibusb, testing::ValuesIn(argumentcases::CASES), argumentcases::CaseName);

}  // namespace
}  // namespace libusbtest
