// corvane-cli against the simulated camera (ORVEX_CAMERA not set): one table
// of cases per subcommand, each run of the built program checked by its
// exit status, its standard output (data only) and its standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ScratchFolder.h"
#include "model/AdjustmentFile.h"
#include "model/ItemCatalogue.h"
#include "model/ValueText.h"
#include <simcamera/SimCamera.h>

namespace {

using clitest::Lines;
using clitest::ProgramResult;
using clitest::ProgramRun;

// The exit statuses of corvane-cli as the tests expect them. Check takes Ok and Different as runs
// that produced data; after the other four, standard output has to be empty. None of them is -1,
// the status ProgramRun reports for a program that was killed, so a run that timed out cannot pass
// as one of these.
constexpr int Ok = 0, Different = 1, Usage = 2, FileFault = 3, CameraFault = 4, VerifyMismatch = 5;

// Builds the expected record in the test process, while the camera itself is simulated inside the
// program. Comparing against it relies on a run starting from the factory values, whatever an
// earlier run wrote.
AdjustmentRecord CameraValues()
{
    const simcamera::Values values = simcamera::FactoryValues();
    AdjustmentRecord record{};
    for (int i = 0; i < ItemCount; ++i) record[i] = values[i];
    return record;
}

std::vector<std::uint8_t> Image(const AdjustmentRecord& record)
{
    const AdjustmentImage image = EncodeAdjustmentImage(record);
    return {image.begin(), image.end()};
}

// A record unlike the camera's: item i holds -i * 7, item 480 the largest value.
AdjustmentRecord Distinct()
{
    AdjustmentRecord record{};
    // Different values per item make a shifted or swapped row visible: item 3 is -21, item 7 is
    // -49 and item 479 is -3353. Tests below spell these numbers out, so a change of the factor
    // has to be carried into them. Item 439 becomes -3073, which the write tests need to differ
    // from the camera's own value.
    for (int i = 0; i < ItemCount; ++i) record[i] = -i * 7;
    // Replaces the -3360 the loop stored, so the last item shows as 2147483647 or 0x7FFFFFFF and
    // covers the upper end of the range.
    record[480] = INT32_MAX;
    return record;
}

// One row of a test table. The tables fill the fields by position, so a new field belongs at the
// end or in every row.
struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // a text standard output must hold; "" for nothing at all on error
    std::string err;  // a text standard error must hold; "" for nothing at all
};

class Cli : public testing::Test {
protected:
    // Runs before each test, so no test sees files left by another. The cases within one table do
    // share the folder, and a case that changes cam.adj would change the input of those after it.
    void SetUp() override
    {
        folder.Write("cam.adj", Image(Distinct()));
        AdjustmentRecord other = Distinct();
        // Items 3 and 480 are the only ones in which other.adj differs from cam.adj; Diff counts
        // on exactly two rows, the first of them -21 against 1000.
        other[3] = 1000;
        other[480] = -1;
        folder.Write("other.adj", Image(other));
        // One byte less than a whole file, 1923 instead of 1924, to test the size check at its
        // edge.
        folder.Write("short.adj", std::vector<std::uint8_t>(AdjustmentFileSize - 1, 0));
    }

    // Runs the program in the scratch folder, so plain names such as cam.adj resolve there.
    // Without a cameraSetting the variable is removed rather than left alone: a value set in the
    // tester's own shell would otherwise choose the camera.
    ProgramResult Run(const std::vector<std::string>& arguments, const char* cameraSetting = nullptr)
    {
        ProgramRun run{CORVANE_CLI, arguments, {}, folder.Root()};
        if (cameraSetting)
            run.environment.push_back({"ORVEX_CAMERA", std::string(cameraSetting)});
        else
            run.environment.push_back({"ORVEX_CAMERA", std::nullopt});
        ProgramResult result = run.Run();
        std::string line;
        for (const std::string& word : arguments) line += " " + word;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns a result.
        EXPECT_FALSE(result.timedOut) << "corvane-cli" << line << " never ended";
        return result;
    }

