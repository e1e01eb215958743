// The subcommands, over the editor's model (record, catalogue, value texts,
// files and their crash-safe save) and its USB link's camera session.
#include "Commands.h"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "ExitCodes.h"
#include "model/AdjustmentFile.h"
#include "model/ItemCatalogue.h"
#include "model/ValueText.h"
#include <orvex/CameraChoice.h>
#include "usblink/CameraSession.h"

void Tell(const std::string& text)
{
    std::cerr << "corvane-cli: " << text << std::endl;
}

namespace {

static_assert(CAMERA_VALUE_COUNT == ItemCount, "the camera moves the whole record");

// Why the camera's values could not be kept in folder: the folder's own
// fault when it is missing or not a folder, else the file's.
std::string WhyNotKept(const std::string& folder, const std::string& kept)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (status.type() == std::filesystem::file_type::not_found) return folder + ": the folder does not exist";
    if (!error && !std::filesystem::is_directory(status)) return folder + ": is not a folder";
    return kept + ": cannot keep the camera's values there";
}

// Reads an adjustment file, telling why it cannot.
int LoadFile(const std::string& path, AdjustmentRecord& record)
{
    if (!RegularFileExists(path)) {
        Tell(path + ": no such file");
        return EXIT_FILE;
    }
    switch (ReadAdjustmentFile(path, record)) {
    case FileReadResult::Ok:
        return EXIT_OK;
    case FileReadResult::OpenFailed:
        Tell(path + ": cannot be opened for reading");
        return EXIT_FILE;
    case FileReadResult::WrongSize:
        break;
    }
    Tell(path + ": not an adjustment file (it must hold exactly " + std::to_string(AdjustmentFileSize) + " bytes)");
    return EXIT_FILE;
}

// Warns of a saved file whose folder could not be flushed: it is saved, but
// a crash before the system writes the folder may bring the old one back.
void TellNotFlushed(const std::string& path)
{
    Tell("warning: " + path +
         ": saved, but the disk did not confirm its folder; after a crash the previous file "
         "may be back");
}

// Saves with the editor's backup rule; a failure leaves the file as it was.
int SaveFile(const std::string& path, const AdjustmentRecord& record)
{
    const FileWriteResult result = SaveAdjustmentFile(path, record);
    if (result == FileWriteResult::SavedNotFlushed) TellNotFlushed(path);
    if (FileSaved(result)) return EXIT_OK;
    Tell(path + ": cannot be written; the file and its backup are as they were");
    return EXIT_FILE;
}

// Standard output carries the data: a failure to write it is the run's.
int FlushData()
{
    if (std::cout.flush()) return EXIT_OK;
    Tell("cannot write to standard output");
    return EXIT_FILE;
}

int OpenCamera(CameraSession& camera)
{
    if (camera.Open() == OPEN_CAMERA_OK) return EXIT_OK;
    Tell("cannot open the camera (none connected, in use by another program, or not accessible)");
    return EXIT_CAMERA;
}

int ReadCamera(CameraSession& camera, AdjustmentRecord& record)
{
    if (camera.ReadValues(record.data())) return EXIT_OK;
    Tell("the camera did not deliver its values (READ failed)");
    return EXIT_CAMERA;
}

ValueTable ItemTable(const AdjustmentRecord& record, const Arguments& arguments)
{
    ValueTable table{{"index", "name", "value"}, {}};
    const int radix = arguments.Hex ? RadixHexadecimal : RadixDecimal;
    for (int i = 0; i < ItemCount; ++i)
        table.Rows.push_back({{std::to_string(i), true},
                              {ItemNames[arguments.Language][i], false},
                              {FormatValue(record[i], radix), !arguments.Hex}});
    return table;
}

// "<serial>-<UTC time>.adj", the name a kept copy of the camera's values gets.
std::string KeptFileName(std::int32_t serial)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char time[32];
    std::strftime(time, sizeof time, "%Y%m%dT%H%M%SZ", &utc);
    return std::to_string(serial) + "-" + time + ".adj";
}

