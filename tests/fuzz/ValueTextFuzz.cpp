// The value column's parser on any text: it gives a value or throws the
// conversion error that holds the text exactly; nothing else. A value it
// gives is what its own texts of that value parse back to.
#include "FuzzSupport.h"

#include <model/ValueText.h>

#include <exception>
#include <string>

using fuzzsupport::Finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::int32_t value = 0;
    try {
        value = ParseValueText(text);
    } catch (const ConversionError& error) {
        if (error.Text() != text) Finding("the conversion error holds another text than the one given");
        // what() is a C string: a text with a NUL in it shows up to there.
        const std::string message = error.what();
        const std::string shown = text.substr(0, text.find('\0'));
        const std::string quoted = text.find('\0') == std::string::npos ? "'" + text + "'" : "'" + shown;
        if (message.find(quoted) != 0) Finding("the conversion error's message does not quote the text");
        return 0;
    } catch (const std::exception& error) {
        Finding(std::string("the parser threw something else: ") + error.what());
    } catch (...) {
        Finding("the parser threw something that is not an exception");
    }
    for (int radix : {RadixDecimal, RadixHexadecimal}) {
        const std::string shown = FormatValue(value, radix);
        std::int32_t again = 0;
        try {
            again = ParseValueText(shown);
        } catch (const ConversionError&) {
            Finding("the parser refuses its own text '" + shown + "'");
        }
        if (again != value) Finding("'" + shown + "' parses to another value than the one it shows");
    }
    return 0;
}