    // Runs one case and compares all three results. The texts are looked for anywhere in the
    // output, so a case can pin down one row or one part of a message.
    void Check(const Case& c)
    {
        SCOPED_TRACE(c.name);
        const ProgramResult result = Run(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        // For these two statuses an empty c.out matches any output, since find("") succeeds at
        // position 0. A test that needs silence on success checks result.out itself.
        if (c.status == Ok || c.status == Different) {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out.substr(0, 2000);
        } else {
            EXPECT_EQ(result.out, "") << "nothing but data on standard output";
        }
        // Silence is demanded whatever the status, so a case that succeeds with a notice on
        // standard error has to name it, as the -v case of Read does.
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        }
    }

    // Both the working folder of the program and the place where the tests look at the files it
    // left.
    ScratchFolder folder;
};

TEST_F(Cli, HelpAndVersion)
{
    // Wrong invocations have to end with Usage and leave standard output empty, while the help
    // that was asked for is data and goes there. The version is spelled out, so it changes
    // together with the program's. In the malformed ID the g is no hexadecimal digit.
    const Case cases[] = {
        {"help", {"--help"}, Ok, "Usage: corvane-cli", ""},
        {"version", {"--version"}, Ok, "corvane-cli 0.8.0\n", ""},
        {"no subcommand", {}, Usage, "", "no subcommand"},
        {"unknown subcommand", {"fetch"}, Usage, "", "unknown subcommand \"fetch\""},
        {"camera and simulated", {"--camera", "1209:0007", "--simulated", "list"}, Usage, "", "exclude"},
        {"malformed camera ID", {"--camera", "12g9:0007", "list"}, Usage, "", "VVVV:PPPP"},
    };
    for (const Case& c : cases) Check(c);
}

TEST_F(Cli, Show)
{
    const std::string japanese = ItemNames[LanguageJapanese][18];
    // The expected texts carry line ends to anchor them: "\n    1  INFINITY 1" has to start a row,
    // and "-3353\n", item 479 at -7 each, has to end one. The JSON text runs on to the closing
    // bracket, which proves item 480 is the last entry. Options appear before and after the file,
    // and the format both with = and as a separate word.
    const Case cases[] = {
        {"table", {"show", "cam.adj"}, Ok, "index  name", ""},
        {"row", {"show", "cam.adj"}, Ok, "\n    1  INFINITY 1", ""},
        {"negative value", {"show", "cam.adj"}, Ok, "-3353\n", ""},
        {"hex", {"show", "cam.adj", "--hex"}, Ok, "0x7FFFFFFF\n", ""},
        {"japanese", {"show", "cam.adj", "--lang", "ja"}, Ok, japanese, ""},
        {"csv", {"show", "--format=csv", "cam.adj"}, Ok, "index,name,value\n0,\"Result Adjustment\",0\n", ""},
        {"json",
         {"show", "cam.adj", "--format", "json"},
         Ok,
         "{\"index\": 480, \"name\": \"" + std::string(ItemNames[0][480]) + "\", \"value\": 2147483647}\n]\n",
         ""},
        {"missing file", {"show", "none.adj"}, FileFault, "", "none.adj: no such file"},
        {"1923 bytes", {"show", "short.adj"}, FileFault, "", "exactly 1924 bytes"},
        {"folder", {"show", "."}, FileFault, "", "no such file"},
        {"no file", {"show"}, Usage, "", "show takes FILE"},
        {"two files", {"show", "cam.adj", "other.adj"}, Usage, "", "show takes FILE"},
        {"unknown language", {"show", "cam.adj", "--lang", "fr"}, Usage, "", "--lang is en or ja"},
        {"unknown format", {"show", "cam.adj", "--format", "xml"}, Usage, "", "--format is"},
        {"option of another subcommand", {"show", "cam.adj", "--no-keep"}, Usage, "", "show does not take --no-keep"},
    };
    for (const Case& c : cases) Check(c);

    // Every item, one line each, below the header.
    const ProgramResult table = Run({"show", "cam.adj"});
    // Lines adds no empty entry for the final line end, so the count is the header plus one line
    // per item, with no allowance for a blank line.
    EXPECT_EQ(Lines(table.out).size(), static_cast<std::size_t>(ItemCount + 1));
}

