// One command exchange on the bus: what goes over it, in which order, and how
// the exchange ends.
#include "LinkFixture.h"

#include <CameraCommands.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

using substitute::TrafficRecord;
using Kind = TrafficRecord::Kind;

// Checks one vendor request field by field. Only the type bits of requestType are compared; the
// direction is checked through the record's own flag.
void ExpectControl(const TrafficRecord& record, bool in, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   std::uint16_t length)
{
    EXPECT_EQ(record.kind, Kind::Control);
    EXPECT_EQ(record.in, in);
    EXPECT_EQ(record.requestType & usb::REQUEST_TYPE_MASK, usb::REQUEST_TYPE_VENDOR);
    EXPECT_EQ(record.request, request);
    EXPECT_EQ(record.value, value);
    EXPECT_EQ(record.index, index);
    EXPECT_EQ(record.length, length);
}

// Goes by the request number alone, whatever the direction, value or index.
std::size_t CountRequests(const std::vector<TrafficRecord>& traffic, std::uint8_t request)
{
    return std::count_if(traffic.begin(), traffic.end(), [request](const TrafficRecord& record) {
        return record.kind == Kind::Control && record.request == request;
    });
}

bool AnyBulkIn(const std::vector<TrafficRecord>& traffic)
{
    return std::any_of(traffic.begin(), traffic.end(),
                       [](const TrafficRecord& record) { return record.kind == Kind::BulkIn; });
}

// Every test starts with an open camera and an empty traffic record, so the first record is the
// first transfer of the exchange.
class Exchange : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        OpenForExchange();
    }
    void TearDown() override
    {
        // The base class checks for open handles and resets the library, so the camera has to be
        // closed first.
        CloseCamera();
        LinkFixture::TearDown();
    }

    // A READ as the window runs it, leaving the reply in host order.
    std::int32_t RunRead()
    {
        BuildReadRequest(*frame);
        // The words travel big-endian, so the frame is swapped before the exchange and again after
        // it. Request and reply use the same frame, which means a reply that never comes would
        // leave the request in it.
        SwapCommandFrameWords(frame->Words);
        const std::int32_t result =
            ExchangeCommand(COMMAND_CODE_READ, READ_REQUEST_WORDS, *frame, replyWords, *frame, subCode, &received);
        SwapCommandFrameWords(frame->Words);
        return result;
    }

    // None of these starting values is a result the tests expect, so a field the exchange forgot
    // to set is noticed.
    std::int32_t replyWords = -7;
    std::int32_t received = -7;
    std::uint8_t subCode = 0x77;
};

TEST_F(Exchange, ReadSendsItsThreeWordsAndReadsTheAnnouncedReply)
{
    EXPECT_EQ(RunRead(), 0);

    const auto traffic = VendorAndBulkTraffic();
    // The order on the bus is announce the request, send it, give the command, poll the status,
    // announce the reply, read it. The camera must know each byte count before the bulk transfer
    // it belongs to.
    ASSERT_EQ(traffic.size(), 6u);
    ExpectControl(traffic[0], false, 0x4F, 0, 12, 0);
    EXPECT_EQ(traffic[1].kind, Kind::BulkOut);
    EXPECT_EQ(traffic[1].endpoint, 0x01);
    // The three words are 2, 481 and 0, high byte first: 0x01E1 is 481, and word 0 again counts
    // the words after it.
    EXPECT_EQ(traffic[1].data, Bytes({0, 0, 0, 2, 0, 0, 1, 0xE1, 0, 0, 0, 0}));
    ExpectControl(traffic[2], false, 0x24, 9, 0, 0);
    ExpectControl(traffic[3], true, 0x53, 0, 0, 8);
    // ReplyLength 481: 482 words, announced as 1928 bytes.
    ExpectControl(traffic[4], false, 0x49, 0, 1928, 0);
    EXPECT_EQ(traffic[5].kind, Kind::BulkIn);
    EXPECT_EQ(traffic[5].endpoint, 0x82);
    EXPECT_EQ(traffic[5].requested, 1928u);
    EXPECT_EQ(traffic[5].data.size(), 1928u);

    EXPECT_EQ(replyWords, 482);
    EXPECT_EQ(received, 482);
    EXPECT_EQ(subCode, 0);
    const simcamera::Values values = camera->GetValues();
    EXPECT_EQ(frame->Words[0], 481u);
    // A reply has its values from word 1 on, whereas a WRITE request has them from word 3.
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(static_cast<std::int32_t>(frame->Words[1 + i]), values[i]) << "item " << i;
    // Even a command that is finished at the first poll costs one wait, since the wait follows
    // every poll.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].milliseconds, 100u);
}

