// The camera's replies to the editor's READ ($9) and WRITE ($8) over the
// whole chain: the editor's USB link, liborvex, the orvex driver on the
// user-mode kernel, the simulated bus and the simulated camera, with the
// camera's status bytes, announced reply lengths, delivered reply words,
// busy polls, refusals and disappearance all chosen by the fuzzer.
//
// READ may take values only from a reply that arrived whole, and then they
// are the camera's; WRITE may report success only when the camera holds
// what was sent. Both ways round: a camera given no fault (busy polls
// aside) must have its READ succeed with its values and its WRITE accepted. Every handle closes, and the driver leaves no pool and no
// verifier report. A camera that stays busy is unplugged after 50 polls, as
// a technician would pull the cable; a silent camera ends each transfer at
// the library's time limit, and the driver's own requests end at theirs, all
// in simulated time, so a stalled input costs no waiting; a command, or the
// removal of the camera's device at the end, that still has not ended after
// 20 seconds of real time is a finding. The chain stays up between inputs
// (see Persistent.h).
#include "FuzzSupport.h"
#include "Persistent.h"

#include <CameraSession.h>
#include <clock/Clock.h>
#include <orvex/embedded.h>
#include <orvex/testing.h>
#include <simcamera/SimCamera.h>
#include <win32/win32.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <thread>

using fuzzsupport::Finding;
using fuzzsupport::InputReader;

namespace {

constexpr int POLLS_BEFORE_UNPLUG = 50;
constexpr auto COMMAND_LIMIT = std::chrono::seconds(20);

std::atomic<std::int64_t> commandStartedAt{0};  // steady-clock milliseconds; 0 while none runs
std::atomic<const char*> commandName{""};

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StartWatchdog()
{
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::int64_t started = commandStartedAt.load();
            if (started != 0 && NowMs() - started > std::chrono::milliseconds(COMMAND_LIMIT).count())
                Finding(std::string(commandName.load()) + " never ended");
        }
    }).detach();
}

class CommandWatch {
public:
    explicit CommandWatch(const char* name)
    {
        commandName = name;
        commandStartedAt = NowMs();
    }
    ~CommandWatch() { commandStartedAt = 0; }
};

struct CameraFaults {
    std::uint32_t busyPolls = 0;
    std::optional<std::array<std::uint8_t, 8>> status;
    std::optional<std::uint32_t> replyLength;
    std::optional<std::uint32_t> deliveredWords;
    std::uint32_t readWord0 = simcamera::VALUE_COUNT;
    std::uint32_t writeRefusal = 0;
    std::optional<std::uint32_t> vanishAfterPolls;
    bool statusUnanswered = false;
    bool requestDataRefused = false;
    std::optional<std::uint32_t> stopAfterReplyWords;
};

CameraFaults ReadFaults(InputReader& in)
{
    CameraFaults faults;
    const std::uint8_t present = in.Byte();
    faults.busyPolls = in.Byte() % 4;
    if (present & 0x01) {
        std::array<std::uint8_t, 8> status{};
        for (std::uint8_t& byte : status) byte = in.Byte();
        faults.status = status;
    }
    if (present & 0x02) faults.replyLength = in.Long();
    if (present & 0x04) faults.deliveredWords = in.Word() % 600;
    if (present & 0x08) faults.readWord0 = in.Long();
    if (present & 0x10) faults.writeRefusal = in.Long();
    if (present & 0x20) faults.vanishAfterPolls = in.Byte() % 4;
    if (present & 0x40) {
        const std::uint8_t silence = in.Byte();
        faults.statusUnanswered = silence & 1;
        faults.requestDataRefused = silence & 2;
        if (silence & 4) faults.stopAfterReplyWords = in.Word() % 600;
    }
    return faults;
}

void Apply(simcamera::SimCamera& camera, const CameraFaults& faults)
{
    camera.SetBusyPolls(faults.busyPolls);
    camera.SetStatusOverride(faults.status);
    camera.SetReplyLengthOverride(faults.replyLength);
    camera.SetDeliveredWordLimit(faults.deliveredWords);
    camera.SetReadReplyWord0(faults.readWord0);
    camera.SetWriteRefusal(faults.writeRefusal);
    camera.VanishAfterPolls(faults.vanishAfterPolls);
    camera.SetStatusUnanswered(faults.statusUnanswered);
    camera.SetRequestDataRefused(faults.requestDataRefused);
    camera.StopAnsweringAfterReplyWords(faults.stopAfterReplyWords);
}

// Whether the faults chosen leave the camera answering as it should: then a
// READ must deliver the camera's values and a WRITE must be accepted. Busy
// polls are part of a sound camera's answer (it is unplugged only after 50).
bool SoundForRead(const CameraFaults& faults)
{
    return !faults.status && !faults.replyLength && !faults.deliveredWords && faults.readWord0 != 0 &&
           !faults.vanishAfterPolls && !faults.statusUnanswered && !faults.requestDataRefused &&
           !faults.stopAfterReplyWords;
}

bool SoundForWrite(const CameraFaults& faults)
{
    return SoundForRead(faults) && faults.writeRefusal == 0;
}

// READ as the editor's READ button runs it; true when values were taken.
bool RunRead(std::int32_t* values)
{
    CommandWatch watch("the camera command READ");
    CameraSession camera;
    return camera.Open() == OPEN_CAMERA_OK && camera.ReadValues(values);
}

// WRITE as the editor's WRITE button runs it; true when reported accepted.
bool RunWrite(const std::int32_t* values)
{
    CommandWatch watch("the camera command WRITE");
    CameraSession camera;
    return camera.Open() == OPEN_CAMERA_OK && camera.WriteValues(values);
}

