// The simulated camera as a bus driver sees it: descriptors, the vendor
// protocol with its Nak and data-ready signalling, piecewise bulk transfers,
// faults, and calls from two threads at once.
#include <simcamera/SimCamera.h>

#include <gtest/gtest.h>
#include <watchdog/Join.h>
#include <watchdog/Spin.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using simcamera::SimCamera;
using usb::TransferStatus;

// Plays the bus driver's side of the protocol over a camera it only refers to, so the camera must
// outlive it. A command is an announced request sent in pieces, a start, status polls, then an
// announced reply read until Nak; Run does it all, while the other methods let a test stop between
// the steps.
class Host {
public:
    explicit Host(SimCamera& camera) : camera_(camera) {}

    // A host-to-device request with wValue:wIndex = valueIndex.
    TransferStatus Out(std::uint8_t request, std::uint32_t valueIndex)
    {
        // The argument travels whole in the setup packet, so there is no data buffer. Announcing
        // 1928 bytes (0x788) gives wValue 0 and wIndex 0x788.
        usb::SetupPacket setup;
        setup.bmRequestType = usb::REQUEST_TYPE_VENDOR;
        setup.bRequest = request;
        setup.wValue = static_cast<std::uint16_t>(valueIndex >> 16);
        setup.wIndex = static_cast<std::uint16_t>(valueIndex & 0xFFFF);
        std::uint32_t transferred = 0;
        return camera_.ControlTransfer(setup, nullptr, transferred);
    }

    // The command sits in the upper half and so arrives in wValue, with wIndex 0.
    TransferStatus Start(std::uint16_t command) { return Out(simcamera::REQUEST_START, std::uint32_t(command) << 16); }

    // Gives an empty vector for any result but Success, so a Nak and a missing device look the
    // same to the caller. Tests that must tell them apart call ControlTransfer themselves.
    std::vector<std::uint8_t> Status()
    {
        usb::SetupPacket setup;
        setup.bmRequestType = usb::REQUEST_DIRECTION_IN | usb::REQUEST_TYPE_VENDOR;
        setup.bRequest = simcamera::REQUEST_STATUS;
        setup.wLength = 8;
        std::vector<std::uint8_t> status(8);
        std::uint32_t transferred = 0;
        if (camera_.ControlTransfer(setup, status.data(), transferred) != TransferStatus::Success) return {};
        status.resize(transferred);
        return status;
    }