TEST_F(Exchange, WriteSendsTheRecordBigEndianAndTheCameraTakesIt)
{
    simcamera::Values values{};
    // 258 is 0x0102 and shows the byte order, -1 the sign, and item 480 that the last value is
    // sent too.
    values[0] = 258;
    values[1] = -1;
    values[480] = 0x01020304;
    BuildWriteRequest(*frame, values.data());
    SwapCommandFrameWords(frame->Words);
    ExchangeCommand(COMMAND_CODE_WRITE, WRITE_REQUEST_WORDS, *frame, replyWords, *frame, subCode);
    SwapCommandFrameWords(frame->Words);

    const auto traffic = VendorAndBulkTraffic();
    ASSERT_GE(traffic.size(), 2u);
    ExpectControl(traffic[0], false, 0x4F, 0, 1936, 0);
    ASSERT_EQ(traffic[1].kind, Kind::BulkOut);
    ASSERT_EQ(traffic[1].data.size(), 1936u);
    // Twenty bytes are words 0 to 4: 483, 481, 0, then the first two values, 258 and -1.
    const std::vector<std::uint8_t> head(traffic[1].data.begin(), traffic[1].data.begin() + 20);
    EXPECT_EQ(head, Bytes({0, 0, 1, 0xE3, 0, 0, 1, 0xE1, 0, 0, 0, 0, 0, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    ExpectControl(traffic[2], false, 0x24, 8, 0, 0);

    EXPECT_EQ(camera->GetValues(), values);
    EXPECT_EQ(replyWords, 2);
    EXPECT_TRUE(WriteAccepted(*frame));
}

// The setup packet has no 32-bit field, so the high half of the count goes into value and the low
// half into index: 74560 is 0x12340, giving 1 and 0x2340. 65535 and 65536 lie on either side of
// the carry.
TEST_F(Exchange, LargeByteCountsAreSplitAcrossValueAndIndex)
{
    struct Case {
        std::uint32_t bytes;
        std::uint16_t value, index;
    };
    for (const Case& c : {Case{74560, 1, 0x2340}, Case{65536, 1, 0}, Case{65535, 0, 0xFFFF}, Case{12, 0, 12}}) {
        substitute::ClearTraffic();
        AnnounceBytes(CAMERA_REQUEST_ANNOUNCE_OUT, c.bytes);
        const auto traffic = VendorAndBulkTraffic();
        ASSERT_EQ(traffic.size(), 1u);
        ExpectControl(traffic[0], false, 0x4F, c.value, c.index, 0);
    }
}

TEST_F(Exchange, SendingNoWordsSendsOneZeroWord)
{
    // Stale contents show that SendWords clears the word itself and does not send what the frame
    // happened to hold.
    frame->Words[0] = 0xDEADBEEF;
    EXPECT_EQ(SendWords(*frame, 0), 1);
    EXPECT_EQ(frame->Words[0], 0u);
    const auto traffic = VendorAndBulkTraffic();
    ASSERT_EQ(traffic.size(), 2u);
    ExpectControl(traffic[0], false, 0x4F, 0, 4, 0);
    EXPECT_EQ(traffic[1].data, Bytes({0, 0, 0, 0}));
}

class EmptyReply : public Exchange, public ::testing::WithParamInterface<std::uint32_t> {};

// The reply is one word longer than the reported length, except that length 0 means no reply.
// 0xFFFFFFFF plus one wraps to 0 and has to end the same way. Word 0 still held the request's 2,
// so it must be cleared or the failure could pass for an answer.
TEST_P(EmptyReply, SkipsTheAnnounceAndTheReadAndClearsWordZero)
{
    camera->SetReplyLengthOverride(GetParam());
    RunRead();
    const auto traffic = VendorAndBulkTraffic();
    EXPECT_EQ(CountRequests(traffic, 0x49), 0u);
    EXPECT_FALSE(AnyBulkIn(traffic));
    EXPECT_EQ(replyWords, 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(frame->Words[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(ReplyLength, EmptyReply, ::testing::Values(0u, 0xFFFFFFFFu));

TEST_F(Exchange, FourBusyPollsThenFinishedGiveFivePollsAndFiveWaitsBeforeTheRead)
{
    camera->SetBusyPolls(4);
    EXPECT_EQ(RunRead(), 0);
    const auto traffic = VendorAndBulkTraffic();
    EXPECT_EQ(CountRequests(traffic, 0x53), 5u);
    ASSERT_EQ(waits.size(), 5u);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i].milliseconds, 100u);
        // The first wait sees one answered poll, the second two, and so on; a wait placed before
        // its poll would see one fewer.
        EXPECT_EQ(waits[i].statusRequestsBefore, i + 1) << "each wait follows its poll";
    }
    // The read comes after the last poll.
    const auto announceIn = std::find_if(traffic.begin(), traffic.end(), [](const TrafficRecord& r) {
        return r.kind == Kind::Control && r.request == 0x49;
    });
    ASSERT_NE(announceIn, traffic.end());
    // Counts within the records ahead of the announce only, so a poll sent after it would leave
    // fewer than five here.
    EXPECT_EQ(CountRequests({traffic.begin(), announceIn}, 0x53), 5u);
    EXPECT_EQ(received, 482);
}

TEST_F(Exchange, ABusyCameraIsWaitedForWithoutLimit)
{
    // Far more polls than the other tests use, yet below the number of waits at which the fixture
    // gives up.
    camera->SetBusyPolls(3000);
    EXPECT_EQ(RunRead(), 0);
    EXPECT_EQ(CountRequests(VendorAndBulkTraffic(), 0x53), 3001u);
    EXPECT_EQ(waits.size(), 3001u);
    EXPECT_EQ(received, 482);
}

TEST_F(Exchange, ACameraVanishingWhileBusyEndsTheExchange)
{
    camera->SetBusyPolls(10);
    camera->VanishAfterPolls(3);
    EXPECT_EQ(RunRead(), POLL_NO_STATUS);

    const auto traffic = VendorAndBulkTraffic();
    EXPECT_EQ(CountRequests(traffic, 0x53), 4u);  // three answered busy, the fourth found nobody
    EXPECT_EQ(traffic.back().status, usb::TransferStatus::NoDevice);
    EXPECT_EQ(CountRequests(traffic, 0x49), 0u);
    EXPECT_FALSE(AnyBulkIn(traffic));
    EXPECT_EQ(replyWords, 0);
    EXPECT_EQ(frame->Words[0], 0u) << "the window reads this as a failed command";
    // The poll that finds no camera is followed by a wait like any other, hence four.
    EXPECT_EQ(waits.size(), 4u);
}

class OversizedReply : public Exchange, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(OversizedReply, IsNeverReadPastTheFrame)
{
    camera->SetReplyLengthOverride(GetParam());
    RunRead();
    const auto traffic = VendorAndBulkTraffic();
    const auto announceIn = std::find_if(traffic.begin(), traffic.end(), [](const TrafficRecord& r) {
        return r.kind == Kind::Control && r.request == 0x49;
    });
    ASSERT_NE(announceIn, traffic.end());
    // The frame's 1024 words are 4096 bytes, and both the announce and the read are held to that.
    ExpectControl(*announceIn, false, 0x49, 0, 4096, 0);
    ASSERT_TRUE(AnyBulkIn(traffic));
    EXPECT_EQ(traffic.back().requested, 4096u);
    // The uncut count is reported. It can be negative: 0x7FFFFFFF plus one becomes the lowest
    // 32-bit value and 0xFFFFFFFE plus one becomes -1, so a limit that only looks for counts above
    // 1024 would miss both.
    EXPECT_EQ(replyWords, static_cast<std::int32_t>(GetParam() + 1));
    EXPECT_NE(received, replyWords) << "the caller can tell the reply was cut";
}

INSTANTIATE_TEST_SUITE_P(ReplyLength, OversizedReply, ::testing::Values(1024u, 2000u, 0x7FFFFFFFu, 0xFFFFFFFEu));

struct StatusCase {
    std::array<std::uint8_t, 8> bytes;
    std::int32_t result;
    std::int32_t replyWords;
    std::uint8_t subCode;
};

class StatusBytes : public Exchange, public ::testing::WithParamInterface<StatusCase> {};

// Byte 0 is the result, byte 1 the sub code, and bytes 4 to 7 the reply length with its low byte
// first, unlike the frames. E1 01 00 00 is 481 and gives 482 words. Busy takes all four leading
// bytes at 0xFF, and then the rest is ignored; with FF FF FF FE the command is finished with
// result 255.
TEST_P(StatusBytes, AreReadAsTheCameraMeansThem)
{
    const StatusCase& c = GetParam();
    camera->SetStatusOverride(c.bytes);
    std::int32_t words = -7;
    std::uint8_t sub = 0x77;
    EXPECT_EQ(PollStatus(words, sub), c.result);
    EXPECT_EQ(words, c.replyWords);
    EXPECT_EQ(sub, c.subCode);
    // The global keeps the eight bytes as they came, for a busy answer too.
    EXPECT_EQ(std::memcmp(&LastCommandStatus, c.bytes.data(), 8), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Polls, StatusBytes,
    ::testing::Values(StatusCase{{0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}, POLL_BUSY, 0, 0},
                      StatusCase{{0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}, 255, 0, 255},
                      StatusCase{{0x00, 0x07, 0x00, 0x00, 0xE1, 0x01, 0x00, 0x00}, 0, 482, 7},
                      StatusCase{{0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 3, 0, 0},
                      StatusCase{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, 65537, 0}));

TEST_F(Exchange, AFailedStatusRequestLeavesTheLastStatusAsItWas)
{
    camera->SetStatusOverride(std::array<std::uint8_t, 8>{0x00, 0x02, 0, 0, 0xE1, 0x01, 0, 0});
    std::int32_t words = 0;
    std::uint8_t sub = 0;
    ASSERT_EQ(PollStatus(words, sub), 0);
    const CommandStatus before = LastCommandStatus;
    camera->SetPresent(false);
    EXPECT_EQ(PollStatus(words, sub), POLL_NO_STATUS);
    // The first poll had set these to 482 and 2, so the zeros show that a failed poll clears its
    // outputs while the stored status stays.
    EXPECT_EQ(words, 0);
    EXPECT_EQ(sub, 0);
    EXPECT_EQ(std::memcmp(&LastCommandStatus, &before, sizeof before), 0);
}

}  // namespace
