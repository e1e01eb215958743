// The camera's descriptors: one configuration with one vendor-specific
// interface holding bulk-out 0x01, bulk-in 0x82 and interrupt-in 0x83, in
// that order, so that pipe n of the interface is endpoint n + 1.
#include <simcamera/SimCamera.h>

namespace simcamera {
namespace {

constexpr std::uint16_t LANGUAGE_ENGLISH_US = 0x0409;
constexpr std::uint8_t STRING_MANUFACTURER = 1;
constexpr std::uint8_t STRING_PRODUCT = 2;
constexpr std::uint8_t STRING_SERIAL = 3;

// Appends the low byte first, as USB descriptors want it: 0x0409 goes out as 09 04.
void PutWord(std::vector<std::uint8_t>& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutEndpoint(std::vector<std::uint8_t>& bytes, std::uint8_t address, std::uint8_t attributes,
                 std::uint16_t maxPacket, std::uint8_t interval)
{
    bytes.push_back(7);
    bytes.push_back(usb::DESCRIPTOR_ENDPOINT);
    bytes.push_back(address);
    bytes.push_back(attributes);
    PutWord(bytes, maxPacket);
    bytes.push_back(interval);
}

// The length byte counts itself, the type byte and two bytes per character, so "AB" gives 6. It
// holds at most 255, which limits text to 126 characters.
std::vector<std::uint8_t> StringOf(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    bytes.push_back(static_cast<std::uint8_t>(2 + 2 * text.size()));
    bytes.push_back(usb::DESCRIPTOR_STRING);
    // The cast to an unsigned byte keeps a char above 0x7F from being sign-extended: 0xE9 becomes
    // the unit 0x00E9, not 0xFFE9.
    for (char c : text) PutWord(bytes, static_cast<std::uint8_t>(c));
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> SimCamera::DeviceDescriptor() const
{
    std::vector<std::uint8_t> bytes;
    bytes.push_back(18);
    bytes.push_back(usb::DESCRIPTOR_DEVICE);
    PutWord(bytes, 0x0110);  // USB 1.1, full speed
    bytes.push_back(0);  // class given per interface
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.push_back(64);  // control endpoint max packet
    PutWord(bytes, VENDOR_ID);
    PutWord(bytes, PRODUCT_ID);
    PutWord(bytes, 0x0100);
    bytes.push_back(STRING_MANUFACTURER);
    bytes.push_back(STRING_PRODUCT);
    bytes.push_back(STRING_SERIAL);
    bytes.push_back(1);  // one configuration
    return bytes;
}

// Built afresh on each call; an index other than 0 gives an empty vector, since there is one
// configuration.
std::vector<std::uint8_t> SimCamera::ConfigurationDescriptor(std::uint8_t index) const
{
    if (index != 0) return {};
    std::vector<std::uint8_t> bytes;
    bytes.push_back(9);
    bytes.push_back(usb::DESCRIPTOR_CONFIGURATION);
    PutWord(bytes, 0);  // total length, filled in below
    bytes.push_back(1);  // interfaces
    bytes.push_back(1);  // configuration value
    bytes.push_back(0);  // no string
    bytes.push_back(0x80);  // bus powered
    // The field counts in units of 2 mA.
    bytes.push_back(250);  // 500 mA

    bytes.push_back(9);
    bytes.push_back(usb::DESCRIPTOR_INTERFACE);
    bytes.push_back(0);  // interface number
    bytes.push_back(0);  // alternate setting
    bytes.push_back(3);  // endpoints
    bytes.push_back(0xFF);  // vendor-specific
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.push_back(0);

    // Attributes 0x02 mean bulk and 0x03 interrupt. The interval of 16 asks a full-speed host to
    // poll every 16 ms.
    PutEndpoint(bytes, ENDPOINT_BULK_OUT, 0x02, BULK_MAX_PACKET, 0);
    PutEndpoint(bytes, ENDPOINT_BULK_IN, 0x02, BULK_MAX_PACKET, 0);
    PutEndpoint(bytes, ENDPOINT_INTERRUPT_IN, 0x03, 8, 16);

    // The total covers the interface and endpoints too: 9 + 9 + 3 * 7 = 39, so the bytes become 39
    // and 0. It must be set after the last append.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

std::vector<std::uint8_t> SimCamera::StringDescriptor(std::uint8_t index, std::uint16_t languageId) const
{
    // Index 0 is the list of languages, answered whatever languageId says, because a host asks for
    // it before it knows a language.
    if (index == 0) {
        std::vector<std::uint8_t> bytes{4, usb::DESCRIPTOR_STRING};
        PutWord(bytes, LANGUAGE_ENGLISH_US);
        return bytes;
    }
    if (languageId != LANGUAGE_ENGLISH_US) return {};
    switch (index) {
    case STRING_MANUFACTURER:
        return StringOf("Corvane Simulated Devices");
    case STRING_PRODUCT:
        return StringOf("Digital Still Camera (simulated)");
    case STRING_SERIAL:
        // Value takes lock_, so the caller must not hold it. The cast prints an item with its top
        // bit set as a large number rather than with a minus sign.
        return StringOf(std::to_string(static_cast<std::uint32_t>(Value(SERIAL_NUMBER_ITEM))));
    default:
        return {};
    }
}

}  // namespace simcamera