    // Words go out most significant byte first, so 481 becomes 00 00 01 E1; the length in the
    // status comes the other way round. A failed ASSERT leaves only this method, and the calling
    // test goes on.
    void SendWords(const std::vector<std::uint32_t>& words)
    {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t w : words)
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(w >> shift));
        ASSERT_EQ(Out(simcamera::REQUEST_ANNOUNCE_OUT, static_cast<std::uint32_t>(bytes.size())),
                  TransferStatus::Success);
        // In 256-byte pieces, as the driver sends them.
        for (std::size_t at = 0; at < bytes.size(); at += 256) {
            // The last piece carries what is left: a request of 100 words is 400 bytes, sent as
            // 256 and then 144.
            const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(256, bytes.size() - at));
            std::uint32_t moved = 0;
            ASSERT_EQ(camera_.DataTransfer(simcamera::ENDPOINT_BULK_OUT, bytes.data() + at, piece, moved),
                      TransferStatus::Success);
            ASSERT_EQ(moved, piece);
        }
    }

    // Reads the bulk-in endpoint in 64-byte pieces until it answers Nak.
    std::vector<std::uint32_t> ReceiveWords()
    {
        std::vector<std::uint8_t> bytes;
        for (;;) {
            std::uint8_t piece[64];
            std::uint32_t moved = 0;
            // Any result but Success ends the reading, a vanished camera included, and what
            // arrived before it is kept.
            if (camera_.DataTransfer(simcamera::ENDPOINT_BULK_IN, piece, sizeof piece, moved) !=
                TransferStatus::Success)
                break;
            bytes.insert(bytes.end(), piece, piece + moved);
        }
        std::vector<std::uint32_t> words;
        // Up to three bytes left over at the end do not make a word and are dropped.
        for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
            words.push_back((std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
                            (std::uint32_t(bytes[at + 2]) << 8) | bytes[at + 3]);
        return words;
    }

    // The whole exchange: request, start, polls until finished, announce and read.
    std::vector<std::uint32_t> Run(std::uint16_t command, const std::vector<std::uint32_t>& request,
                                   int* polls = nullptr)
    {
        SendWords(request);
        // The result is not looked at: if the camera did not take the start, the status polls
        // below show it.
        Start(command);
        std::vector<std::uint8_t> status;
        int count = 0;
        // FF in all of the first four bytes means that the command is still running. The status is
        // asked for at least once, so four busy polls make a count of 5. An empty status also ends
        // the loop, which keeps a camera that vanished or went silent from being polled forever.
        do {
            status = Status();
            ++count;
        } while (status.size() == 8 && status[0] == 0xFF && status[1] == 0xFF && status[2] == 0xFF &&
                 status[3] == 0xFF);
        // Stored before the early returns, so the caller gets the count even when there is no
        // reply.
        if (polls) *polls = count;
        if (status.size() != 8) return {};
        // Least significant byte first. The top byte is widened to unsigned before the shift,
        // since a value of 0x80 or more would otherwise reach the sign bit of an int.
        const std::uint32_t replyLength =
            status[4] | (status[5] << 8) | (status[6] << 16) | (std::uint32_t(status[7]) << 24);
        if (replyLength == 0) return {};
        // The length leaves out the reply's leading word: 481 means 482 words, so 1928 bytes are
        // announced.
        Out(simcamera::REQUEST_ANNOUNCE_IN, (replyLength + 1) * 4);
        return ReceiveWords();
    }

private:
    SimCamera& camera_;
};

// Three leading words, then the values in item order. A negative value travels as its two's
// complement, so -1 becomes 0xFFFFFFFF.
std::vector<std::uint32_t> WriteRequest(const simcamera::Values& values)
{
    std::vector<std::uint32_t> words{483, 481, 0};
    for (std::int32_t v : values) words.push_back(static_cast<std::uint32_t>(v));
    return words;
}

TEST(SimCameraDescriptors, DescribeOneVendorInterfaceWithBulkOutBulkInAndInterruptIn)
{
    SimCamera camera;
    const auto device = camera.DeviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[0], 18);
    EXPECT_EQ(device[1], usb::DESCRIPTOR_DEVICE);
    // Two-byte descriptor fields are little-endian, low byte first.
    EXPECT_EQ(device[8] | (device[9] << 8), simcamera::VENDOR_ID);
    EXPECT_EQ(device[10] | (device[11] << 8), simcamera::PRODUCT_ID);
    EXPECT_EQ(device[17], 1) << "one configuration";

    const auto configuration = camera.ConfigurationDescriptor(0);
    ASSERT_GE(configuration.size(), 9u);
    // The total length covers the interface and endpoint descriptors that follow the header, so it
    // must equal the size of the whole block.
    EXPECT_EQ(configuration[2] | (configuration[3] << 8), static_cast<int>(configuration.size()));
    std::vector<std::pair<int, int>> endpoints;  // address, attributes
    // Each descriptor starts with its own length, which is the step to the next one. A length of 0
    // would never advance, so the ASSERT stops the test before the step is taken.
    for (std::size_t at = 0; at < configuration.size(); at += configuration[at]) {
        ASSERT_NE(configuration[at], 0);
        if (configuration[at + 1] == usb::DESCRIPTOR_INTERFACE) {
            EXPECT_EQ(configuration[at + 5], 0xFF) << "vendor-specific";
        }
        if (configuration[at + 1] == usb::DESCRIPTOR_ENDPOINT)
            endpoints.emplace_back(configuration[at + 2], configuration[at + 3]);
    }
    // Bit 7 of an address marks an IN endpoint; attributes 2 is bulk and 3 is interrupt. The
    // comparison also fixes the order of the endpoints.
    EXPECT_EQ(endpoints, (std::vector<std::pair<int, int>>{{0x01, 2}, {0x82, 2}, {0x83, 3}}));
    EXPECT_TRUE(camera.ConfigurationDescriptor(1).empty());

    // The standard request answers from the same bytes, cut to wLength.
    usb::SetupPacket setup;
    setup.bmRequestType = usb::REQUEST_DIRECTION_IN;
    setup.bRequest = usb::REQUEST_GET_DESCRIPTOR;
    // The descriptor type goes in the high byte, and the low byte is the index, here configuration
    // 0.
    setup.wValue = usb::DESCRIPTOR_CONFIGURATION << 8;
    // Nine bytes is the configuration header alone, which a host commonly reads first to learn the
    // total length.
    setup.wLength = 9;
    std::uint8_t header[9];
    std::uint32_t transferred = 0;
    ASSERT_EQ(camera.ControlTransfer(setup, header, transferred), TransferStatus::Success);
    EXPECT_EQ(transferred, 9u);
    EXPECT_EQ(std::vector<std::uint8_t>(header, header + 9),
              std::vector<std::uint8_t>(configuration.begin(), configuration.begin() + 9));
}

