// The texts of adjustment values as the value column shows and accepts them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// How the value column shows values: 0 signed decimal, 1 "0x" and eight
// upper-case hexadecimal digits.
constexpr int RadixDecimal = 0;
constexpr int RadixHexadecimal = 1;

// A text that is not a 32-bit integer. what() is the message the user sees:
// "'<text>' は整数ではありません" (UTF-8), with the text exactly as given.
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string& text);
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// The text of value in the given radix ("-1", "0xFFFFFFFF").
std::string FormatValue(std::int32_t value, int radix);

// The value of text: leading spaces, one optional sign, then decimal digits
// or a hexadecimal form ("$", "x", "X", "0x", "0X" and digits; a sign before
// it is ignored). Throws ConversionError for anything else or on overflow.
std::int32_t ParseValueText(const std::string& text);
