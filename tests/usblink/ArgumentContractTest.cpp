// The substitute library answers the argument cases as every library of the
// operations does, and a call refused for its arguments reaches neither its
// back end nor the device.
#include <ArgumentCaseNames.h>
#include <substitute/Substitute.h>
#include <win32/win32.h>

namespace {

using argumentcases::Case;

class ArgumentsToTheSubstitute : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        substitute::Reset();
        substitute::AttachSimCamera();
        handlesBefore_ = win32::OpenHandleCount();
    }

    void TearDown() override
    {
        EXPECT_EQ(win32::OpenHandleCount(), handlesBefore_);
        substitute::Reset();
    }

private:
    std::size_t handlesBefore_ = 0;
};

TEST_P(ArgumentsToTheSubstitute, AreAnsweredAsByEveryLibrary)
{
    const Case& c = GetParam();
    HANDLE device = UsbOpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    substitute::ClearTraffic();
    const std::size_t callsBefore = substitute::Calls().size();

    char why[160];
    EXPECT_TRUE(argumentcases::RunCase(argumentcases::LinkedOperations(), device, c, why, sizeof why)) << why;
    if (argumentcases::RefusedByTheChecks(c)) {
        EXPECT_EQ(substitute::Calls().size(), callsBefore) << "a refused call reached the back end";
        EXPECT_TRUE(substitute::Traffic().empty()) << "a refused call reached the device";
    }

    EXPECT_EQ(UsbCloseDevice(device), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentsToTheSubstitute, testing::ValuesIn(argumentcases::CASES),
                         argumentcases::CaseName);

}  // namespace
