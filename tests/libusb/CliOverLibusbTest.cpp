// corvane-cli through liborvex's libusb path: the built program, started as
// a user starts it (ORVEX_CAMERA=1209:0007, inherited from this test), talks
// through a real libusb and umockdev's usbdevfs emulation to a simulated
// camera that this test plugs in and looks into.
#include "LibusbFixture.h"

#include <ProgramRun.h>

#include <orvex/UsbLibrary.h>
#include <model/AdjustmentFile.h>
#include <model/ItemCatalogue.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace libusbtest {
namespace {

using clitest::ProgramResult;
using clitest::ProgramRun;

// The exit statuses that the tests below expect of corvane-cli.
constexpr int Ok = 0, FileFault = 3, CameraFault = 4, VerifyMismatch = 5;

// A camera that does not keep item 7: whatever a WRITE sends, it holds 12345
// there afterwards, as a camera whose memory cell is broken would.
class ForgetfulCamera : public simcamera::SimCamera {
public:
    usb::TransferStatus ControlTransfer(const usb::SetupPacket& setup, std::uint8_t* data,
                                        std::uint32_t& transferred) override
    {
        // The base class answers first, so the 12345 lands on top of anything it stored during
        // this call. The last command is still WRITE while the host asks for the status, and the
        // later READ therefore finds the changed item.
        const usb::TransferStatus status = SimCamera::ControlTransfer(setup, data, transferred);
        if (setup.bRequest == simcamera::REQUEST_STATUS && LastCommand() == simcamera::COMMAND_WRITE)
            SetValue(7, 12345);
        return status;
    }
};

AdjustmentRecord RecordOf(const simcamera::Values& values)
{
    // The copy has no bounds check of its own: the record must have room for all of the camera's
    // values.
    AdjustmentRecord record{};
    std::copy(values.begin(), values.end(), record.begin());
    return record;
}

class CliOverLibusb : public LibusbFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes up first and, in TearDown, goes down last, so the folder exists
        // only within the life of the emulated bus.
        LibusbFixture::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-cli-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern must be a writable string and folder_
        // can take the name only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, so the base TearDown still
        // runs.
        std::filesystem::remove_all(folder_, ignored);
        LibusbFixture::TearDown();
    }

    ProgramResult Run(const std::vector<std::string>& arguments)
    {
        // The program runs in the test's folder, which is why the tests can pass bare names such
        // as cam.adj and find the file through Path.
        ProgramRun run{CORVANE_CLI, arguments, {}, folder_};
        const ProgramResult result = run.Run();
        std::string line;
        for (const std::string& word : arguments) line += " " + word;
        // A timeout marks the test as failed but does not stop it; the caller still gets the
        // result and goes on with its own checks.
        EXPECT_FALSE(result.timedOut) << "corvane-cli" << line << " never ended";
        return result;
    }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    void WriteFile(const std::string& name, const AdjustmentRecord& record) const
    {
        const AdjustmentImage image = EncodeAdjustmentImage(record);
        std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    }

    AdjustmentRecord ReadFile(const std::string& name) const
    {
        AdjustmentRecord record{};
        // A failed read is reported here and the record is returned all the same, so a caller's
        // comparison may fail as a second symptom.
        EXPECT_EQ(ReadAdjustmentFile(Path(name), record), FileReadResult::Ok) << name;
        return record;
    }

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no particular order; sorting lets callers compare lists and
        // rely on positions.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string folder_;
};

TEST_F(CliOverLibusb, Read)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    simcamera::Values values = camera->GetValues();
    // The two marks are values the cases can look for: a negative number for the signed csv column
    // and 0x12345678 for the hexadecimal output.
    values[0] = -77;
    values[480] = 0x12345678;
    camera->SetValues(values);
    Plug(camera);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    };
    // The expected output is a fragment to be found anywhere in standard output. An empty err is
    // stricter: standard error must then be empty too.
    const Case cases[] = {
        {"table", {"read"}, "\n    0  Result Adjustment", ""},
        {"hex", {"read", "--hex"}, "0x12345678\n", ""},
        {"says which camera with -v",
         {"-v", "read", "--format", "csv"},
         "\n0,\"Result Adjustment\",-77\n",
         "liborvex: camera 1209:0007 on bus 001 device 005\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result = Run(c.arguments);
        EXPECT_EQ(result.status, Ok) << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out.substr(0, 500);
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            // libusb's own messages may come too; the choice comes once.
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
            // The first and the last place found are equal only if the text occurs exactly once.
            EXPECT_EQ(result.err.find(c.err), result.err.rfind(c.err)) << result.err;
        }
    }

    const ProgramResult saved = Run({"read", "-o", "cam.adj"});
    EXPECT_EQ(saved.status, Ok) << saved.err;
    // With -o the values go to the file and nothing goes to standard output.
    EXPECT_EQ(saved.out, "");
    EXPECT_EQ(ReadFile("cam.adj"), RecordOf(values));
}