TEST_F(Cli, Read)
{
    const AdjustmentRecord camera = CameraValues();
    // The value of the read-only item with its line end. It closes the row in the table and in the
    // CSV alike, so one text serves both formats.
    const std::string serialRow = FormatValue(camera[ReadOnlyItem], RadixDecimal) + "\n";
    // The no-camera case names the very ID the simulated camera reports, and still has to fail:
    // --camera asks for a real device and must not fall back to the simulated one. The unwritable
    // output points into a folder that does not exist.
    const Case cases[] = {
        {"table", {"read"}, Ok, serialRow, ""},
        {"csv",
         {"read", "--format", "csv"},
         Ok,
         ",\"" + std::string(ItemNames[0][ReadOnlyItem]) + "\"," + serialRow,
         ""},
        {"says which camera with -v",
         {"-v", "read"},
         Ok,
         serialRow,
         "liborvex: simulated camera 1209:0007 (ORVEX_CAMERA is not set)\n"},
        {"no camera", {"--camera", "1209:0007", "read"}, CameraFault, "", "cannot open the camera"},
        {"unwritable output", {"read", "-o", "missing/x.adj"}, FileFault, "", "cannot be written"},
        {"operand", {"read", "cam.adj"}, Usage, "", "read takes no operands"},
    };
    for (const Case& c : cases) Check(c);

    // -v tells the choice exactly once, and nothing else on a success.
    const ProgramResult verbose = Run({"read", "-v"});
    // Compared as a whole, not searched, so a repeated line or an extra one fails. Here -v follows
    // the subcommand; in the table it comes before it.
    EXPECT_EQ(verbose.err, "liborvex: simulated camera 1209:0007 (ORVEX_CAMERA is not set)\n");
    // --simulated wins over a setting that names a camera.
    const ProgramResult simulated = Run({"read", "--simulated"}, "1209:0007");
    EXPECT_EQ(simulated.status, Ok) << simulated.err;
}

// NTK_TRACE=orvex,urb follows a READ from the driver's decisions down to
// each URB the bus completed, with its USBD status; the data on standard
// output is untouched by it.
TEST_F(Cli, ReadTracedThroughTheDriverAndTheBus)
{
    // Built by hand because Run can set only ORVEX_CAMERA. With -o the values go to a file, so
    // anything on standard output would be trace text that strayed there.
    ProgramRun run{CORVANE_CLI,
                   {"read", "--simulated", "-o", "traced.adj"},
                   {{"NTK_TRACE", std::string("orvex,urb")}, {"ORVEX_CAMERA", std::nullopt}},
                   folder.Root()};
    const ProgramResult traced = run.Run();
    // Stops the test here, since a killed program leaves only part of its trace and the searches
    // below would bury the real cause.
    ASSERT_FALSE(traced.timedOut) << "the traced READ never ended";
    EXPECT_EQ(traced.status, Ok) << traced.err.substr(0, 3000);
    EXPECT_EQ(traced.out, "");
    // The texts are searched one by one, so their order in the trace is not checked. Those ending
    // in "pipe=" and "power: D" leave open the value that follows.
    for (const char* expected :
         {"Urb  URB_FUNCTION_SELECT_CONFIGURATION usbd=0x00000000 status=0x00000000",
          "Urb  URB_FUNCTION_VENDOR_DEVICE OUT request=0x4F value=0x0000 index=0x000C length=0/0 usbd=0x00000000",
          "Urb  URB_FUNCTION_VENDOR_DEVICE IN request=0x53 value=0x0000 index=0x0000 length=8/8 usbd=0x00000000",
          "Urb  URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER OUT pipe=",
          "Urb  URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER IN pipe=", "Dbg  \\Driver\\orvex orvex: idle power: D"})
        EXPECT_NE(traced.err.find(expected), std::string::npos) << expected << "\n" << traced.err.substr(0, 3000);
}