// One side of a diff: a file, or the camera's values.
int LoadSide(const std::string& operand, CameraSession& camera, std::optional<AdjustmentRecord>& cameraValues,
             AdjustmentRecord& record)
{
    if (operand != "camera") return LoadFile(operand, record);
    if (!cameraValues) {
        AdjustmentRecord values{};
        if (const int status = OpenCamera(camera)) return status;
        if (const int status = ReadCamera(camera, values)) return status;
        cameraValues = values;
    }
    record = *cameraValues;
    return EXIT_OK;
}

// The item an ITEM text names: a decimal index, or an exact English name
// that only one item has. The reason in `error` when none.
std::optional<int> FindItem(const std::string& text, std::string& error)
{
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() <= 3 && std::stoi(text) < ItemCount) return std::stoi(text);
        error = "no item " + text + " (items are 0 to " + std::to_string(ItemCount - 1) + ")";
        return std::nullopt;
    }
    std::optional<int> found;
    int matches = 0;
    for (int i = 0; i < ItemCount; ++i)
        if (text == ItemNames[LanguageEnglish][i]) {
            found = i;
            ++matches;
        }
    if (matches == 1) return found;
    error = matches == 0 ? "no item is named \"" + text + "\""
                         : "\"" + text + "\" names " + std::to_string(matches) + " items; give its index";
    return std::nullopt;
}

}  // namespace

int RunShow(const Arguments& arguments)
{
    AdjustmentRecord record{};
    if (const int status = LoadFile(arguments.Operands[0], record)) return status;
    PrintTable(std::cout, ItemTable(record, arguments), arguments.Format);
    return FlushData();
}

int RunRead(const Arguments& arguments)
{
    AdjustmentRecord record{};
    {
        CameraSession camera;
        if (const int status = OpenCamera(camera)) return status;
        if (const int status = ReadCamera(camera, record)) return status;
    }
    if (arguments.Output) return SaveFile(*arguments.Output, record);
    PrintTable(std::cout, ItemTable(record, arguments), arguments.Format);
    return FlushData();
}

int RunWrite(const Arguments& arguments)
{
    AdjustmentRecord wanted{};
    if (const int status = LoadFile(arguments.Operands[0], wanted)) return status;

    // One open for the whole write: nobody else can change the camera
    // between the copy that is kept, the write and the read-back.
    CameraSession camera;
    if (const int status = OpenCamera(camera)) return status;
    AdjustmentRecord before{};
    if (const int status = ReadCamera(camera, before)) return status;

    if (!arguments.NoKeep) {
        const std::string kept = arguments.KeepFolder + "/" + KeptFileName(before[ReadOnlyItem]);
        const FileWriteResult keptResult = SaveAdjustmentFile(kept, before);
        if (!FileSaved(keptResult)) {
            Tell(WhyNotKept(arguments.KeepFolder, kept) + "; nothing was written to the camera");
            return EXIT_FILE;
        }
        if (keptResult == FileWriteResult::SavedNotFlushed) TellNotFlushed(kept);
        Tell("kept the camera's values in " + kept);
    }

    // The serial number belongs to the camera: a file from another camera
    // must not change it.
    if (wanted[ReadOnlyItem] != before[ReadOnlyItem])
        Tell("item " + std::to_string(ReadOnlyItem) + " stays the camera's own " +
             std::to_string(before[ReadOnlyItem]) + " (the file holds " + std::to_string(wanted[ReadOnlyItem]) + ")");
    wanted[ReadOnlyItem] = before[ReadOnlyItem];

    if (!camera.WriteValues(wanted.data())) {
        Tell("the camera did not accept the values (WRITE failed)");
        return EXIT_CAMERA;
    }
    AdjustmentRecord after{};
    if (const int status = ReadCamera(camera, after)) {
        Tell("the values were written but could not be read back");
        return status;
    }
    int differing = 0;
    for (int i = 0; i < ItemCount; ++i) {
        if (i == ReadOnlyItem || after[i] == wanted[i]) continue;
        ++differing;
        Tell("item " + std::to_string(i) + " (" + ItemNames[LanguageEnglish][i] + ") was written as " +
             std::to_string(wanted[i]) + " but reads back as " + std::to_string(after[i]));
    }
    if (differing) {
        Tell(std::to_string(differing) + " item(s) differ after the write");
        return EXIT_VERIFY_MISMATCH;
    }
    if (arguments.Verbose) Tell("wrote " + std::to_string(ItemCount) + " values and read them back unchanged");
    return EXIT_OK;
}

