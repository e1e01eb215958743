/*
 * Turns a vendor and product number pair into text such as 04b0:043f and back; parsing accepts one
 * to four hex digits a side, formatting writes four.
 */
#include "CameraId.h"

#include <cstdio>

namespace orvex::libusb {
namespace {

std::optional<std::uint16_t> ParseHexHalf(std::string_view text)
{
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // With at most four digits the value cannot pass 0xFFFF; "4b0" runs 4, 75, 1200.
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace

std::optional<CameraId> ParseCameraId(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto vendor = ParseHexHalf(text.substr(0, colon));
    // A second colon would land in this half and be refused as a non-digit.
    const auto product = ParseHexHalf(text.substr(colon + 1));
    if (!vendor || !product) return std::nullopt;
    return CameraId{*vendor, *product};
}

std::string FormatCameraId(const CameraId& id)
{
    // Two groups of four digits, the colon and the terminating zero take exactly ten bytes.
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(id.vendorId),
                  static_cast<unsigned>(id.productId));
    return text;
}

}  // namespace orvex::libusb