TEST_F(Cli, ReadIntoAFileKeepsTheFirstBackup)
{
    const std::vector<std::uint8_t> camera = Image(CameraValues());
    ProgramResult result = Run({"read", "-o", "cam.adj"});
    EXPECT_EQ(result.status, Ok) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(folder.Read("cam.adj"), camera);
    EXPECT_EQ(folder.Read("cam.BAK"), Image(Distinct()));

    // Content unlike both the camera's values and the first backup. Had the second read made a new
    // backup, cam.BAK would now hold these three bytes.
    folder.Write("cam.adj", {1, 2, 3});
    result = Run({"read", "-o", "cam.adj"});
    EXPECT_EQ(result.status, Ok) << result.err;
    EXPECT_EQ(folder.Read("cam.adj"), camera);
    EXPECT_EQ(folder.Read("cam.BAK"), Image(Distinct())) << "an older backup is never replaced";
    // The full list also shows that no temporary file stayed behind. It is in byte order, where
    // the B of cam.BAK comes before the a of cam.adj.
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"cam.BAK", "cam.adj", "other.adj", "short.adj"}));
}

TEST_F(Cli, Write)
{
    // The two cases with a bad --keep folder demand that the folder is examined before the camera
    // is touched, so that old values which cannot be kept are not overwritten. The successful case
    // expects the notice on item 439 because cam.adj holds -3073 there.
    const Case cases[] = {
        {"no keep", {"write", "cam.adj", "--no-keep"}, Ok, "", "item 439 stays the camera's own"},
        {"missing file", {"write", "none.adj"}, FileFault, "", "none.adj: no such file"},
        {"1923 bytes", {"write", "short.adj"}, FileFault, "", "exactly 1924 bytes"},
        {"no camera", {"--camera", "1209:0007", "write", "cam.adj"}, CameraFault, "", "cannot open the camera"},
        {"keep folder missing",
         {"write", "cam.adj", "--keep", "missing"},
         FileFault,
         "",
         "corvane-cli: missing: the folder does not exist; nothing was written to the camera"},
        {"keep folder is a file",
         {"write", "cam.adj", "--keep", "other.adj"},
         FileFault,
         "",
         "corvane-cli: other.adj: is not a folder; nothing was written to the camera"},
        {"keep and no keep", {"write", "cam.adj", "--keep", ".", "--no-keep"}, Usage, "", "exclude"},
    };
    for (const Case& c : cases) Check(c);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"cam.adj", "other.adj", "short.adj"}))
        << "no kept file without --keep's folder, and none with --no-keep";
}

TEST_F(Cli, WriteKeepsTheCamerasValuesUnderItsSerialAndTheTime)
{
    // The folder has to exist beforehand, as write reports a missing one as a file fault and does
    // not create it.
    ASSERT_EQ(::mkdir(folder.Path("kept").c_str(), 0755), 0);
    const ProgramResult result = Run({"write", "cam.adj", "--keep", "kept"});
    EXPECT_EQ(result.status, Ok) << result.err;
    EXPECT_EQ(result.out, "");

    const std::vector<std::string> kept = ScratchFolder::NamesIn(folder.Path("kept"));
    // ASSERT, because the lines below use kept[0], which an empty list does not have.
    ASSERT_EQ(kept.size(), 1u);
    const std::string serial = std::to_string(CameraValues()[ReadOnlyItem]);
    // The time of the run is not known here, so only the shape of the name is checked: the serial,
    // a dash, then digits where the time belongs.
    EXPECT_TRUE(clitest::IsKeptFileName(kept[0], serial)) << kept[0];
    // Proves the copy was taken before the write: one taken afterwards would hold the values of
    // cam.adj.
    EXPECT_EQ(folder.Read("kept/" + kept[0]), Image(CameraValues()));
    EXPECT_NE(result.err.find("kept the camera's values in kept/" + kept[0]), std::string::npos) << result.err;
    // The file's item 439 is not the camera's: the camera keeps its own.
    EXPECT_NE(result.err.find("item 439 stays the camera's own " + serial), std::string::npos) << result.err;
}