TEST(SimCameraValues, StartAsAPlausibleCamerasWithFlagsSetAndASerialNumber)
{
    SimCamera camera;
    const simcamera::Values values = camera.GetValues();
    EXPECT_NE(values[simcamera::SERIAL_NUMBER_ITEM], 0);
    // The last flag is an item of its own, so the bound is inclusive.
    for (std::size_t i = simcamera::FIRST_RESULT_FLAG; i <= simcamera::LAST_RESULT_FLAG; ++i)
        EXPECT_EQ(values[i], 1) << "item " << i;
}

TEST(SimCameraProtocol, BulkInNaksUntilTheReplyIsAnnouncedThenSignalsAndDeliversIt)
{
    SimCamera camera;
    Host host(camera);
    std::vector<std::uint8_t> signalled;
    camera.SetDataReadyListener([&signalled](std::uint8_t endpoint) { signalled.push_back(endpoint); });

    host.SendWords({2, 481, 0});
    host.Start(simcamera::COMMAND_READ);
    const auto status = host.Status();
    // The first four bytes are the result, 0 for done. The other four are the reply length, 0x01E1
    // = 481.
    EXPECT_EQ(status, (std::vector<std::uint8_t>{0, 0, 0, 0, 0xE1, 0x01, 0, 0}));

    std::uint8_t piece[64];
    // A value the camera has to overwrite: a Nak must report 0 bytes moved and not leave the old
    // count standing.
    std::uint32_t moved = 99;
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_IN, piece, sizeof piece, moved), TransferStatus::Nak);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(signalled.empty());

    host.Out(simcamera::REQUEST_ANNOUNCE_IN, 482 * 4);
    // Checked straight after the announcement, so the camera must signal before that request
    // returns, and exactly once.
    EXPECT_EQ(signalled, std::vector<std::uint8_t>{simcamera::ENDPOINT_BULK_IN});
    const auto reply = host.ReceiveWords();
    ASSERT_EQ(reply.size(), 482u);
    EXPECT_EQ(reply[0], 481u);
    // Word 0 of the reply is the length, so item n is found in word n + 1.
    EXPECT_EQ(static_cast<std::int32_t>(reply[1 + simcamera::SERIAL_NUMBER_ITEM]),
              camera.Value(simcamera::SERIAL_NUMBER_ITEM));
    EXPECT_EQ(camera.LastRequestWords(), (std::vector<std::uint32_t>{2, 481, 0}));
}

