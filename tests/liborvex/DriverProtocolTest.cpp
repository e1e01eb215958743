// What liborvex and orvex.dll say to the driver and how they read its
// answers, against a port that records each control request and answers as
// a test tells it. The same requests run through the real driver in
// LibraryTest.cpp; here are the bytes and the rules where a slip would pass
// unseen there (a header field off by a byte, a short stage taken as whole).
#include <DriverProtocol.h>

#include <win32nt/devices.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvex::protocol;

// A made-up value that is only compared, to show that the protocol passes on the handle it was
// given.
HANDLE const DEVICE = reinterpret_cast<HANDLE>(0x1234);

// One control request as the port saw it, and the answer it gives.
struct Recorded {
    int calls = 0;
    DWORD code = 0;
    std::vector<std::uint8_t> input;
    void* output = nullptr;
    DWORD outputLength = 0;
    // the answer
    DWORD error = 0;
    std::vector<std::uint8_t> answer;  // copied into the output; its size is the byte count
    bool allocationFails = false;
    // Blocks taken and not yet released; it must be back at zero when a test ends.
    int allocated = 0;
};

// Global because the port's functions take no context argument through which a test could hand
// them its own record.
Recorded recorded;

// Stands in for the driver's control call: notes the request first, then fails with the set error
// or succeeds with the set answer. The answer is copied whole, so a test must keep it within the
// output length the protocol asks for.
DWORD RecordingIoControl(HANDLE device, DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength,
                         DWORD* returned)
{
    EXPECT_EQ(device, DEVICE);
    ++recorded.calls;
    recorded.code = code;
    const auto* bytes = static_cast<const std::uint8_t*>(input);
    // A null input counts as zero bytes, whatever length came with it.
    recorded.input.assign(bytes, bytes + (input ? inputLength : 0));
    recorded.output = output;
    recorded.outputLength = outputLength;
    // A failure reports zero bytes and leaves the output untouched, even if an answer is set.
    if (recorded.error != 0) {
        *returned = 0;
        return recorded.error;
    }
    // An OUT request has a null output, which must not reach memcpy; its tests leave the answer
    // empty.
    if (!recorded.answer.empty()) std::memcpy(output, recorded.answer.data(), recorded.answer.size());
    *returned = static_cast<DWORD>(recorded.answer.size());
    return 0;
}

void* CountingAllocate(std::uint32_t size)
{
    if (recorded.allocationFails) return nullptr;
    ++recorded.allocated;
    return std::malloc(size);
}

// Counts down even for null, so a release without a matching allocation drives the count below
// zero and fails TearDown just as a kept block does.
void CountingRelease(void* memory)
{
    --recorded.allocated;
    std::free(memory);
}

constexpr Port PORT = {RecordingIoControl, CountingAllocate, CountingRelease};

class DriverProtocol : public testing::Test {
protected:
    // The record outlives each test, so it is reset here to a port that succeeds with an empty
    // answer.
    void SetUp() override { recorded = Recorded{}; }
    void TearDown() override { EXPECT_EQ(recorded.allocated, 0) << "memory the protocol took and kept"; }
};

// The 16 bytes the driver reads, little-endian: UrbFunction, Reserved1,
// TransferFlags, RequestType, Request, Value, Index, Reserved2.
TEST_F(DriverProtocol, TheHeaderNamesTheRecipientsVendorFunctionAndNeverAllowsAShortStage)
{
    struct Case {
        std::int32_t selector;
        std::uint8_t function;
    };
    // The last selector breaks the sequence: 3 gives 0x20, not 0x1A, so adding the selector to
    // 0x17 would be wrong.
    const Case cases[] = {{0, 0x17}, {1, 0x18}, {2, 0x19}, {3, 0x20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "selector " << c.selector);
        std::uint8_t data[4] = {};
        recorded.answer = {1, 2, 3, 4};
        ASSERT_EQ(ControlRequest(PORT, DEVICE, USB_DIRECTION_DEVICE_TO_HOST, c.selector, 0xB7, 0x1234, 0xABCD, 4, data),
                  0u);
        // Value 0x1234 lands as 34 12 at offsets 10 and 11, and index 0xABCD as CD AB at 12 and
        // 13. The flag bytes stay zero, which is what disallows a short stage.
        const std::vector<std::uint8_t> expected = {c.function, 0,    0,    0,    0,    0,    0, 0,
                                                    0,          0xB7, 0x34, 0x12, 0xCD, 0xAB, 0, 0};
        EXPECT_EQ(recorded.input, expected);
        EXPECT_EQ(recorded.code, IOCTL_ORVEX_CONTROL_IN);
    }
}

