// liborvex over the driver answers the argument cases as every library of
// the operations does, and nothing it refuses reaches the camera's bus.
#include "LibraryFixture.h"

#include <ArgumentCaseNames.h>

namespace {

using argumentcases::Case;

class ArgumentsOverTheDriver : public LibraryFixture, public testing::WithParamInterface<Case> {};

TEST_P(ArgumentsOverTheDriver, AreAnsweredAsByEveryLibrary)
{
    const Case& c = GetParam();
    HANDLE device = UsbOpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    orvex::testing::StartRecordingTransfers();

    char why[160];
    EXPECT_TRUE(argumentcases::RunCase(argumentcases::LinkedOperations(), device, c, why, sizeof why)) << why;
    if (argumentcases::RefusedByTheChecks(c)) {
        EXPECT_TRUE(orvex::testing::RecordedTransfers().empty()) << "a refused call reached the bus";
    }

    EXPECT_EQ(UsbCloseDevice(device), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentsOverTheDriver, testing::ValuesIn(argumentcases::CASES),
                         argumentcases::CaseName);

}  // namespace