TEST(SimCameraProtocol, WriteStoresTheValuesOrRefusesThemWithItsCode)
{
    // Every other item is 0, the serial number too. A new camera's serial number is not 0, so
    // stored values cannot be mistaken for the ones it started with.
    simcamera::Values values{};
    values[0] = 258;
    values[1] = -1;

    struct Case {
        const char* name;
        std::uint32_t refusal;
        bool wellFormed;
        std::uint32_t replyWord1;
        bool stored;
    };
    for (const Case& c : {Case{"Accepted", 0, true, 0, true}, Case{"Refused", 5, true, 5, false},
                          Case{"Malformed", 0, false, simcamera::WRITE_REFUSED_MALFORMED, false}}) {
        SCOPED_TRACE(c.name);
        SimCamera camera;
        const simcamera::Values before = camera.GetValues();
        camera.SetWriteRefusal(c.refusal);
        auto request = WriteRequest(values);
        // Cuts the request to 100 words while its leading words still describe the full one. The
        // camera must notice this by itself, as no refusal is set for this case.
        if (!c.wellFormed) request.resize(100);
        // The reply to a write has two words, the length 1 and the result: 0 when the values were
        // stored, otherwise the code of the refusal.
        EXPECT_EQ(Host(camera).Run(simcamera::COMMAND_WRITE, request), (std::vector<std::uint32_t>{1, c.replyWord1}));
        EXPECT_EQ(camera.GetValues(), c.stored ? values : before);
    }
}

TEST(SimCameraFaults, BusyPollsShortRepliesAndRepliesThatNeverArrive)
{
    SimCamera camera;
    Host host(camera);
    int polls = 0;
    camera.SetBusyPolls(4);
    EXPECT_EQ(host.Run(simcamera::COMMAND_READ, {2, 481, 0}, &polls).size(), 482u);
    // Four busy answers and the fifth that says finished.
    EXPECT_EQ(polls, 5);

    camera.SetBusyPolls(0);
    camera.SetDeliveredWordLimit(10);
    // Run reads until Nak, so it ends with the 10 words that came instead of waiting for 482.
    EXPECT_EQ(host.Run(simcamera::COMMAND_READ, {2, 481, 0}).size(), 10u);
    // A limit of 0 delivers nothing, whereas nullopt below takes the limit away.
    camera.SetDeliveredWordLimit(0);
    EXPECT_TRUE(host.Run(simcamera::COMMAND_READ, {2, 481, 0}).empty());

    camera.SetDeliveredWordLimit(std::nullopt);
    camera.SetReadReplyWord0(0);
    // With at, an empty reply fails the test by an exception instead of reading past the end.
    EXPECT_EQ(host.Run(simcamera::COMMAND_READ, {2, 481, 0}).at(0), 0u);

    // An unknown command finishes with result 1 and no reply.
    host.SendWords({0});
    host.Start(0x33);
    EXPECT_EQ(host.Status(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SimCameraFaults, AVanishedCameraAnswersNothingUntilPluggedBackIn)
{
    SimCamera camera;
    Host host(camera);
    // Ten busy polls outlast the two after which the camera goes, so the write is still unfinished
    // when it vanishes.
    camera.SetBusyPolls(10);
    camera.VanishAfterPolls(2);
    const simcamera::Values before = camera.GetValues();
    host.SendWords(WriteRequest(simcamera::Values{}));
    host.Start(simcamera::COMMAND_WRITE);
    EXPECT_EQ(host.Status().size(), 8u);
    // The second poll is still answered, and the camera is gone as soon as it has been.
    EXPECT_EQ(host.Status().size(), 8u);
    EXPECT_FALSE(camera.IsPresent());
    EXPECT_TRUE(host.Status().empty());
    std::uint8_t byte = 0;
    std::uint32_t moved = 0;
    // A missing camera answers NoDevice and not Nak, which would mean that asking again later may
    // help.
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_OUT, &byte, 1, moved), TransferStatus::NoDevice);
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_IN, &byte, 1, moved), TransferStatus::NoDevice);
    usb::SetupPacket getStatus;
    getStatus.bmRequestType = usb::REQUEST_DIRECTION_IN;
    getStatus.bRequest = usb::REQUEST_GET_STATUS;
    getStatus.wLength = 2;
    std::uint8_t status[2];
    EXPECT_EQ(camera.ControlTransfer(getStatus, status, moved), TransferStatus::NoDevice);
    EXPECT_EQ(camera.GetValues(), before) << "the write never ran";

    camera.SetPresent(true);
    camera.SetBusyPolls(0);
    EXPECT_EQ(host.Run(simcamera::COMMAND_READ, {2, 481, 0}).size(), 482u);
}

