/*
 * Walks the text line by line and rewrites the first line that sets the key, leaving the rest of
 * the text as it was.
 */
#include "InfHardwareId.h"

#include <cctype>
#include <cstring>

namespace {

const char kKey[] = "CameraHardwareId";

// The line (without its end) sets the key.
bool NamesKey(const std::string& line)
{
    size_t at = line.find_first_not_of(" \t");
    // The key has 16 characters; a shorter rest cannot hold it, and this check keeps the loop
    // below within the line.
    if (at == std::string::npos || line.size() - at < sizeof(kKey) - 1) return false;
    for (size_t i = 0; i < sizeof(kKey) - 1; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[at + i])) != std::tolower(static_cast<unsigned char>(kKey[i])))
            return false;
    }
    // Only blanks may stand before the equals sign, so CameraHardwareIdOld = x does not match.
    at = line.find_first_not_of(" \t", at + sizeof(kKey) - 1);
    return at != std::string::npos && line[at] == '=';
}

}  // namespace

bool FillInfHardwareId(std::string* inf, const std::string& hardwareId)
{
    size_t start = 0;
    while (start < inf->size()) {
        size_t end = inf->find('\n', start);
        if (end == std::string::npos) end = inf->size();
        size_t contentEnd = end;
        if (contentEnd > start && (*inf)[contentEnd - 1] == '\r') --contentEnd;
        std::string line = inf->substr(start, contentEnd - start);
        if (NamesKey(line)) {
            size_t equals = line.find('=');
            // Everything after the equals sign goes, a trailing comment included; the key's own
            // spelling and indent stay.
            std::string filled = line.substr(0, equals + 1) + " \"" + hardwareId + "\"";
            inf->replace(start, contentEnd - start, filled);
            return true;
        }
        start = end + 1;
    }
    return false;
}
