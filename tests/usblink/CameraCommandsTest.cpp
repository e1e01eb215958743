// The READ and WRITE frames and the reply checks, without a camera.
#include <CameraCommands.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

// The frame has 1024 words and the swap covers all but the last. Word 1022 is 0x010203FE (1022 &
// 0xFF is 0xFE) and becomes 0xFE030201, while word 1023 keeps 0x010203FF.
TEST(SwapCommandFrameWords, SwapsWordsZeroTo1022AndLeavesTheLast)
{
    auto frame = std::make_unique<CommandFrame>();
    for (int i = 0; i < COMMAND_FRAME_WORDS; ++i) frame->Words[i] = 0x01020300u + static_cast<std::uint32_t>(i & 0xFF);
    EXPECT_EQ(SwapCommandFrameWords(frame->Words), 1);
    EXPECT_EQ(frame->Words[0], 0x00030201u);
    EXPECT_EQ(frame->Words[1022], 0xFE030201u);
    EXPECT_EQ(frame->Words[1023], 0x010203FFu);
    // The swap is its own inverse, so the second call must give back every word; the exchange
    // tests rely on this to return a reply to host order in place.
    SwapCommandFrameWords(frame->Words);
    for (int i = 0; i < COMMAND_FRAME_WORDS; ++i)
        ASSERT_EQ(frame->Words[i], 0x01020300u + static_cast<std::uint32_t>(i & 0xFF));
}

TEST(WriteRequest, CarriesCountsThenTheValuesInItemOrder)
{
    auto frame = std::make_unique<CommandFrame>();
    std::int32_t values[CAMERA_VALUE_COUNT];
    for (int i = 0; i < CAMERA_VALUE_COUNT; ++i) values[i] = -i;
    BuildWriteRequest(*frame, values);
    // Word 0 counts the words that follow it: the value count, one zero word and 481 values make
    // 483, so the whole request is 484 words.
    EXPECT_EQ(frame->Words[0], 483u);
    EXPECT_EQ(frame->Words[1], 481u);
    EXPECT_EQ(frame->Words[2], 0u);
    for (int i = 0; i < CAMERA_VALUE_COUNT; ++i) ASSERT_EQ(static_cast<std::int32_t>(frame->Words[3 + i]), -i);
}

struct ReplyCase {
    const char* name;
    std::int32_t announced;
    std::int32_t received;
    std::uint32_t word0;
    bool complete;
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReply, IsTakenOnlyWhenItArrivedWholeWithWordZeroSet)
{
    const ReplyCase& c = GetParam();
    auto frame = std::make_unique<CommandFrame>();
    frame->Words[0] = c.word0;
    // A non-zero word 0 alone proves nothing, because request and reply can share one frame: in
    // the NeverArrived case the 2 is what a READ request itself leaves in word 0. The announced
    // and received counts have to agree as well, and reach 482, which is word 0 plus 481 values. A
    // longer reply of 600 words passes, and one of 2001 words fails because only 1024 fit the
    // frame.
    EXPECT_EQ(ReadReplyComplete(*frame, c.announced, c.received), c.complete);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadReply,
                         ::testing::Values(ReplyCase{"Whole", 482, 482, 481, true},
                                           ReplyCase{"WordZeroClear", 482, 482, 0, false},
                                           ReplyCase{"NeverArrived", 482, 0, 2, false},
                                           ReplyCase{"Short", 482, 300, 481, false}, ReplyCase{"Empty", 0, 0, 0, false},
                                           ReplyCase{"AnnouncedTooFewValues", 481, 481, 480, false},
                                           ReplyCase{"LongerButWhole", 600, 600, 599, true},
                                           ReplyCase{"CutAtTheFrame", 2001, 1024, 2000, false}),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

}  // namespace
