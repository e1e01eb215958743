/*
 * Converts USB vendor and product IDs between numbers and two text forms, the short typed one and
 * the Windows hardware ID. Both parsers match fixed positions and write the caller's result only
 * after the whole text has matched, so a failed parse leaves it unchanged.
 */
#include "UsbId.h"

#include <cwchar>
#include <cwctype>

namespace {

// Exactly four hexadecimal digits at text[at].
bool ParseHex4(const std::wstring& text, size_t at, unsigned* value)
{
    if (at + 4 > text.size()) return false;
    unsigned result = 0;
    for (size_t i = at; i < at + 4; ++i) {
        wchar_t c = text[i];
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            return false;
        // Earlier digits move up one place: "1A2b" gives 1, 26, 418, then 6699.
        result = result * 16 + digit;
    }
    *value = result;
    return true;
}

bool StartsWithNoCase(const std::wstring& text, size_t at, const wchar_t* prefix)
{
    size_t length = std::wcslen(prefix);
    if (at + length > text.size()) return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::towupper(text[at + i]) != std::towupper(prefix[i])) return false;
    }
    return true;
}

}  // namespace

bool ParseUsbIdArgument(const std::wstring& text, UsbId* id)
{
    UsbId parsed;
    // The length is tested first, which keeps text[4] in range.
    if (text.size() != 9 || text[4] != L':' || !ParseHex4(text, 0, &parsed.Vendor) ||
        !ParseHex4(text, 5, &parsed.Product))
        return false;
    *id = parsed;
    return true;
}

bool ParseUsbHardwareId(const std::wstring& text, UsbId* id)
{
    // USB\VID_vvvv&PID_pppp is 21 characters; &REV_rrrr adds 9.
    UsbId parsed;
    if (!StartsWithNoCase(text, 0, L"USB\\VID_") || !ParseHex4(text, 8, &parsed.Vendor) ||
        !StartsWithNoCase(text, 12, L"&PID_") || !ParseHex4(text, 17, &parsed.Product))
        return false;
    unsigned revision;
    // Only these two lengths pass, so a suffix such as &MI_00 (27 characters) is refused. The
    // revision must be valid hexadecimal, but its value is dropped.
    if (text.size() != 21 &&
        !(text.size() == 30 && StartsWithNoCase(text, 21, L"&REV_") && ParseHex4(text, 26, &revision)))
        return false;
    *id = parsed;
    return true;
}

std::wstring UsbHardwareId(UsbId id)
{
    wchar_t text[32];
    // Zero padding keeps the fixed positions the parser expects: 0x46D becomes 046D.
    std::swprintf(text, 32, L"USB\\VID_%04X&PID_%04X", id.Vendor, id.Product);
    return text;
}

std::wstring UsbIdText(UsbId id)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%04X:%04X", id.Vendor, id.Product);
    return text;
}
