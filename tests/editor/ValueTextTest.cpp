// Value texts: what the value column shows and what it accepts.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "model/ValueText.h"

namespace {

// Checks the conversion in both directions: each value is formatted in decimal and hexadecimal,
// and both texts are then parsed back to the value.
TEST(FormatValue, DecimalAndHexadecimal)
{
    struct Case {
        std::int32_t Value;
        const char* Decimal;
        const char* Hex;
    };
    // Hexadecimal is the 32-bit two's complement pattern, padded to eight upper-case digits: -1
    // shows as 0xFFFFFFFF and 255 as 0x000000FF.
    const Case cases[] = {
        {0, "0", "0x00000000"},
        {-1, "-1", "0xFFFFFFFF"},
        {255, "255", "0x000000FF"},
        {INT32_MIN, "-2147483648", "0x80000000"},
        {INT32_MAX, "2147483647", "0x7FFFFFFF"},
        {0x0ABCDEF0, "180150000", "0x0ABCDEF0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatValue(c.Value, RadixDecimal), c.Decimal);
        EXPECT_EQ(FormatValue(c.Value, RadixHexadecimal), c.Hex);
        // What is shown reads back as the same value, in either radix.
        EXPECT_EQ(ParseValueText(c.Decimal), c.Value);
        EXPECT_EQ(ParseValueText(c.Hex), c.Value);
    }
}

struct ParseCase {
    const char* Text;
    std::optional<std::int32_t> Value;  // none: the text is refused
};

class ParseValueTextTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseValueTextTest, AcceptsOrRefuses)
{
    const ParseCase& c = GetParam();
    // This tests whether a value is present, not whether it is nonzero, so "-0" with its expected
    // 0 still goes to the accepting branch.
    if (c.Value) {
        EXPECT_EQ(ParseValueText(c.Text), *c.Value) << '"' << c.Text << '"';
    } else {
        // A try block instead of EXPECT_THROW, because the caught error's text and message are
        // checked too.
        try {
            const std::int32_t value = ParseValueText(c.Text);
            ADD_FAILURE() << '"' << c.Text << "\" gave " << value;
        } catch (const ConversionError& error) {
            EXPECT_EQ(error.Text(), c.Text);
            EXPECT_EQ(std::string(error.what()), std::string("'") + c.Text + "' は整数ではありません");
        }
    }
}

// Decimal texts are held to the signed range, so 2147483648 is refused, while hexadecimal is taken
// as a 32-bit pattern, so 0x80000000 gives INT32_MIN. Leading zeros do not count towards the
// width: 0x0FFFFFFFF is -1, but 0x100000000 is refused. A minus before a hexadecimal prefix leaves
// the value as it is, so -0x10 gives 16. Spaces may lead but not trail, and a leading tab is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseValueTextTest,
    testing::Values(
        // accepted
        ParseCase{" 12", 12}, ParseCase{"+7", 7}, ParseCase{"0x1f", 31}, ParseCase{"0X1F", 31}, ParseCase{"$1F", 31},
        ParseCase{"x1F", 31}, ParseCase{"X1f", 31}, ParseCase{"-0x10", 16}, ParseCase{"+$10", 16},
        ParseCase{"0xFFFFFFFF", -1}, ParseCase{"0x0FFFFFFFF", -1}, ParseCase{"0x000000000001", 1},
        ParseCase{"0x80000000", INT32_MIN}, ParseCase{"-2147483648", INT32_MIN}, ParseCase{"2147483647", INT32_MAX},
        ParseCase{"007", 7}, ParseCase{"-0", 0}, ParseCase{"  -5", -5},
        // refused
        ParseCase{"", std::nullopt}, ParseCase{"   ", std::nullopt}, ParseCase{"12 ", std::nullopt},
        ParseCase{"1 2", std::nullopt}, ParseCase{"--7", std::nullopt}, ParseCase{"- 7", std::nullopt},
        ParseCase{"+-7", std::nullopt}, ParseCase{"-", std::nullopt}, ParseCase{"0x", std::nullopt},
        ParseCase{"$", std::nullopt}, ParseCase{"2147483648", std::nullopt}, ParseCase{"-2147483649", std::nullopt},
        ParseCase{"99999999999", std::nullopt}, ParseCase{"0x100000000", std::nullopt}, ParseCase{"1e3", std::nullopt},
        ParseCase{"12a", std::nullopt}, ParseCase{"\t12", std::nullopt}, ParseCase{"0xG", std::nullopt},
        ParseCase{"$-1", std::nullopt}, ParseCase{"0x-1", std::nullopt}, ParseCase{"１２", std::nullopt}));

}  // namespace
