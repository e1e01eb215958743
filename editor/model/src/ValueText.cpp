// Value texts of the value column: what ShowValues writes and what
// ParseValues accepts. The parser is strict on purpose: a technician's typo
// must be refused, never half-read.
#include "model/ValueText.h"

#include <cstdio>

ConversionError::ConversionError(const std::string& text)
    : std::runtime_error("'" + text + "' は整数ではありません"), text_(text)
{
}

std::string FormatValue(std::int32_t value, int radix)
{
    if (radix == RadixHexadecimal) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
        return buffer;
    }
    return std::to_string(value);
}

namespace {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Length of a hexadecimal prefix at position i ("$", "x", "X", "0x", "0X"),
// or 0 when there is none.
std::size_t HexPrefixLength(const std::string& text, std::size_t i)
{
    if (i >= text.size()) return 0;
    const char c = text[i];
    if (c == '$' || c == 'x' || c == 'X') return 1;
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) return 2;
    return 0;
}

}  // namespace

std::int32_t ParseValueText(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;

    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }

    if (const std::size_t prefix = HexPrefixLength(text, i)) {
        i += prefix;
        if (i >= text.size()) throw ConversionError(text);
        std::uint32_t value = 0;
        for (; i < text.size(); ++i) {
            const int digit = HexDigitValue(text[i]);
            if (digit < 0 || value > 0x0FFFFFFFu) throw ConversionError(text);
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        // The digits are the bit pattern; a sign in front is accepted and
        // has no effect.
        return static_cast<std::int32_t>(value);
    }

    if (i >= text.size()) throw ConversionError(text);
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9' || magnitude > 214748364) throw ConversionError(text);
        magnitude = magnitude * 10 + (c - '0');
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) throw ConversionError(text);
    return static_cast<std::int32_t>(value);
}