// The chain stays up between inputs, the camera's device too. The camera
// starts every command afresh (its announce and start requests drop what
// the last one left), so a camera that is still on the wire only has its
// faults switched off; one that left it (it vanished, or was unplugged after
// its busy polls) is plugged in again as a new device, as a technician
// would, with the driver loaded all along. What the driver kept from the
// inputs before is the persistent run's business (see Persistent.h).
class CameraChainTarget : public fuzzsupport::PersistentTarget {
public:
    void Up() override
    {
        if (!orvex::embedded::Start()) Finding("the embedded camera system did not start");
    }
    void Run(const std::uint8_t* data, std::size_t size) override;
    void Down() override;

private:
    void Restore();
};

void CameraChainTarget::Restore()
{
    CommandWatch watch("bringing the camera back (a new device for it)");
    simcamera::SimCamera* camera = orvex::embedded::Camera();
    // A camera that stopped answering stays silent until told otherwise,
    // on the wire or plugged in again.
    Apply(*camera, CameraFaults{});
    if (camera->IsPresent() && orvex::embedded::IsCameraPlugged()) return;
    orvex::embedded::UnplugCamera();
    if (!orvex::embedded::WaitForDepartedDevices())
        Finding("the camera's device was not removed after it was unplugged");
    if (!orvex::embedded::PlugCamera()) Finding("the camera did not start again after it was plugged in");
}

// The camera is taken down as the last fault left it: one that Naks every
// request still has its device removed in order.
void CameraChainTarget::Down()
{
    orvex::embedded::ShutdownReport report;
    {
        CommandWatch watch("taking the chain down (removing the camera's device)");
        orvex::embedded::WaitForDepartedDevices();
        report = orvex::embedded::Shutdown();
    }
    if (report.poolBlocksLeft != 0)
        Finding("the driver left " + std::to_string(report.poolBlocksLeft) + " pool blocks");
    for (const std::string& text : report.unloadReports) Finding("at unload: " + text);
    if (report.violations != 0) Finding("verifier reports during the commands");
}

void CameraChainTarget::Run(const std::uint8_t* data, std::size_t size)
{
    InputReader in(data, size);
    const std::uint8_t commands = in.Byte();
    const CameraFaults faults = ReadFaults(in);
    // The camera's values and the editor's record, from a few bytes each.
    std::vector<std::uint8_t> seed = in.Bytes(16);
    if (seed.empty()) seed.push_back(0);
    simcamera::Values cameraValues;
    std::array<std::int32_t, simcamera::VALUE_COUNT> record;
    for (std::size_t i = 0; i < simcamera::VALUE_COUNT; ++i) {
        cameraValues[i] = static_cast<std::int32_t>(0x01000193u * (seed[i % seed.size()] + 1) * (i + 1));
        record[i] = static_cast<std::int32_t>(0x7F4A7C15u ^ (seed[(i + 3) % seed.size()] * 0x10001u) ^ i);
    }

    const std::size_t baselineHandles = win32::OpenHandleCount();
    simcamera::SimCamera* camera = orvex::embedded::Camera();
    camera->SetValues(cameraValues);
    Apply(*camera, faults);
    // A camera that never answers ends each transfer at the library's own
    // limit, in simulated time: it passes only once every thread of the
    // chain waits, so a camera that answers as it should never meets it,
    // however loaded the machine.
    orvex::testing::SetTransferTimeLimit(orvex::testing::DEFAULT_TRANSFER_TIME_LIMIT);

    // The link's poll waits pass in simulated time too, between the others.
    int polls = 0;
    win32::SetSleepFunction([&polls, camera](DWORD milliseconds) {
        if (++polls == POLLS_BEFORE_UNPLUG) camera->SetPresent(false);
        clk::SleepFor(std::chrono::milliseconds(milliseconds));
    });

    const bool read = (commands & 3) != 2;
    const bool write = (commands & 3) != 1;
    if (read) {
        std::array<std::int32_t, simcamera::VALUE_COUNT> values = record;
        polls = 0;
        if (RunRead(values.data())) {
            const simcamera::Values held = camera->GetValues();
            for (std::size_t i = 0; i < simcamera::VALUE_COUNT; ++i)
                if (values[i] != held[i])
                    Finding("READ took value " + std::to_string(i) + " that the camera does not hold");
        } else if (SoundForRead(faults)) {
            Finding("READ failed although the camera answered it as it should");
        }
    }
    if (write) {
        polls = 0;
        if (RunWrite(record.data())) {
            const simcamera::Values held = camera->GetValues();
            for (std::size_t i = 0; i < simcamera::VALUE_COUNT; ++i)
                if (held[i] != record[i])
                    Finding("WRITE reported success but the camera holds another value " + std::to_string(i));
        } else if (SoundForWrite(faults)) {
            Finding("WRITE was refused although the camera answered it as it should");
        }
    }
    win32::SetSleepFunction({});

    if (win32::OpenHandleCount() != baselineHandles) Finding("a camera command left a handle open");
    Restore();
}

CameraChainTarget target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static bool initialised = false;
    if (initialised) return 0;
    initialised = true;
    fuzzsupport::FailuresAreFindings();
    if (argc != nullptr) fuzzsupport::ReadFuzzerArguments(*argc, *argv);
    fuzzsupport::UseSimulatedTime();
    orvex::testing::SetVerifierListener(
        [](const std::string& rule, const std::string& message) { Finding("verifier: " + rule + ": " + message); });
    StartWatchdog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    LLVMFuzzerInitialize(nullptr, nullptr);
    fuzzsupport::RunPersistent(target, data, size);
    return 0;
}