TEST_F(DriverProtocol, AControlInGivesTheCallerOnlyAWholeDataStage)
{
    struct Case {
        const char* what;
        std::uint32_t length;
        DWORD error;
        std::size_t answered;
        DWORD result;
    };
    // A call that succeeds with 7 of 8 bytes is still an error. Of the driver's own errors, only
    // the access refusal is translated here; the timeout and the stall pass through unchanged.
    const Case cases[] = {
        {"whole", 8, 0, 8, 0},
        {"no data stage", 0, 0, 0, 0},
        {"short", 8, 0, 7, ERROR_IO_DEVICE},
        {"nothing came", 8, 0, 0, ERROR_IO_DEVICE},
        {"the device cannot take I/O any more", 8, ERROR_ACCESS_DENIED, 0, ERROR_DEVICE_NOT_CONNECTED},
        {"out of time", 8, ERROR_SEM_TIMEOUT, 0, ERROR_SEM_TIMEOUT},
        {"stalled", 8, ERROR_GEN_FAILURE, 0, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorded = Recorded{};
        recorded.error = c.error;
        // The filler differs from the 1 that data starts with, so the first byte tells whether
        // anything was copied to the caller.
        recorded.answer.assign(c.answered, 0x5A);
        std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(ControlRequest(PORT, DEVICE, USB_DIRECTION_DEVICE_TO_HOST, 0, 1, 0, 0, c.length, data), c.result);
        // An IN request sends the header alone; the data stage comes back through the output.
        EXPECT_EQ(recorded.input.size(), CONTROL_HEADER_SIZE);
        EXPECT_EQ(recorded.outputLength, c.length);
        // Success with length 0 copies nothing, so the 1 stays. In the short case seven filler
        // bytes did arrive, yet the caller must not see them, so they have to be received in other
        // memory first.
        const std::uint8_t expected = c.result == 0 && c.length ? 0x5A : 1;
        EXPECT_EQ(data[0], expected) << "the caller's buffer gets a whole data stage or nothing";
    }
}

TEST_F(DriverProtocol, AControlOutSendsTheHeaderAndTheDataStageAsOneInput)
{
    const std::uint8_t data[3] = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(ControlRequest(PORT, DEVICE, USB_DIRECTION_HOST_TO_DEVICE, 1, 0x42, 7, 9, sizeof data,
                             const_cast<std::uint8_t*>(data)),
              0u);
    EXPECT_EQ(recorded.code, IOCTL_ORVEX_CONTROL_OUT);
    // Selector 1 gives 0x18, value 7 sits at offset 10 and index 9 at offset 12; the data follows
    // at offset 16, making 19 bytes in all.
    const std::vector<std::uint8_t> expected = {0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 7, 0, 9, 0, 0, 0, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(recorded.input, expected);
    EXPECT_EQ(recorded.output, nullptr) << "the driver's byte count has nothing to be copied into";
    EXPECT_EQ(recorded.outputLength, 0u);

    // No data stage: the header alone, 16 bytes.
    ASSERT_EQ(ControlRequest(PORT, DEVICE, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x43, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(recorded.input.size(), 16u);

    // An OUT request translates the access refusal the same way as an IN request does.
    recorded.error = ERROR_ACCESS_DENIED;
    EXPECT_EQ(ControlRequest(PORT, DEVICE, USB_DIRECTION_HOST_TO_DEVICE, 0, 0x43, 0, 0, 0, nullptr),
              static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(DriverProtocol, AControlRequestWithoutMemoryForItsDataStageIsNeverSent)
{
    // Both directions need memory for a data stage. TearDown also checks here that the null from
    // the failed allocation is not handed to the release function, as that would leave the count
    // at -1.
    recorded.allocationFails = true;
    for (std::int32_t direction : {USB_DIRECTION_HOST_TO_DEVICE, USB_DIRECTION_DEVICE_TO_HOST}) {
        std::uint8_t data[2] = {};
        EXPECT_EQ(ControlRequest(PORT, DEVICE, direction, 0, 1, 0, 0, sizeof data, data),
                  static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
    // The record is not reset between the two directions, so this covers both.
    EXPECT_EQ(recorded.calls, 0);
}

// CheckDevice has three kinds of result: 0 for a yes, 1 when the driver answered with something
// else, and an error code when the call itself failed.
TEST_F(DriverProtocol, OnlyAFourByteYesFromCanAcceptIoMeansTheDeviceCanBeUsed)
{
    struct Case {
        const char* what;
        DWORD error;
        std::vector<std::uint8_t> answer;
        std::int32_t result;
    };
    // The answer 1, 0, 0, 1 reads as 0x01000001 in little-endian order: nonzero, but not the 1
    // that means yes. The two-byte answer starts like a yes and must be refused for its length.
    const Case cases[] = {
        {"yes", 0, {1, 0, 0, 0}, 0},
        {"no", 0, {0, 0, 0, 0}, 1},
        {"another value", 0, {1, 0, 0, 1}, 1},
        {"too short an answer", 0, {1, 0}, 1},
        {"refused: it cannot take I/O", ERROR_ACCESS_DENIED, {}, static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED)},
        {"out of time", ERROR_SEM_TIMEOUT, {}, static_cast<std::int32_t>(ERROR_SEM_TIMEOUT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorded = Recorded{};
        recorded.error = c.error;
        recorded.answer = c.answer;
        EXPECT_EQ(CheckDevice(PORT, DEVICE), c.result);
        EXPECT_EQ(recorded.code, IOCTL_ORVEX_CAN_ACCEPT_IO);
        EXPECT_EQ(recorded.outputLength, 4u) << "the driver refuses any other output length";
    }
}

TEST_F(DriverProtocol, TheDescriptorsErrorsAreTheOnesEveryBackEndGives)
{
    std::uint8_t buffer[32] = {};
    std::uint32_t written = 0;
    // 25 bytes in a 32-byte buffer: the written count must be the driver's, not the buffer's size.
    // The filler is no real descriptor chain, so success here does not depend on the contents.
    recorded.answer.assign(25, 0x09);
    EXPECT_EQ(GetConfigurationDescriptor(PORT, DEVICE, buffer, sizeof buffer, &written), 0u);
    EXPECT_EQ(written, 25u);
    EXPECT_EQ(recorded.code, IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR);
    EXPECT_EQ(recorded.outputLength, sizeof buffer);

    struct Case {
        DWORD driver;
        DWORD common;
    };
    const Case cases[] = {
        {ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER},  // the chain is longer than the buffer
        {ERROR_ACCESS_DENIED, ERROR_DEVICE_NOT_CONNECTED},
        {ERROR_CRC, ERROR_CRC},
        {ERROR_SEM_TIMEOUT, ERROR_SEM_TIMEOUT},
    };
    for (const Case& c : cases) {
        recorded.error = c.driver;
        // Neither 0 nor 25, so it shows up both a stale count and the zero the port reports on
        // failure being passed on.
        written = 77;
        EXPECT_EQ(GetConfigurationDescriptor(PORT, DEVICE, buffer, sizeof buffer, &written), c.common) << c.driver;
        EXPECT_EQ(written, 77u) << "nothing written on failure";
    }
}

TEST(DriverOpenErrors, AreTheOnesEveryBackEndGives)
{
    struct Case {
        DWORD driver;
        DWORD device;
        DWORD pipe;
    };
    // One driver code can mean different things for the two kinds of open, hence two functions.
    // Code 0 becomes ERROR_GEN_FAILURE, so an open that failed without a code is not taken for a
    // success.
    const Case cases[] = {
        // The driver's refusal of a second device handle, and of a pipe it
        // does not have or that already has one.
        {ERROR_INVALID_PARAMETER, ERROR_BUSY, ERROR_FILE_NOT_FOUND},
        // The device cannot take I/O: for a first open not told apart from
        // a missing right; below an open device handle, the camera is going.
        {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_DEVICE_NOT_CONNECTED},
        {ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {0, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceOpenError(c.driver), c.device) << c.driver;
        EXPECT_EQ(PipeOpenError(c.driver), c.pipe) << c.driver;
    }
}

TEST(DriverPipeNames, HoldTheInterfaceAndThePipeInDecimalAsTheDriverParsesThem)
{
    struct Case {
        std::uint32_t interfaceIndex, pipeIndex;
        const char* name;
    };
    // Each number has its own backslash and no padding. The last case is the longest a 32-bit pair
    // can give: twice a backslash and ten digits, 22 characters, which PIPE_SUFFIX_CAPACITY must
    // hold.
    const Case cases[] = {
        {0, 1, "\\0\\1"},
        {0, 0, "\\0\\0"},
        {255, 31, "\\255\\31"},
        {10, 100, "\\10\\100"},
        {4294967295u, 4294967295u, "\\4294967295\\4294967295"},
    };
    for (const Case& c : cases) {
        char suffix[PIPE_SUFFIX_CAPACITY];
        const std::uint32_t length = PipeSuffix(suffix, c.interfaceIndex, c.pipeIndex);
        // Built from the returned length, so that length must count the characters of the name
        // without a terminator.
        EXPECT_EQ(std::string(suffix, length), c.name);
    }
}

}  // namespace