int RunDiff(const Arguments& arguments)
{
    CameraSession camera;
    std::optional<AdjustmentRecord> cameraValues;
    AdjustmentRecord a{};
    AdjustmentRecord b{};
    if (const int status = LoadSide(arguments.Operands[0], camera, cameraValues, a)) return status;
    if (const int status = LoadSide(arguments.Operands[1], camera, cameraValues, b)) return status;

    ValueTable table{{"index", "name", "a", "a_hex", "b", "b_hex"}, {}};
    for (int i = 0; i < ItemCount; ++i) {
        if (a[i] == b[i]) continue;
        table.Rows.push_back({{std::to_string(i), true},
                              {ItemNames[arguments.Language][i], false},
                              {FormatValue(a[i], RadixDecimal), true},
                              {FormatValue(a[i], RadixHexadecimal), false},
                              {FormatValue(b[i], RadixDecimal), true},
                              {FormatValue(b[i], RadixHexadecimal), false}});
    }
    // A table of no rows says nothing, not even its header.
    if (!table.Rows.empty() || arguments.Format != TableFormat::Table) PrintTable(std::cout, table, arguments.Format);
    if (const int status = FlushData()) return status;
    return table.Rows.empty() ? EXIT_OK : EXIT_DIFFERENT;
}

int RunSet(const Arguments& arguments)
{
    const std::string& path = arguments.Operands[0];
    AdjustmentRecord record{};
    if (const int status = LoadFile(path, record)) return status;

    // Every assignment is checked before the file is touched.
    for (std::size_t k = 1; k < arguments.Operands.size(); ++k) {
        const std::string& assignment = arguments.Operands[k];
        const std::size_t equals = assignment.rfind('=');
        if (equals == std::string::npos) {
            Tell("\"" + assignment + "\" is not ITEM=VALUE");
            return EXIT_USAGE;
        }
        std::string error;
        const std::optional<int> item = FindItem(assignment.substr(0, equals), error);
        if (!item) {
            Tell(error);
            return EXIT_USAGE;
        }
        if (*item == ReadOnlyItem) {
            Tell("item " + std::to_string(ReadOnlyItem) + " (" + ItemNames[LanguageEnglish][ReadOnlyItem] +
                 ") belongs to the camera and cannot be set");
            return EXIT_USAGE;
        }
        try {
            record[*item] = ParseValueText(assignment.substr(equals + 1));
        } catch (const ConversionError& conversion) {
            // The model's message is the editor's own Japanese text; the
            // command line speaks English throughout.
            Tell("'" + conversion.Text() +
                 "' is not a 32-bit integer (decimal such as -5, or hexadecimal such as 0x1F)");
            return EXIT_USAGE;
        }
    }
    return SaveFile(path, record);
}

int RunList(const Arguments& arguments)
{
    (void)arguments;
    const std::vector<std::string> cameras = OrvexListCameras();
    if (cameras.empty()) {
        Tell("no camera found");
        return EXIT_CAMERA;
    }
    for (const std::string& camera : cameras) std::cout << camera << '\n';
    return FlushData();
}