TEST_F(CliOverLibusb, WriteKeepsTheOldValuesWritesAndReadsBack)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    const simcamera::Values before = camera->GetValues();
    Plug(camera);
    AdjustmentRecord wanted = RecordOf(before);
    wanted[0] = 258;
    wanted[300] = -1;
    // This item must not reach the camera: the file says 4711, but the camera has to end with the
    // number it had before, as expected states below.
    wanted[ReadOnlyItem] = 4711;  // another camera's serial number
    WriteFile("new.adj", wanted);

    const ProgramResult result = Run({"write", "new.adj"});

    EXPECT_EQ(result.status, Ok) << result.err;
    EXPECT_EQ(result.out, "");
    AdjustmentRecord expected = wanted;
    expected[ReadOnlyItem] = before[ReadOnlyItem];
    EXPECT_EQ(RecordOf(camera->GetValues()), expected) << "the values, with the camera's own serial number";

    const std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 2u);
    // The first name is the kept file because its name sorts before new.adj; the check below also
    // ties that name to the camera's serial number. Its contents must be the values from before
    // the WRITE, so they have to be read and saved first.
    const std::string& kept = names[0];
    EXPECT_TRUE(clitest::IsKeptFileName(kept, std::to_string(before[ReadOnlyItem]))) << kept;
    EXPECT_EQ(ReadFile(kept), RecordOf(before));
}

TEST_F(CliOverLibusb, AnItemThatReadsBackDifferentlyFailsTheWrite)
{
    auto camera = std::make_shared<ForgetfulCamera>();
    Plug(camera);
    AdjustmentRecord wanted = RecordOf(camera->GetValues());
    // Two items change but only item 7 is lost, so the report must count 1 difference. Item 8
    // arriving as 98 shows that the WRITE itself took place.
    wanted[7] = 99;
    wanted[8] = 98;
    WriteFile("new.adj", wanted);

    const ProgramResult result = Run({"write", "new.adj", "--no-keep"});

    EXPECT_EQ(result.status, VerifyMismatch) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(
        result.err.find("item 7 (" + std::string(ItemNames[0][7]) + ") was written as 99 but reads back as 12345"),
        std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("1 item(s) differ"), std::string::npos) << result.err;
    EXPECT_EQ(camera->Value(8), 98);
    EXPECT_EQ(Names(), std::vector<std::string>{"new.adj"}) << "--no-keep keeps nothing";
}

TEST_F(CliOverLibusb, CameraFaults)
{
    // All zeros, but a well-formed file, so the write cases that use it get past the file and fail
    // at the camera.
    AdjustmentRecord values{};
    WriteFile("cam.adj", values);
    // The camera on the bus for one case; null for none.
    using Camera = std::function<std::shared_ptr<simcamera::SimCamera>()>;
    // std::function's declared return type turns the nullptr into an empty shared_ptr, which the
    // loop takes as no camera.
    const Camera none = [] { return nullptr; };
    const Camera healthy = [] { return std::make_shared<simcamera::SimCamera>(); };
    struct Case {
        const char* name;
        Camera camera;
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"read without a camera", none, {"read"}, CameraFault, "1209:0007 is not connected"},
        {"write without a camera", none, {"write", "cam.adj"}, CameraFault, "cannot open the camera"},
        {"list without a camera", none, {"list"}, CameraFault, "no camera found"},
        {"read of a camera that fails READ",
         [] {
             auto camera = std::make_shared<simcamera::SimCamera>();
             // The first word of a good READ reply is 481, so a 0 there makes the command fail
             // although the camera is present and answers.
             camera->SetReadReplyWord0(0);
             return camera;
         },
         {"read"},
         CameraFault,
         "READ failed"},
        {"write refused by the camera",
         [] {
             auto camera = std::make_shared<simcamera::SimCamera>();
             camera->SetWriteRefusal(5);
             return camera;
         },
         {"write", "cam.adj", "--no-keep"},
         CameraFault,
         "WRITE failed"},
        {"write with a missing file", healthy, {"write", "none.adj"}, FileFault, "none.adj: no such file"},
    };
    unsigned deviceNumber = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's camera on a device number of its own, unplugged after.
        std::shared_ptr<EmulatedDevice> device;
        // The number advances only when a camera is plugged in: the first three cases have none,
        // and the other three get 10, 11 and 12.
        if (auto camera = c.camera()) device = Plug(camera, deviceNumber++);
        const ProgramResult result = Run(c.arguments);
        // Unplugged before the next case starts, since a camera left on the bus would be found by
        // a later run.
        if (device) bus_->Unplug(device);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

TEST_F(CliOverLibusb, ACameraHeldByAnotherProgramIsBusy)
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    Plug(camera);
    // This process takes the camera through the library itself, so the program started below meets
    // a device that is held by another process.
    HANDLE held = UsbOpenDevice();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const ProgramResult result = Run({"read"});
    // Closed before the checks, so the handle is released whatever they find.
    UsbCloseDevice(held);

    EXPECT_EQ(result.status, CameraFault);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("in use by another program"), std::string::npos) << result.err;
    // The refused program must fail at the open, before it sends the camera any command.
    EXPECT_EQ(camera->CommandCount(), 0u);
}

TEST_F(CliOverLibusb, ListNamesTheCameraByBusAndDevice)
{
    Plug(std::make_shared<simcamera::SimCamera>());
    const ProgramResult result = Run({"list"});
    EXPECT_EQ(result.status, Ok) << result.err;
    // The whole output is compared, so a second line or a stray message would fail the test.
    EXPECT_EQ(result.out, "1209:0007 bus 001 device 005\n");
}

}  // namespace
}  // namespace libusbtest