// Endpoints the camera signalled as ready again, in order.
class ReadyLog {
public:
    // The listener keeps a pointer to this log, so the camera must not signal once the log is
    // gone. The lock lets the signals come from another thread than the one that asks.
    explicit ReadyLog(SimCamera& camera)
    {
        camera.SetDataReadyListener([this](std::uint8_t endpoint) {
            std::lock_guard<std::mutex> guard(lock_);
            endpoints_.push_back(endpoint);
        });
    }
    bool Saw(std::uint8_t endpoint)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::find(endpoints_.begin(), endpoints_.end(), endpoint) != endpoints_.end();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        endpoints_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::uint8_t> endpoints_;
};

TEST(SimCameraFaults, ARequestOrTransferTheCameraNeverAnswersIsNakedUntilTheFaultIsCleared)
{
    SimCamera camera;
    Host host(camera);
    ReadyLog ready(camera);
    usb::SetupPacket status;
    status.bmRequestType = usb::REQUEST_DIRECTION_IN | usb::REQUEST_TYPE_VENDOR;
    status.bRequest = simcamera::REQUEST_STATUS;
    status.wLength = 8;
    std::uint8_t bytes[256] = {};
    std::uint32_t moved = 0;

    // A status request never answered.
    host.SendWords({2, 481, 0});
    host.Start(simcamera::COMMAND_READ);
    camera.SetStatusUnanswered(true);
    EXPECT_EQ(camera.ControlTransfer(status, bytes, moved), TransferStatus::Nak);
    // A poll the camera did not answer is not counted.
    EXPECT_EQ(camera.StatusPollCount(), 0u);
    // Emptied just before the fault is cleared, so a signal found afterwards can only come from
    // clearing it.
    ready.Clear();
    camera.SetStatusUnanswered(false);
    // Endpoint 0 is the control endpoint, where the status request was held up.
    EXPECT_TRUE(ready.Saw(0)) << "the bus is told to ask again";
    EXPECT_EQ(camera.ControlTransfer(status, bytes, moved), TransferStatus::Success);

    // Request data the camera never takes.
    camera.SetRequestDataRefused(true);
    // The announcement is still accepted; only the data after it is held off.
    ASSERT_EQ(host.Out(simcamera::REQUEST_ANNOUNCE_OUT, 12), TransferStatus::Success);
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_OUT, bytes, 12, moved), TransferStatus::Nak);
    ready.Clear();
    camera.SetRequestDataRefused(false);
    EXPECT_TRUE(ready.Saw(simcamera::ENDPOINT_BULK_OUT));
    // The 12 announced bytes were never taken, yet a new exchange must run through to its full
    // reply.
    EXPECT_EQ(host.Run(simcamera::COMMAND_READ, {2, 481, 0}).size(), 482u);
}

