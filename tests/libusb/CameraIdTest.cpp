/*
 * Checks both directions of the camera id text: ParseCameraId from text to an optional pair of
 * 16-bit ids, and FormatCameraId back to text. The parsing cases are data rows that one
 * parameterised test body runs through, and the ids are compared only when a value came back.
 */
#include "CameraId.h"

#include <gtest/gtest.h>

namespace orvex::libusb {
namespace {

struct IdCase {
    const char* text;
    bool valid;
    std::uint16_t vendor;
    std::uint16_t product;
};

// GoogleTest calls this for failure messages; the quotes make the leading or trailing space of a
// refused text visible.
void PrintTo(const IdCase& c, std::ostream* out)
{
    *out << '"' << c.text << '"';
}

class CameraIdParsing : public testing::TestWithParam<IdCase> {};

TEST_P(CameraIdParsing, AcceptsOnlyTwoHexadecimalIds)
{
    const IdCase& c = GetParam();
    const std::optional<CameraId> id = ParseCameraId(c.text);
    ASSERT_EQ(id.has_value(), c.valid) << c.text;
    if (id) {
        EXPECT_EQ(id->vendorId, c.vendor);
        EXPECT_EQ(id->productId, c.product);
    }
}

// The limit is on digits, not on value: 00070 would fit in 16 bits but is refused for its fifth
// digit, while 1:2 passes.
INSTANTIATE_TEST_SUITE_P(Settings, CameraIdParsing,
                         testing::Values(IdCase{"1209:0007", true, 0x1209, 0x0007},
                                         IdCase{"04B0:043f", true, 0x04B0, 0x043F}, IdCase{"1:2", true, 1, 2},
                                         IdCase{"ffff:FFFF", true, 0xFFFF, 0xFFFF}, IdCase{"12345:0007", false, 0, 0},
                                         IdCase{"1209:00070", false, 0, 0}, IdCase{"1209", false, 0, 0},
                                         IdCase{"1209:", false, 0, 0}, IdCase{":0007", false, 0, 0},
                                         IdCase{"12g9:0007", false, 0, 0}, IdCase{"0x1209:0x0007", false, 0, 0},
                                         IdCase{" 1209:0007", false, 0, 0}, IdCase{"1209:0007 ", false, 0, 0},
                                         IdCase{"1209-0007", false, 0, 0}, IdCase{"1209:0007:1", false, 0, 0},
                                         IdCase{"", false, 0, 0}));

TEST(CameraIdFormat, PrintsAsLsusbDoes)
{
    // Each id is padded to four digits, so 7 prints as 0007.
    EXPECT_EQ(FormatCameraId({0x1209, 0x0007}), "1209:0007");
    EXPECT_EQ(FormatCameraId({0x04B0, 0xABCD}), "04b0:abcd");
}

}  // namespace
}  // namespace orvex::libusb