TEST_F(Cli, Diff)
{
    // Different is a result and not a fault, so its rows are on standard output and standard error
    // stays empty. The hexadecimal column is the 32-bit two's complement, -21 giving 0xFFFFFFEB
    // and 1000 giving 0x000003E8. The word camera in place of a file stands for the camera's
    // values.
    const Case cases[] = {
        {"two files",
         {"diff", "cam.adj", "other.adj"},
         Different,
         "    3  INFINITY 3            -21  0xFFFFFFEB  1000  0x000003E8\n",
         ""},
        {"csv",
         {"diff", "cam.adj", "other.adj", "--format", "csv"},
         Different,
         "index,name,a,a_hex,b,b_hex\n3,\"INFINITY 3\",-21,\"0xFFFFFFEB\",1000,\"0x000003E8\"\n",
         ""},
        {"file and camera", {"diff", "cam.adj", "camera"}, Different, "0x00000000", ""},
        {"missing file", {"diff", "cam.adj", "none.adj"}, FileFault, "", "none.adj: no such file"},
        {"wrong size", {"diff", "short.adj", "cam.adj"}, FileFault, "", "exactly 1924 bytes"},
        {"one side", {"diff", "cam.adj"}, Usage, "", "diff takes A B"},
        {"no camera",
         {"--camera", "1209:0007", "diff", "camera", "cam.adj"},
         CameraFault,
         "",
         "cannot open the camera"},
    };
    for (const Case& c : cases) Check(c);

    const ProgramResult two = Run({"diff", "cam.adj", "other.adj"});
    EXPECT_EQ(Lines(two.out).size(), 3u) << "the header and the two items that differ";
    const ProgramResult same = Run({"diff", "cam.adj", "cam.adj"});
    EXPECT_EQ(same.status, Ok);
    // Not even the header appears, unlike in a listing with differences.
    EXPECT_EQ(same.out, "") << "nothing differs, nothing is listed";
    const ProgramResult camera = Run({"diff", "camera", "camera"});
    EXPECT_EQ(camera.status, Ok) << camera.err;
}

