// Device files as the I/O manager serves them (win32nt): opens with a
// remainder, cleanup and close, buffered control requests, direct-I/O reads
// and writes the driver completes later, and opens from several threads.
#include "FileTestDriver.h"
#include "TestDrivers.h"

#include <ntkernel/harness.h>
#include <ntpnp/pnp.h>
#include <win32nt/devices.h>
#include <watchdog/HelperThreads.h>
#include <watchdog/Join.h>
#include <watchdog/Spin.h>
#include <watchdog/Watchdog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Log = std::vector<std::string>;

// Each test gets its own pair of drivers and one plugged device, and Open builds on path_, so a
// test needs only the remainder. A test must close what it opens, or TearDown fails it.
class DeviceFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A violation outside a ViolationCapture fails the test at once. The handler goes in
        // before the drivers load, so violations during loading and plugging count too.
        ntk::SetViolationHandler([](const ntk::Violation& v) { ADD_FAILURE() << v.rule << ": " << v.message; });
        ntk::DriverOptions bus;
        bus.name = u"testbus";
        bus.underTest = false;
        ASSERT_EQ(ntk::LoadDriver(testdrv::BusDriverEntry, &bus_, bus), STATUS_SUCCESS);
        ntk::DriverOptions files;
        files.name = u"filetest";
        ASSERT_EQ(ntk::LoadDriver(filedrv::DriverEntry, &driver_, files), STATUS_SUCCESS);
        pdo_ = testdrv::CreatePdo(bus_);
        ASSERT_EQ(ntpnp::PlugDevice(pdo_, driver_, &node_), STATUS_SUCCESS);
        path_ = InterfacePath();
        // rfind with position 0 matches only at the very start, so this is a prefix test. The open
        // through the kernel's spelling later cuts exactly these four characters off.
        ASSERT_EQ(path_.rfind(u"\\\\?\\", 0), 0u) << "a user-mode path";
        // Whatever loading and plugging logged is dropped here, because the tests compare the log
        // exactly and expect it to begin with their own create.
        filedrv::TakeLog();
        filedrv::ExpectBuffer(nullptr);
        // The baseline is taken last, so a handle that set-up itself left open is not charged to
        // the test.
        handles_ = win32::OpenHandleCount();
    }

    void TearDown() override
    {
        EXPECT_EQ(win32::OpenHandleCount(), handles_);
        // Checked before the removal, while node_ still describes the device. A file object left
        // open would otherwise show up only as a removal that does not finish.
        EXPECT_EQ(node_->OpenHandles(), 0);
        // Tear-down runs against the order of SetUp: the device node goes first, then the PDO it
        // stood on, then the function driver and last the bus driver that made the PDO.
        EXPECT_EQ(node_->Remove(), STATUS_SUCCESS);
        testdrv::DeletePdo(pdo_);
        ntk::UnloadDriver(driver_);
        ntk::UnloadDriver(bus_);
        testdrv::ClearLog();
    }

    // The user-mode path of the one enabled instance of the test driver's
    // interface; empty (and the test failed) when there is not exactly one.
    static std::u16string InterfacePath()
    {
        // The GUID is carried over field by field because win32nt has its own type for it. The
        // last eight bytes are an array, hence the memcpy.
        const GUID& g = filedrv::InterfaceClass;
        win32nt::InterfaceClass interfaceClass{g.Data1, g.Data2, g.Data3, {}};
        std::memcpy(interfaceClass.data4, g.Data4, 8);
        std::vector<std::u16string> instances = win32nt::EnabledInterfaceInstances(interfaceClass);
        EXPECT_EQ(instances.size(), 1u) << "enabled instances of the test interface";
        return instances.size() == 1 ? instances[0] : std::u16string();
    }

    // The remainder is appended as it stands, so the caller supplies its leading backslash.
    // Without FILE_FLAG_OVERLAPPED the handle is synchronous, and calls on it return only when the
    // request has ended.
    HANDLE Open(const std::u16string& remainder = u"")
    {
        std::u16string path = path_ + remainder;
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    ntpnp::DeviceNodePtr node_;
    std::u16string path_;
    std::size_t handles_ = 0;
};

