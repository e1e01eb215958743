// The walk over the configuration descriptor that picks the bulk pipes, run
// through OpenCamera on descriptor chains the substitute library hands out,
// into a 256-byte buffer of its own allocation so that a read past its end
// shows under AddressSanitizer.
#include "LinkFixture.h"

#include <algorithm>
#include <ostream>
#include <string>

namespace {

using Chain = std::vector<std::uint8_t>;

// The left side is taken by value and extended, so the shared constants such as kHead stay
// unchanged when rows build on them.
Chain operator+(Chain a, const Chain& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The total length of 39 is 9 + 9 + 3 * 7, a head with three endpoints. Rows of other lengths keep
// this number, and endpoints at byte 242 are still expected to be found, so the walk may not stop
// at 39.
const Chain kConfiguration = Bytes({9, 2, 39, 0, 1, 1, 0, 0x80, 50});
const Chain kInterface = Bytes({9, 4, 0, 0, 3, 0xFF, 0, 0, 0});
const Chain kHead = kConfiguration + kInterface;

// Bit 7 of the address means IN and its low four bits are the endpoint number; the low two bits of
// the attributes give the transfer type.
Chain Endpoint(int address, int attributes)
{
    return Bytes({7, 5, address, attributes, 64, 0, 0});
}

// Class-specific descriptors that carry the chain up to `offset` bytes.
Chain PadTo(Chain chain, std::size_t offset)
{
    while (chain.size() < offset) {
        // A descriptor's length is one byte, so a long gap is split: from 18 to 256 bytes takes
        // fillers of 200 and 38. The last filler needs at least two bytes, because its type is
        // written at index 1.
        const std::size_t length = std::min<std::size_t>(offset - chain.size(), 200);
        Chain filler(length, 0xAA);
        filler[0] = static_cast<std::uint8_t>(length);
        filler[1] = 0x24;
        chain = chain + filler;
    }
    return chain;
}

constexpr int BULK = 2, INTERRUPT = 3, ISOCHRONOUS = 1, CONTROL = 0;

struct WalkCase {
    std::string name;
    Chain chain;
    std::int32_t result;
    // A pipe index is the endpoint's place among all endpoints of the interface, counted from 0,
    // and not its number. With three other endpoints ahead, bulk-out 0x04 is pipe 3 and bulk-in
    // 0x85 is pipe 4.
    std::uint8_t inPipe = 0;  // when the result is 0
    std::uint8_t outPipe = 0;  // when the result is 0
};

void PrintTo(const WalkCase& c, std::ostream* os)
{
    *os << c.name;
}

// Higher attribute bits (0x0C, 0x30) do not stop an endpoint from being bulk. A bulk endpoint
// numbered zero fails the open when it is the first of its direction, but is ignored once a valid
// one is found. In the rows at the buffer's edge, two endpoints from byte 242 end exactly at 256
// and count, while one starting at 253 has its attributes outside, and one at 255 even its type.
std::vector<WalkCase> WalkCases()
{
    const Chain pair = Endpoint(0x01, BULK) + Endpoint(0x82, BULK);
    return {
        {"OutThenInGivePipesZeroAndOne", kHead + pair + Endpoint(0x83, INTERRUPT), 0, 1, 0},
        {"InterruptIsochronousAndControlArePassedOver",
         kHead + Endpoint(0x81, INTERRUPT) + Endpoint(0x02, ISOCHRONOUS) + Endpoint(0x83, CONTROL) +
             Endpoint(0x04, BULK | 0x0C) + Endpoint(0x85, BULK | 0x30),
         0, 4, 3},
        {"FirstOfTwoBulkInIsTaken", kHead + Endpoint(0x82, BULK) + Endpoint(0x83, BULK) + Endpoint(0x01, BULK), 0, 1,
         0},
        {"BulkInNumberedZeroFirstFails", kHead + Endpoint(0x80, BULK) + pair, 3},
        {"BulkOutNumberedZeroFirstFails", kHead + Endpoint(0x00, BULK) + pair, 3},
        {"BulkOutAddress0x20IsNumberZero", kHead + Endpoint(0x20, BULK) + pair, 3},
        {"NumberZeroAfterAValidOneIsPassedOver",
         kHead + Endpoint(0x82, BULK) + Endpoint(0x80, BULK) + Endpoint(0x01, BULK), 0, 1, 0},
        {"BulkInWithoutBulkOutFails", kHead + Endpoint(0x82, BULK) + Endpoint(0x83, INTERRUPT), 3},
        {"ZeroLengthEndsTheWalk", kHead + Bytes({0, 5, 0x01, BULK, 64, 0, 0}) + pair, 3},
        {"ZeroTypeEndsTheWalk", kHead + Bytes({7, 0, 0x01, BULK, 64, 0, 0}) + pair, 3},
        {"ZeroLengthAfterBothFoundIsNotReached", kHead + pair + Bytes({0, 0, 0, 0}), 0, 1, 0},
        {"EndpointsPastTheBufferAreNotFound", PadTo(kHead, 256) + pair, 3},
        {"EndpointsEndingAtTheBufferEndAreFound", PadTo(kHead, 256 - 14) + pair, 0, 1, 0},
        {"EndpointBeginningThreeBytesBeforeTheEnd", PadTo(kHead + Endpoint(0x01, BULK), 253) + Endpoint(0x82, BULK), 3},
        {"EndpointBeginningInTheLastByte", PadTo(kHead + Endpoint(0x01, BULK), 255) + Endpoint(0x82, BULK), 3},
    };
}

class EndpointWalk : public LinkFixture, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(EndpointWalk, PicksTheFirstBulkPairWithinTheBuffer)
{
    const WalkCase& c = GetParam();
    substitute::SetConfigurationBytes(c.chain);
    // No row expects 0xEE, so a match below proves that OpenCamera wrote the index.
    std::uint8_t inPipe = 0xEE, outPipe = 0xEE;

    // The editor's buffer is exactly 256 bytes.
    auto buffer = std::make_unique<std::uint8_t[]>(DESCRIPTOR_BUFFER_SIZE);
    ASSERT_EQ(OpenCamera(0, buffer.get(), inPipe, outPipe), c.result);

    if (c.result == OPEN_CAMERA_OK) {
        EXPECT_EQ(inPipe, c.inPipe);
        EXPECT_EQ(outPipe, c.outPipe);
        EXPECT_EQ(CameraConnection.InPipeIndex, c.inPipe);
        EXPECT_EQ(CameraConnection.OutPipeIndex, c.outPipe);
        // The bulk-out pipe is opened first, both on interface 0, and the
        // open ends with UsbFinishOpen.
        const std::vector<std::string> calls = substitute::Calls();
        // Only the end of the call list is compared; a successful open has made more than three
        // calls, so stepping back three is valid.
        const std::vector<std::string> tail(calls.end() - 3, calls.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"UsbOpenPipe(0," + std::to_string(c.outPipe) + ")",
                                                  "UsbOpenPipe(0," + std::to_string(c.inPipe) + ")", "UsbFinishOpen"}));
        // Must come before the check that the device is closed, and before TearDown counts the
        // handles.
        CloseCamera();
    } else {
        const std::vector<std::string> calls = substitute::Calls();
        // A failed walk has already opened the device, so giving it back must be the last thing
        // the open does.
        EXPECT_EQ(calls.back(), "UsbCloseDevice");
    }
    EXPECT_FALSE(substitute::DeviceOpen());
}

INSTANTIATE_TEST_SUITE_P(Chains, EndpointWalk, ::testing::ValuesIn(WalkCases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

}  // namespace