TEST_F(Cli, Set)
{
    // Has no field for standard output and holds only the assignments; the loop below adds the
    // subcommand and the file to make a full Case.
    struct SetCase {
        std::string name;
        std::vector<std::string> assignments;
        int status;
        std::string err;
    };
    const SetCase cases[] = {
        {"bad value text", {"5=12a"}, Usage, "corvane-cli: '12a' is not a 32-bit integer"},
        {"value beyond 32 bits", {"5=2147483648"}, Usage, "'2147483648' is not a 32-bit integer"},
        {"empty value", {"5="}, Usage, "'' is not a 32-bit integer"},
        {"unknown name", {"INFINITY 99=1"}, Usage, "no item is named \"INFINITY 99\""},
        {"index out of range", {"481=1"}, Usage, "no item 481"},
        {"name of many items",
         {"???"
          "=1"},
         Usage,
         "give its index"},
        {"read-only item by index", {"439=1"}, Usage, "belongs to the camera"},
        {"read-only item by name", {std::string(ItemNames[0][ReadOnlyItem]) + "=1"}, Usage, "belongs to the camera"},
        {"no value", {"5"}, Usage, "is not ITEM=VALUE"},
        {"a good one before a bad one", {"5=1", "6=zz"}, Usage, "'zz' is not a 32-bit integer"},
    };
    for (const SetCase& c : cases) {
        std::vector<std::string> arguments = {"set", "cam.adj"};
        arguments.insert(arguments.end(), c.assignments.begin(), c.assignments.end());
        Check({c.name, arguments, c.status, "", c.err});
        // Checked after each case, so a partial save is reported under the case that caused it.
        EXPECT_EQ(folder.Read("cam.adj"), Image(Distinct())) << c.name << ": the file is as it was";
    }
    Check({"missing file", {"set", "none.adj", "5=1"}, FileFault, "", "none.adj: no such file"});
    Check({"no assignment", {"set", "cam.adj"}, Usage, "", "set takes FILE ITEM=VALUE..."});
    // Refused assignments make no cam.BAK, and a missing file is not created by trying to set a
    // value in it.
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"cam.adj", "other.adj", "short.adj"}));

    // One run with the accepted spellings: a negative decimal, an item given by name, hexadecimal
    // with 0x or $, and a space after the =. Item 1 goes from -7 to 16, while item 480 is given
    // the value it already has.
    const ProgramResult result = Run({"set", "cam.adj", "0=-1", "INFINITY 1=0x10", "480=$7fffffff", "2= 5"});
    EXPECT_EQ(result.status, Ok) << result.err;
    EXPECT_EQ(result.out, "");
    AdjustmentRecord expected = Distinct();
    expected[0] = -1;
    expected[1] = 16;
    expected[480] = INT32_MAX;
    expected[2] = 5;
    EXPECT_EQ(folder.Read("cam.adj"), Image(expected));
    // The refused runs above left no backup, so this one comes from the run that succeeded and
    // holds the file as it was before it.
    EXPECT_EQ(folder.Read("cam.BAK"), Image(Distinct()));
}

// Standard output that takes no data (a full disk, a closed pipe's reader):
// the data is lost, so the run fails as a file fault and says why.
TEST_F(Cli, AStandardOutputThatFailsIsAFileFault)
{
    // The subcommands that print data, with output from a single line to a whole table.
    const std::vector<std::vector<std::string>> runs = {
        {"show", "cam.adj"}, {"read"}, {"diff", "cam.adj", "other.adj"}, {"list"}};
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments[0]);
        ProgramRun run{CORVANE_CLI, arguments, {{"ORVEX_CAMERA", std::nullopt}}, folder.Root()};
        // Opening /dev/full succeeds and only the writes fail. With buffered output that may not
        // show until the last flush, so the short output of list matters as much as the long table
        // of show.
        run.outputFile = "/dev/full";
        const ProgramResult result = run.Run();
        ASSERT_FALSE(result.timedOut);
        // The fault takes precedence over the usual status, which would be Different for the diff
        // and Ok for the others.
        EXPECT_EQ(result.status, FileFault) << result.err;
        EXPECT_NE(result.err.find("corvane-cli: cannot write to standard output"), std::string::npos) << result.err;
    }
}

// A disk that fills up under a save: the file and its backup stay as they
// were, nothing is left beside them, and the run says so.
TEST_F(Cli, ASaveThatFailsLeavesTheFileAsItWas)
{
    const std::vector<std::string> before = folder.Names();
    // The two subcommands that save over an existing file.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"set", "cam.adj", "5=1"}, {"read", "-o", "cam.adj"}}) {
        SCOPED_TRACE(arguments[0]);
        ProgramRun run{CORVANE_CLI, arguments, {{"ORVEX_CAMERA", std::nullopt}}, folder.Root()};
        // Less than the 1924 bytes of a file, so the save breaks off partway. The limit applies to
        // files and not to pipes, so the messages still reach the test.
        run.fileSizeLimit = 1000;
        const ProgramResult result = run.Run();
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, FileFault) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("cam.adj: cannot be written; the file and its backup are as they were"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(folder.Read("cam.adj"), Image(Distinct()));
        // The same names as before means no cam.BAK and no half-written file beside cam.adj.
        EXPECT_EQ(folder.Names(), before);
    }
}