TEST_F(DeviceFiles, OpenHandsTheRemainderToTheDriverAndCloseCleansUpThenCloses)
{
    HANDLE device = Open();
    HANDLE pipe = Open(u"\\0\\1");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Two opens of one device make two file objects, each with its own remainder, and the node
    // counts both.
    EXPECT_EQ(node_->OpenHandles(), 2);
    EXPECT_TRUE(CloseHandle(pipe));
    EXPECT_TRUE(CloseHandle(device));
    // The pipe is closed first, so its cleanup and close come before those of the device. The bare
    // open has an empty remainder, which is why its entries end in a space.
    EXPECT_EQ(filedrv::TakeLog(),
              (Log{"create ", "create \\0\\1", "cleanup \\0\\1", "close \\0\\1", "cleanup ", "close "}));
    // The kernel's own spelling of the link opens the same device.
    std::u16string kernelPath = u"\\??\\" + path_.substr(4);
    // This open also goes through the narrow-character call, so one check covers both the other
    // prefix and CreateFileA.
    HANDLE again = CreateFileA(ntk::Narrow(kernelPath).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(DeviceFiles, FailedOpensLeaveNothingOpen)
{
    EXPECT_EQ(Open(u"\\refuse"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(filedrv::TakeLog(), (Log{"create \\refuse"})) << "no close follows a failed create";

    std::u16string unknown = u"\\\\?\\NoSuchDevice#{00000000-0000-0000-0000-000000000000}";
    EXPECT_EQ(CreateFileW(unknown.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, 1 /* CREATE_NEW */, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The log was emptied after the refused create, so an empty log here shows that neither the
    // unknown name nor the unsupported disposition got as far as the driver.
    EXPECT_TRUE(filedrv::TakeLog().empty());
}

// What a call reports follows the dispatch routine's return, as the I/O
// manager passes it back from IoCallDriver; only a return of STATUS_PENDING
// leaves it to the status the request was completed with ("DeviceIoControl";
// "Returning Status from Dispatch Routines"). The bytes copied back and
// counted come from the completion's I/O status block, and an error status
// there copies nothing back. A warning (STATUS_BUFFER_OVERFLOW) fails the
// call with ERROR_MORE_DATA but still reports the bytes; an error leaves
// *lpBytesReturned as the caller had it. A return that differs from the
// completion's status is also a verifier report ("Driver Verifier I/O
// Verification").
struct ControlCase {
    const char* name;
    DWORD outLength;  // 0: no output buffer
    // Holds the byte count and status of the completion and, optionally, a different status for
    // the dispatch routine to return.
    filedrv::Answer answer;
    BOOL result;
    DWORD error;  // GetLastError after a failed call
    DWORD returned;  // *lpBytesReturned afterwards; it starts at Untouched
    // Kept apart from returned because the two can differ: when an error is returned over a
    // successful completion of 4 bytes, 4 are copied while the count stays Untouched.
    DWORD copied;  // bytes of the caller's buffer overwritten
};

// googletest finds this overload by argument type and uses it in failure messages. Without it the
// struct would be printed as raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os)
{
    *os << c.name;
}

// No case expects this number as a real count, so a variable that still holds it was not written.
// Starting at 0 could not tell that from a reported 0.
constexpr DWORD Untouched = 12345;

// DeviceFiles already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class BufferedControl : public DeviceFiles, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(BufferedControl, ReportsWhatTheDispatchReturnedAndCopiesWhatTheCompletionReported)
{
    const ControlCase& c = GetParam();
    HANDLE device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    filedrv::SetAnswer(c.answer);
    std::uint8_t input[6] = {9, 8, 7, 6, 5, 4};
    std::uint8_t output[16];
    // The driver's answer is expected to be 1, 2, 3 and so on, so 0xEE marks a byte nobody wrote.
    // The array is 16 bytes while the cases offer at most 8, which exposes a write past the
    // offered length.
    std::memset(output, 0xEE, sizeof output);
    DWORD returned = Untouched;
    // Some cases provoke a status mismatch on purpose. The capture collects those reports for
    // counting below, where the fixture's handler would fail the test.
    ntk::ViolationCapture capture;
    // Clears any error left by an earlier call, so that the code checked below can only come from
    // this one.
    SetLastError(ERROR_SUCCESS);
    // The call blocks until the request completes, so a lost completion would hang the test
    // without this limit.
    Watchdog watchdog(std::string("DeviceIoControl of case ") + c.name, std::chrono::seconds(10));
    BOOL result = DeviceIoControl(device, filedrv::IOCTL_TEST_ANSWER, input, sizeof input,
                                  c.outLength ? output : nullptr, c.outLength, &returned, nullptr);
    EXPECT_EQ(result, c.result);
    // The last error means something only after a failure, so a successful call is not held to any
    // value.
    if (!c.result) {
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(filedrv::LastInput(), std::vector<std::uint8_t>(input, input + sizeof input));
    // With copied at 4, bytes 0 to 3 must read 1 to 4 and bytes 4 to 15 must still be 0xEE.
    for (DWORD i = 0; i < sizeof output; ++i) EXPECT_EQ(output[i], i < c.copied ? i + 1 : 0xEE) << "byte " << i;
    // With no separate return value the dispatch routine returns the completion's status, so the
    // two agree by construction.
    const NTSTATUS returnedStatus = c.answer.returned.value_or(c.answer.status);
    // STATUS_PENDING is no claim about the outcome, so it never counts as a mismatch.
    // STATUS_SUCCESS returned over STATUS_BUFFER_OVERFLOW does, and one report is expected for it.
    const bool mismatch = returnedStatus != STATUS_PENDING && returnedStatus != c.answer.status;
    EXPECT_EQ(capture.Count(ntk::rule::DispatchStatusMismatch), mismatch ? 1u : 0u);
    // The total must equal the mismatches alone, so a report under any other rule fails the case.
    EXPECT_EQ(capture.Violations().size(), capture.Count(ntk::rule::DispatchStatusMismatch));
    CloseHandle(device);
}

// Leaving out the third argument makes the dispatch routine return the same status it completed
// the request with.
filedrv::Answer Completed(ULONG_PTR reported, NTSTATUS status, std::optional<NTSTATUS> returned = {})
{
    return filedrv::Answer{reported, status, returned};
}

// The byte count is limited by the buffer only where there is one: 12 reported into 8 bytes gives
// a count of 8 and 8 bytes copied, while 12 reported with no buffer gives a count of 12 and
// nothing copied. In the rows with a third status, that status decides the result and the
// completion still decides the copying.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedControl,
    ::testing::Values(ControlCase{"ReportedWithinTheBuffer", 8, Completed(4, STATUS_SUCCESS), TRUE, 0, 4, 4},
                      ControlCase{"ReportedBeyondTheBuffer", 8, Completed(12, STATUS_SUCCESS), TRUE, 0, 8, 8},
                      ControlCase{"NoOutputBuffer", 0, Completed(12, STATUS_SUCCESS), TRUE, 0, 12, 0},
                      ControlCase{"ErrorCopiesNothingAndLeavesTheCount", 8, Completed(8, STATUS_INVALID_PARAMETER),
                                  FALSE, ERROR_INVALID_PARAMETER, Untouched, 0},
                      ControlCase{"DeletePendingIsAccessDenied", 8, Completed(0, STATUS_DELETE_PENDING), FALSE,
                                  ERROR_ACCESS_DENIED, Untouched, 0},
                      ControlCase{"WarningFailsWithMoreDataButReportsTheBytes", 8, Completed(8, STATUS_BUFFER_OVERFLOW),
                                  FALSE, ERROR_MORE_DATA, 8, 8},
                      ControlCase{"SuccessReturnedOverACompletedWarning", 8,
                                  Completed(8, STATUS_BUFFER_OVERFLOW, STATUS_SUCCESS), TRUE, 0, 8, 8},
                      ControlCase{"ErrorReturnedOverACompletedSuccess", 8,
                                  Completed(4, STATUS_SUCCESS, STATUS_UNSUCCESSFUL), FALSE, ERROR_GEN_FAILURE,
                                  Untouched, 4},
                      ControlCase{"PendingLeavesItToACompletedSuccess", 8, Completed(4, STATUS_SUCCESS, STATUS_PENDING),
                                  TRUE, 0, 4, 4},
                      ControlCase{"PendingLeavesItToACompletedError", 8,
                                  Completed(4, STATUS_IO_TIMEOUT, STATUS_PENDING), FALSE, ERROR_SEM_TIMEOUT, Untouched,
                                  0}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

// ReadFile and CreateFile follow the same rule ("ReadFile", "CreateFileW"):
// ReadFile sets *lpNumberOfBytesRead to 0 before anything else, so an error
// reports 0 bytes and a warning the bytes the completion counted; a failed
// create leaves no handle and sends no close.
enum class Call { Read, Open };

struct CallCase {
    const char* name;
    Call call;
    filedrv::Answer answer;
    BOOL result;
    DWORD error;  // GetLastError after a failed call
    // Compared only for reads. An open has no byte count, so its rows hold 0.
    DWORD moved;  // bytes read
};

void PrintTo(const CallCase& c, std::ostream* os)
{
    *os << c.name;
}

class DispatchReturn : public DeviceFiles, public ::testing::WithParamInterface<CallCase> {};

TEST_P(DispatchReturn, DecidesReadsAndOpensToo)
{
    const CallCase& c = GetParam();
    // Set before either branch, because the open of \answer is itself the request being answered.
    // The plain open in the read branch has to succeed whatever answer is waiting.
    filedrv::SetAnswer(c.answer);
    ntk::ViolationCapture capture;
    SetLastError(ERROR_SUCCESS);
    Watchdog watchdog(std::string("the read or open of case ") + c.name, std::chrono::seconds(10));
    BOOL result;
    if (c.call == Call::Read) {
        HANDLE pipe = Open(u"\\0\\0");
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        std::uint8_t buffer[filedrv::ANSWERED_READ_LENGTH];
        // Starting from a value other than 0 makes an expected 0 meaningful: ReadFile must have
        // stored it.
        DWORD moved = Untouched;
        result = ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr);
        EXPECT_EQ(moved, c.moved);
        // CloseHandle may change the last error, so the read's error is saved across it and put
        // back for the check that both branches share.
        DWORD error = GetLastError();
        CloseHandle(pipe);
        SetLastError(error);
    } else {
        HANDLE answered = Open(u"\\answer");
        result = answered != INVALID_HANDLE_VALUE;
        DWORD error = GetLastError();
        if (result) CloseHandle(answered);
        SetLastError(error);
        std::vector<std::string> log = filedrv::TakeLog();
        // The handle is closed before the log is taken, so a successful open shows create, cleanup
        // and close, and a failed one shows its create alone.
        EXPECT_EQ(log.size(), result ? 3u : 1u) << "a close follows only a create that succeeded";
    }
    EXPECT_EQ(result, c.result);
    if (!c.result) {
        EXPECT_EQ(GetLastError(), c.error);
    }
    const NTSTATUS returnedStatus = c.answer.returned.value_or(c.answer.status);
    const bool mismatch = returnedStatus != STATUS_PENDING && returnedStatus != c.answer.status;
    EXPECT_EQ(capture.Count(ntk::rule::DispatchStatusMismatch), mismatch ? 1u : 0u);
    EXPECT_EQ(capture.Violations().size(), capture.Count(ntk::rule::DispatchStatusMismatch));
}

// A returned warning and a returned error both fail the read but differ in the count:
// STATUS_DEVICE_BUSY over a success still reports 20 bytes, while a completed error reports 0. For
// opens, a returned STATUS_SUCCESS yields a usable handle even though the create was completed
// with STATUS_ACCESS_DENIED.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchReturn,
    ::testing::Values(CallCase{"ReadCompletedWithAWarning", Call::Read, Completed(20, STATUS_BUFFER_OVERFLOW), FALSE,
                               ERROR_MORE_DATA, 20},
                      CallCase{"ReadCompletedWithAnError", Call::Read, Completed(20, STATUS_DEVICE_NOT_CONNECTED),
                               FALSE, ERROR_DEVICE_NOT_CONNECTED, 0},
                      CallCase{"ReadReturnedSuccessOverACompletedWarning", Call::Read,
                               Completed(20, STATUS_BUFFER_OVERFLOW, STATUS_SUCCESS), TRUE, 0, 20},
                      CallCase{"ReadReturnedAWarningOverACompletedSuccess", Call::Read,
                               Completed(20, STATUS_SUCCESS, STATUS_DEVICE_BUSY), FALSE, ERROR_BUSY, 20},
                      CallCase{"ReadPendingCompletedWithAnError", Call::Read,
                               Completed(20, STATUS_CANCELLED, STATUS_PENDING), FALSE, ERROR_OPERATION_ABORTED, 0},
                      CallCase{"OpenReturnedSuccessOverACompletedError", Call::Open,
                               Completed(0, STATUS_ACCESS_DENIED, STATUS_SUCCESS), TRUE, 0, 0},
                      CallCase{"OpenReturnedErrorOverACompletedSuccess", Call::Open,
                               Completed(0, STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND), FALSE, ERROR_FILE_NOT_FOUND,
                               0},
                      CallCase{"OpenPendingCompletedWithAnError", Call::Open,
                               Completed(0, STATUS_NO_SUCH_DEVICE, STATUS_PENDING), FALSE, ERROR_FILE_NOT_FOUND, 0}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// A request on a synchronous handle carries no UserEvent: the I/O manager
// waits on the file object, not on an event the driver could see
// ("IoBuildSynchronousFsdRequest", "IRP"). The call still waits for the
// completion, whether the driver completed it at once or later.
TEST_F(DeviceFiles, RequestsOnTheHandleCarryNoUserEvent)
{
    HANDLE pipe = Open(u"\\0\\0");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Watchdog watchdog("a read completed on another thread, then a control request", std::chrono::seconds(10));
    std::uint8_t buffer[16];
    DWORD moved = 0;
    EXPECT_TRUE(ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr)) << "completed later, on another thread";
    // The driver reports one byte less than it was asked for, here 15 of 16, so the count must
    // have come from the completion and not from the requested length.
    EXPECT_EQ(moved, sizeof buffer - 1);
    filedrv::SetAnswer(Completed(4, STATUS_SUCCESS));
    EXPECT_TRUE(DeviceIoControl(pipe, filedrv::IOCTL_TEST_ANSWER, nullptr, 0, buffer, 4, &moved, nullptr))
        << "completed at once";
    EXPECT_EQ(moved, 4u);
    CloseHandle(pipe);
    // Taken once, after both calls, so it covers the read completed later as well as the control
    // request completed at once.
    EXPECT_EQ(filedrv::TakeRequestsWithUserEvent(), 0);
}

TEST_F(DeviceFiles, ReadsAndWritesAreSynchronousOverTheCallersOwnBuffer)
{
    HANDLE pipe = Open(u"\\0\\0");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::uint8_t buffer[32] = {};
    DWORD moved = 0;
    // Tells the driver which address to compare with the memory it is handed. A match is logged as
    // same-buffer=yes, which shows that the data was not passed through a copy.
    filedrv::ExpectBuffer(buffer);
    EXPECT_TRUE(ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr));
    EXPECT_EQ(moved, sizeof buffer - 1);
    EXPECT_EQ(buffer[0], 0xA0);
    // The last byte is filled, 0xA0 + 31 being 0xBF, although the call reports only 31 bytes. The
    // driver wrote straight into this array, so the count does not limit what arrives.
    EXPECT_EQ(buffer[31], 0xA0 + 31);
    EXPECT_TRUE(WriteFile(pipe, buffer, 16, &moved, nullptr));
    EXPECT_EQ(moved, 15u);
    // A transfer of no bytes has no memory to describe, so the driver gets no MDL and has no
    // address to compare. The log line below says no to both.
    EXPECT_TRUE(ReadFile(pipe, buffer, 0, &moved, nullptr));
    EXPECT_EQ(moved, 0u);
    CloseHandle(pipe);
    EXPECT_EQ(filedrv::TakeLog(),
              (Log{"create \\0\\0", "read 32 mdl=yes same-buffer=yes", "write 16 mdl=yes same-buffer=yes",
                   "read 0 mdl=no same-buffer=no", "cleanup \\0\\0", "close \\0\\0"}));
}

TEST_F(DeviceFiles, CloseCleansUpAtOnceAndClosesWhenTheLastCallHasReturned)
{
    HANDLE pipe = Open(u"\\0\\1");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::atomic<bool> readReturned{false};
    // Starts as TRUE so that the later check for failure can pass only if the read stored its own
    // result.
    BOOL readResult = TRUE;
    // A test that leaves early ends the held read through cleanup.
    waits::HelperThreads helpers([&] { CloseHandle(pipe); });
    helpers.Start("the held read", [&] {
        std::uint8_t buffer[filedrv::HELD_READ_LENGTH];
        DWORD moved = 0;
        readResult = ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr);
        readReturned = true;
    });
    Log seen;
    ASSERT_TRUE(waits::SpinUntil("the create and the held read in the driver's log", [&] {
        // TakeLog empties the log, and the create and the read may turn up in different polls, so
        // entries are gathered across polls.
        for (std::string& entry : filedrv::TakeLog()) seen.push_back(std::move(entry));
        return seen.size() >= 2;
    }));
    // No buffer was announced in this test, so same-buffer=no is the expected answer here and says
    // nothing about copying.
    EXPECT_EQ(seen, (Log{"create \\0\\1", "read 99 mdl=yes same-buffer=no"}));
    // The read is still inside the driver at this point. The close returns without waiting for it,
    // and the cleanup it sends is what ends the read.
    EXPECT_TRUE(CloseHandle(pipe));
    // The join comes before readResult is used, which is a plain variable written by the other
    // thread. It also comes before the log check, since the close is sent only once the read has
    // returned.
    helpers.Join();
    EXPECT_FALSE(readResult);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the error belongs to the reader's thread";
    EXPECT_EQ(filedrv::TakeLog(), (Log{"cleanup \\0\\1", "close \\0\\1"}));
    DWORD moved = 0;
    std::uint8_t byte;
    EXPECT_FALSE(ReadFile(pipe, &byte, 1, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceFiles, CancelIoExFromAnotherThreadEndsTheReadAsTheDriverEndsACancelledRequest)
{
    HANDLE pipe = Open(u"\\0\\2");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CancelIoEx(pipe, nullptr)) << "nothing runs yet";
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    std::atomic<bool> readReturned{false};
    BOOL readResult = TRUE;
    DWORD readError = 0;
    DWORD moved = 0;
    // A test that leaves early ends the read through cleanup.
    waits::HelperThreads helpers([&] { CloseHandle(pipe); });
    helpers.Start("the cancellable read", [&] {
        std::uint8_t buffer[filedrv::CANCELLABLE_READ_LENGTH];
        readResult = ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr);
        // The last error belongs to the thread that made the call, so it has to be picked up here
        // and handed over.
        readError = GetLastError();
        // Set last, so that whoever sees it true also sees the result, error and count stored
        // before it.
        readReturned = true;
    });
    Log seen;
    // Cancelling earlier could find no request and fail with ERROR_NOT_FOUND, so the test waits
    // until the driver has logged the read.
    ASSERT_TRUE(waits::SpinUntil("the create and the cancellable read in the driver's log", [&] {
        for (std::string& entry : filedrv::TakeLog()) seen.push_back(std::move(entry));
        return seen.size() >= 2;
    }));
    EXPECT_TRUE(CancelIoEx(pipe, nullptr));
    // Waiting with a limit before the join means a read that ignores its cancel fails the test
    // here, and leaving the test then closes the pipe.
    ASSERT_TRUE(waits::SpinUntil("the cancelled read's return", [&] { return readReturned.load(); }));
    helpers.Join();
    EXPECT_FALSE(readResult);
    EXPECT_EQ(readError, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(moved, 0u) << "a failed call reports no bytes, whatever the driver counted";
    EXPECT_FALSE(CancelIoEx(pipe, nullptr));
    // An unknown handle value must be told apart from a good handle with nothing running: the
    // error is ERROR_INVALID_HANDLE, not ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(0x4321), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(pipe);
}

// A duplicate is a second handle on the same file object: CancelIoEx on it
// cancels a read running on the original, and the driver sees the file
// cleaned up and closed only when the last of the two handles is closed.
TEST_F(DeviceFiles, ADuplicateSharesTheFileObjectForCancelAndClose)
{
    HANDLE pipe = Open(u"\\0\\2");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), pipe, GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_NE(duplicate, pipe);
    // The node counts file objects, not handles, so duplicating leaves it at one.
    EXPECT_EQ(node_->OpenHandles(), 1) << "one file object";

    std::atomic<bool> readReturned{false};
    BOOL readResult = TRUE;
    DWORD readError = 0;
    // Both handles have to go on an early exit. Closing just one would leave the file object open,
    // no cleanup would be sent and the read would stay held.
    waits::HelperThreads helpers([&] {
        CloseHandle(pipe);
        CloseHandle(duplicate);
    });
    helpers.Start("the cancellable read on the original", [&] {
        std::uint8_t buffer[filedrv::CANCELLABLE_READ_LENGTH];
        DWORD moved = 0;
        readResult = ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr);
        readError = GetLastError();
        readReturned = true;
    });
    ASSERT_TRUE(
        waits::SpinUntil("the cancellable read in the driver", [&] { return filedrv::HeldCancellableReads() == 1; }));
    EXPECT_TRUE(CancelIoEx(duplicate, nullptr));
    ASSERT_TRUE(waits::SpinUntil("the cancelled read's return", [&] { return readReturned.load(); }));
    helpers.Join();
    EXPECT_FALSE(readResult);
    EXPECT_EQ(readError, ERROR_OPERATION_ABORTED);

    // Drops the create and the read, so the checks that follow see only what the two closes cause.
    filedrv::TakeLog();
    EXPECT_TRUE(CloseHandle(pipe));
    EXPECT_EQ(filedrv::TakeLog(), Log{}) << "the duplicate still holds the file open";
    DWORD moved = 0;
    std::uint8_t byte;
    // The original handle value is dead once closed, even though the file object lives on through
    // the duplicate.
    EXPECT_FALSE(ReadFile(pipe, &byte, 1, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(duplicate));
    EXPECT_EQ(filedrv::TakeLog(), (Log{"cleanup \\0\\2", "close \\0\\2"}));
}

TEST_F(DeviceFiles, DuplicateHandleClosesTheSourceOnRequestAndRefusesOtherProcesses)
{
    HANDLE device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Starts as null so that the check after the three refused calls can show that none of them
    // stored a handle.
    HANDLE duplicate = nullptr;
    const HANDLE otherProcess = reinterpret_cast<HANDLE>(0x4321);
    EXPECT_FALSE(
        DuplicateHandle(otherProcess, device, GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(
        DuplicateHandle(GetCurrentProcess(), device, otherProcess, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(0x4321), GetCurrentProcess(), &duplicate,
                                 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(duplicate, nullptr);

    // Removes the entry of the create, so the empty log expected below means that closing the
    // source sent neither cleanup nor close.
    filedrv::TakeLog();
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), device, GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(device)) << "the source was closed";
    EXPECT_EQ(filedrv::TakeLog(), Log{}) << "the file stays open through its duplicate";
    EXPECT_TRUE(CloseHandle(duplicate));
    EXPECT_EQ(filedrv::TakeLog(), (Log{"cleanup ", "close "}));
}

// A read racing its cancel ends once, as whichever came first decides:
// completed whole, or cancelled with no bytes reported.
class RacingRead {
public:
    // The read starts as soon as the object exists, and its thread writes through this, so the
    // object must stay in place until the read has been joined.
    RacingRead(HANDLE pipe, int round) : pipe_(pipe), helpers_([pipe] { CloseHandle(pipe); })
    {
        helpers_.Start("racing read " + std::to_string(round), [this] {
            std::uint8_t buffer[filedrv::RACING_READ_LENGTH];
            result_ = ReadFile(pipe_, buffer, sizeof buffer, &moved_, nullptr);
            error_ = GetLastError();
        });
    }

    // Waits for the read to end and says how: true when it completed.
    bool Completed()
    {
        // After the join the reader's thread is done, so the plain members it wrote can be read
        // without a lock or atomics.
        helpers_.Join();
        if (result_) {
            EXPECT_EQ(moved_, filedrv::RACING_READ_LENGTH);
            return true;
        }
        EXPECT_EQ(error_, ERROR_OPERATION_ABORTED);
        // An aborted read must report nothing, so a half-finished mixture of completion and cancel
        // fails one of these checks.
        EXPECT_EQ(moved_, 0u);
        return false;
    }

private:
    HANDLE pipe_;
    BOOL result_ = FALSE;
    DWORD error_ = 0;
    DWORD moved_ = 0;
    // Declared last so that it is destroyed first: the thread is finished with before the members
    // it writes to go away.
    waits::HelperThreads helpers_;
};

::testing::AssertionResult RacingReadHeld()
{
    // Waits for exactly one held read, which works because the tests run one at a time on the
    // pipe. Past this point both a cancel and a completion have something to act on.
    return waits::SpinUntil("the racing read held by the driver", [] { return filedrv::HeldCancellableReads() == 1; });
}

// Each way the race goes, pinned: the driver completes the read before the
// cancel comes, or the cancel takes it before the driver completes it.
TEST_F(DeviceFiles, CancelIoExBeforeOrAfterTheDriversCompletion)
{
    HANDLE pipe = Open(u"\\0\\3");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    for (bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "cancel first" : "completion first");
        RacingRead read(pipe, 0);
        ASSERT_TRUE(RacingReadHeld());
        if (cancelFirst) {
            EXPECT_TRUE(CancelIoEx(pipe, nullptr));
            // The cancel has already taken the request, so the driver finds none to complete and
            // says so.
            EXPECT_FALSE(filedrv::CompleteRacingRead());
        } else {
            EXPECT_TRUE(filedrv::CompleteRacingRead());
        }
        // Completed joins the reader first, so the cancel that follows comes after the read has
        // ended, and ERROR_NOT_FOUND is certain.
        EXPECT_EQ(read.Completed(), !cancelFirst);
        // A cancel after the end finds nothing.
        EXPECT_FALSE(CancelIoEx(pipe, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
    CloseHandle(pipe);
}

// The two at once, from two threads let go together, round after round
// until each way has been seen at least once.
TEST_F(DeviceFiles, CancelIoExRacingTheDriversOwnCompletionEndsEachReadOnce)
{
    HANDLE pipe = Open(u"\\0\\3");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    constexpr int MinRounds = 200;
    constexpr int MaxRounds = 10000;
    int completed = 0;
    int cancelled = 0;
    int round = 0;
    // At least 200 rounds run even if both outcomes come early. After that the loop goes on only
    // while one is still missing: with 200 completions and no cancel it continues until the first
    // cancel or 10000 rounds.
    for (; round < MaxRounds && (round < MinRounds || completed == 0 || cancelled == 0); ++round) {
        RacingRead read(pipe, round);
        ASSERT_TRUE(RacingReadHeld());
        std::atomic<bool> go{false};
        {
            // The inner scope sees both racers finished before the outcome is read and before go,
            // which they hold by reference, is gone.
            waits::HelperThreads racers([&] { go = true; });
            auto cancel = [&] {
                waits::SpinUntilOrExit("the start of the race", [&] { return go.load(); });
                // The result is ignored here and in the completer, because either side may lose.
                // The read's own outcome tells who won.
                CancelIoEx(pipe, nullptr);
            };
            auto complete = [&] {
                waits::SpinUntilOrExit("the start of the race", [&] { return go.load(); });
                filedrv::CompleteRacingRead();
            };
            // Neither always gets the head start.
            racers.Start("the canceller or completer", round % 2 ? std::function<void()>(cancel) : complete);
            // Odd rounds start the canceller first and even rounds the completer. The cast to
            // std::function gives the conditional one type, since the two lambdas have different
            // ones.
            racers.Start("the completer or canceller", round % 2 ? std::function<void()>(complete) : cancel);
            // Released only after both threads have been started, so that thread start-up time
            // does not decide the race.
            go = true;
        }
        (read.Completed() ? completed : cancelled) += 1;
        // A failed round ends the loop, or one fault could be reported thousands of times.
        if (HasFailure()) break;
    }
    EXPECT_GT(completed, 0) << "the driver's completion never won in " << round << " rounds";
    EXPECT_GT(cancelled, 0) << "the cancel never won in " << round << " rounds";
    RecordProperty("completed", completed);
    RecordProperty("cancelled", cancelled);
    CloseHandle(pipe);
}

TEST_F(DeviceFiles, SeveralThreadsOpenAndCloseAtOnce)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread opens under its own remainder, \0 to \3, with the backslash that Open
            // expects from its caller.
            std::u16string remainder = u"\\" + win32nt::Widen(std::to_string(t));
            for (int i = 0; i < 100; ++i) {
                HANDLE h = Open(remainder);
                // The handle is closed only if the open succeeded, and either failure adds one.
                // The workers count in an atomic and the main thread does the asserting.
                if (h == INVALID_HANDLE_VALUE || !CloseHandle(h)) ++failures;
            }
        });
    for (auto& thread : threads) waits::JoinWithin(thread, "a thread of opens and closes");
    EXPECT_EQ(failures.load(), 0);
    // Each of the 4 times 100 opens leaves a create, a cleanup and a close, 1200 entries in all.
    // Their order depends on the threads, so only the number is checked.
    EXPECT_EQ(filedrv::TakeLog().size(), 4u * 100 * 3);
}

TEST_F(DeviceFiles, OpensRacingSurpriseRemovalsNeverMeetADeletedDevice)
{
    // Two threads keep opening and closing while the device is pulled and
    // plugged again, round after round. An open either gets its handle (and
    // the removal waits for its close) or fails; the verifier reports any
    // device deleted while an open still referenced it.
    Watchdog watchdog("opens racing 300 surprise removals", 4 * waits::GenerousLimit);
    std::atomic<bool> stop{false};
    // Guards path_, which the main thread replaces while the openers copy it. It is not held
    // during the open itself, since that would keep opens and removals from meeting.
    std::mutex pathLock;
    // The openers end however the rounds end (a failed assertion returns).
    waits::HelperThreads openers([&] { stop = true; });
    for (int t = 0; t < 2; ++t)
        openers.Start("an opener racing the removals", [&] {
            while (!stop) {
                std::u16string path;
                {
                    std::lock_guard<std::mutex> guard(pathLock);
                    path = path_;
                }
                // Calls CreateFileW directly because Open reads path_ without taking the lock.
                HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            }
        });
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        // The pause cycles through 0 to 300 microseconds, so the removal hits the openers at
        // different points. Round 9, for example, waits 2 times 50, or 100.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 50));
        ASSERT_EQ(node_->SurpriseRemove(), STATUS_SUCCESS);
        // SurpriseRemove may return while an opener still has a handle, so the PDO must not be
        // deleted until the node reports that it is removed.
        ASSERT_TRUE(waits::SpinUntil("round " + std::to_string(round) + ": the removal after the last close",
                                     [&] { return node_->State() == ntpnp::NodeState::Removed; }));
        testdrv::DeletePdo(pdo_);
        // The new PDO and node replace the members, so TearDown later removes the last device
        // plugged and not one already gone.
        pdo_ = testdrv::CreatePdo(bus_);
        ASSERT_EQ(ntpnp::PlugDevice(pdo_, driver_, &node_), STATUS_SUCCESS);
        std::u16string path = InterfacePath();
        ASSERT_FALSE(path.empty());
        // The new path is looked up before the lock is taken, which keeps the locked part to the
        // assignment. Until then the openers use the old path, and their opens may fail.
        std::lock_guard<std::mutex> guard(pathLock);
        path_ = path;
    }
    // Has to come before the join, because the openers loop until they see it.
    stop = true;
    openers.Join();
    // How many opens got through depends on timing, so the entries are discarded instead of
    // compared.
    filedrv::TakeLog();
}

}  // namespace