TEST(SimCameraFaults, ACameraThatHangsMidReplyAnswersNothingMoreUntilTheFaultIsCleared)
{
    SimCamera camera;
    Host host(camera);
    ReadyLog ready(camera);
    std::uint8_t bytes[256];
    std::uint32_t moved = 0;
    camera.StopAnsweringAfterReplyWords(200);
    host.SendWords({2, 481, 0});
    host.Start(simcamera::COMMAND_READ);
    ASSERT_EQ(host.Status().size(), 8u);
    ASSERT_EQ(host.Out(simcamera::REQUEST_ANNOUNCE_IN, 482 * 4), TransferStatus::Success);
    // Three 256-byte transfers (192 words) go out; the fourth would carry
    // words past the 200th and gets nothing.
    for (int piece = 0; piece < 3; ++piece) {
        ASSERT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_IN, bytes, sizeof bytes, moved),
                  TransferStatus::Success);
        ASSERT_EQ(moved, sizeof bytes);
    }
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_IN, bytes, sizeof bytes, moved), TransferStatus::Nak);
    EXPECT_EQ(moved, 0u);
    // From then on it answers nothing at all, standard requests included.
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_IN, bytes, 4, moved), TransferStatus::Nak);
    EXPECT_EQ(host.Out(simcamera::REQUEST_ANNOUNCE_OUT, 12), TransferStatus::Nak);
    EXPECT_TRUE(host.Status().empty());
    usb::SetupPacket getStatus;
    getStatus.bmRequestType = usb::REQUEST_DIRECTION_IN;
    getStatus.bRequest = usb::REQUEST_GET_STATUS;
    getStatus.wLength = 2;
    EXPECT_EQ(camera.ControlTransfer(getStatus, bytes, moved), TransferStatus::Nak);

    ready.Clear();
    camera.StopAnsweringAfterReplyWords(std::nullopt);
    EXPECT_TRUE(ready.Saw(simcamera::ENDPOINT_BULK_IN));
    // Exactly 482 words: the 290 words left of the interrupted reply must not turn up in front of
    // the new one.
    EXPECT_EQ(host.Run(simcamera::COMMAND_READ, {2, 481, 0}).size(), 482u);

    // Stopping at a transfer's end: that transfer arrives whole, then nothing.
    camera.StopAnsweringAfterReplyWords(64);
    host.SendWords({2, 481, 0});
    host.Start(simcamera::COMMAND_READ);
    ASSERT_EQ(host.Status().size(), 8u);
    ASSERT_EQ(host.Out(simcamera::REQUEST_ANNOUNCE_IN, 482 * 4), TransferStatus::Success);
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_IN, bytes, sizeof bytes, moved), TransferStatus::Success);
    EXPECT_EQ(moved, sizeof bytes);
    EXPECT_EQ(camera.DataTransfer(simcamera::ENDPOINT_BULK_IN, bytes, sizeof bytes, moved), TransferStatus::Nak);
    camera.StopAnsweringAfterReplyWords(std::nullopt);
}

TEST(SimCameraThreads, ABusThreadAndATestThreadCanUseItAtOnce)
{
    SimCamera camera;
    std::atomic<bool> done{false};
    std::thread bus([&camera, &done] {
        Host host(camera);
        for (int i = 0; i < 200; ++i) host.Run(simcamera::COMMAND_READ, {2, 481, 0});
        done = true;
    });
    int changes = 0;
    // The condition itself does the work of the second thread: each round changes a value, the
    // busy polls and reads a counter while the bus thread runs its commands.
    EXPECT_TRUE(waits::SpinUntil("the bus thread's 200 commands", [&] {
        if (done) return true;
        camera.SetValue(changes % simcamera::VALUE_COUNT, changes);
        // At most 2, so that each command still finishes after a few polls.
        camera.SetBusyPolls(changes % 3);
        (void)camera.StatusPollCount();
        ++changes;
        return false;
    }));
    // The check above is an EXPECT so that this line is always reached: destroying a thread that
    // was not joined ends the whole program.
    waits::JoinWithin(bus, "the bus thread's 200 commands");
    // The replies are not compared, since the values change meanwhile. The count shows that no
    // command was lost or run twice.
    EXPECT_EQ(camera.CommandCount(), 200u);
}

}  // namespace