// A camera that changes between the WRITE and its read-back, over the
// simulated chain inside the program: the preloaded shim gives the camera
// its fault just before the read-back's READ starts.
class CliReadBack : public Cli {
protected:
    // Runs a write with the shim loaded into the program. The variables are set in the child only,
    // so the test process is not affected, and the shim learns from CORVANE_TEST_CAMERA_FAULT
    // which fault to cause. --no-keep leaves out the saving of the old values.
    ProgramResult WriteWithFault(const char* fault)
    {
        ProgramRun run{CORVANE_CLI,
                       {"write", "cam.adj", "--no-keep"},
                       {{"ORVEX_CAMERA", std::nullopt},
                        {"LD_PRELOAD", std::string(CAMERA_FAULT_SHIM)},
                        {"CORVANE_TEST_CAMERA_FAULT", std::string(fault)}},
                       folder.Root()};
#ifdef PRELOAD_ASAN_OPTIONS
        // The child's variable is replaced as a whole, so the tester's own options have to be
        // carried over. They are joined by a colon, which is left out when the variable is unset
        // or empty.
        const char* asan = std::getenv("ASAN_OPTIONS");
        run.environment.push_back(
            {"ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + PRELOAD_ASAN_OPTIONS});
#endif
        const ProgramResult result = run.Run();
        EXPECT_FALSE(result.timedOut) << "the write with " << fault << " never ended";
        EXPECT_EQ(result.out, "");
        return result;
    }
};

TEST_F(CliReadBack, AnItemThatReadsBackDifferentlyIsNamedAndExitsFive)
{
    // Item 7 of cam.adj is 7 times -7, the -49 in the message; 12345 is what the shim makes the
    // camera return.
    const ProgramResult result = WriteWithFault("read-back-differs");
    EXPECT_EQ(result.status, VerifyMismatch) << result.err;
    EXPECT_NE(result.err.find("corvane-cli: item 7 (" + std::string(ItemNames[0][7]) +
                              ") was written as -49 but reads back as 12345\n"),
              std::string::npos)
        << result.err;
    // The count of one also shows that item 439, where the camera keeps its own value against the
    // file's, is not taken for a mismatch.
    EXPECT_NE(result.err.find("corvane-cli: 1 item(s) differ after the write\n"), std::string::npos) << result.err;
}

TEST_F(CliReadBack, AReadBackThatFailsSaysTheValuesWereWritten)
{
    const ProgramResult result = WriteWithFault("read-back-fails");
    // CameraFault and not VerifyMismatch: without a read-back nothing could be compared, and the
    // message has to make clear that the camera already holds the new values.
    EXPECT_EQ(result.status, CameraFault) << result.err;
    EXPECT_NE(result.err.find("corvane-cli: the values were written but could not be read back"), std::string::npos)
        << result.err;
    // A failed read-back must not be reported as a difference in the values as well.
    EXPECT_EQ(result.err.find("differ"), std::string::npos) << result.err;
}

TEST_F(Cli, List)
{
    // With --camera the simulated camera is not listed, although its ID is the one asked for, and
    // finding nothing counts as a fault and not as an empty list.
    const Case cases[] = {
        {"simulated", {"list"}, Ok, "1209:0007 simulated camera\n", ""},
        {"no camera", {"--camera", "1209:0007", "list"}, CameraFault, "", "no camera found"},
        {"operand", {"list", "x"}, Usage, "", "list takes no operands"},
    };
    for (const Case& c : cases) Check(c);
}

}  // namespace
