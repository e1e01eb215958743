// Writes an adjustment file with the editor's own file code as built for
// Linux: every value 0 but those given as item=value. The Windows checks
// compare corvane.exe's files with it.
//   write-adjustment-file <path> [item=value]...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/AdjustmentFile.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path> [item=value]...\n", argv[0]);
        return 2;
    }
    AdjustmentRecord record{};
    for (int i = 2; i < argc; ++i) {
        const std::string pair = argv[i];
        const std::size_t equals = pair.find('=');
        const int item = std::atoi(pair.substr(0, equals).c_str());
        if (equals == std::string::npos || item < 0 || item >= ItemCount) {
            std::fprintf(stderr, "not item=value: %s\n", argv[i]);
            return 2;
        }
        record[item] = static_cast<std::int32_t>(std::strtoll(pair.c_str() + equals + 1, nullptr, 0));
    }
    return SaveAdjustmentFile(argv[1], record) == FileWriteResult::Ok ? 0 : 1;
}
