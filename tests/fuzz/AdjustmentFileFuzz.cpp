// Loading an .adj file of any size and content: exactly 1924 bytes give the
// values they hold, little-endian in item order; any other size is refused
// with the record left as it was.
#include "FuzzSupport.h"

#include <model/AdjustmentFile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using fuzzsupport::Finding;

namespace {

// The path is built once per process and reused for each input; the process id in the name keeps
// fuzzing processes running side by side from overwriting each other's file.
std::string ScratchPath()
{
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        return std::string(folder && *folder ? folder : "/tmp") + "/corvane-fuzz-" + std::to_string(getpid()) + ".adj";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = ScratchPath();
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) Finding("cannot create the scratch file " + path);
        // An empty input skips the write, since its data pointer may be null, and leaves a file of
        // zero bytes that must be refused like any other wrong size.
        if (size != 0 && std::fwrite(data, 1, size, file) != size) Finding("cannot write the scratch file " + path);
        // Closing flushes the buffered bytes, so it has to come before the file is read back by
        // path.
        std::fclose(file);
    }

    AdjustmentRecord record;
    // Each item gets its own marker, item 3 holding 0x5A5A0003, so a refused load that overwrites
    // or moves items shows up in the comparison with the copy.
    for (int i = 0; i < ItemCount; ++i)
        record[i] = static_cast<std::int32_t>(0x5A5A0000u + static_cast<std::uint32_t>(i));
    const AdjustmentRecord before = record;

    const FileReadResult result = ReadAdjustmentFile(path, record);
    std::remove(path.c_str());

    if (size != AdjustmentFileSize) {
        if (result != FileReadResult::WrongSize)
            Finding("a file of " + std::to_string(size) + " bytes was not refused for its size");
        if (record != before) Finding("a refused file changed the record");
        return 0;
    }
    if (result != FileReadResult::Ok) Finding("a file of the right size was refused");
    for (int i = 0; i < ItemCount; ++i) {
        const std::uint8_t* bytes = data + 4 * i;
        // Bytes 01 02 00 80 give 0x80000201. Each byte is widened to unsigned before its shift,
        // because a promoted signed int could not hold 0x80 shifted by 24.
        const std::uint32_t expected =
            static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
            (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
        if (static_cast<std::uint32_t>(record[i]) != expected)
            Finding("item " + std::to_string(i) + " is not the file's little-endian word");
    }
    const AdjustmentImage image = EncodeAdjustmentImage(record);
    if (std::memcmp(image.data(), data, AdjustmentFileSize) != 0)
        Finding("saving the loaded record does not give the same file");
    return 0;
}
