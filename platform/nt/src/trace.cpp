// The request trace: what NTK_TRACE asks for, read once at start-up, and
// the lines it prints, in the manner of a relay trace of driver calls:
//
//   ntk:1a2b:Call \Driver\orvex IRP_MJ_WRITE minor=0x00 irp=0x... device=0x...
//   ntk:1a2b:Ret  \Driver\orvex IRP_MJ_WRITE minor=0x00 irp=0x... status=0x00000103 STATUS_PENDING
//   ntk:1a2c:Done \Driver\usbbus IRP_MJ_INTERNAL_DEVICE_CONTROL ioctl=0x00220003 irp=0x... status=0x00000000 STATUS_SUCCESS information=256
//
// The number after "ntk:" is the thread, so that a request's way across
// threads can be followed.
#include "trace.h"

#include "internal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ntk::detail {
namespace {

enum TraceKind : unsigned {
    TraceIrp = 1u << 0,  // everything but Plug and Play and power requests
    TracePnp = 1u << 1,
    TracePower = 1u << 2,
};

// The words of NTK_TRACE that are not kinds of request: driver names and
// kinds that platform code traces itself. Set once at start-up.
std::vector<std::string>& OtherWords()
{
    static std::vector<std::string> words;
    return words;
}

unsigned ParseTraceSetting(const char* setting)
{
    if (!setting) return 0;
    unsigned kinds = 0;
    std::string_view rest(setting);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view word = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (word == "irp")
            kinds |= TraceIrp;
        else if (word == "pnp")
            kinds |= TracePnp;
        else if (word == "power")
            kinds |= TracePower;
        else if (word == "all")
            kinds |= TraceIrp | TracePnp | TracePower;
        else if (!word.empty())
            OtherWords().emplace_back(word);
    }
    return kinds;
}

unsigned KindOf(UCHAR major)
{
    switch (major) {
    case IRP_MJ_PNP:
        return TracePnp;
    case IRP_MJ_POWER:
        return TracePower;
    default:
        return TraceIrp;
    }
}

const char* MajorName(UCHAR major)
{
    static const char* const names[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
        "IRP_MJ_CREATE",
        "IRP_MJ_CREATE_NAMED_PIPE",
        "IRP_MJ_CLOSE",
        "IRP_MJ_READ",
        "IRP_MJ_WRITE",
        "IRP_MJ_QUERY_INFORMATION",
        "IRP_MJ_SET_INFORMATION",
        "IRP_MJ_QUERY_EA",
        "IRP_MJ_SET_EA",
        "IRP_MJ_FLUSH_BUFFERS",
        "IRP_MJ_QUERY_VOLUME_INFORMATION",
        "IRP_MJ_SET_VOLUME_INFORMATION",
        "IRP_MJ_DIRECTORY_CONTROL",
        "IRP_MJ_FILE_SYSTEM_CONTROL",
        "IRP_MJ_DEVICE_CONTROL",
        "IRP_MJ_INTERNAL_DEVICE_CONTROL",
        "IRP_MJ_SHUTDOWN",
        "IRP_MJ_LOCK_CONTROL",
        "IRP_MJ_CLEANUP",
        "IRP_MJ_CREATE_MAILSLOT",
        "IRP_MJ_QUERY_SECURITY",
        "IRP_MJ_SET_SECURITY",
        "IRP_MJ_POWER",
        "IRP_MJ_SYSTEM_CONTROL",
        "IRP_MJ_DEVICE_CHANGE",
        "IRP_MJ_QUERY_QUOTA",
        "IRP_MJ_SET_QUOTA",
        "IRP_MJ_PNP",
    };
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? names[major] : nullptr;
}

const char* MinorName(UCHAR major, UCHAR minor)
{
    if (major == IRP_MJ_PNP) {
        static const char* const names[] = {
            "IRP_MN_START_DEVICE",
            "IRP_MN_QUERY_REMOVE_DEVICE",
            "IRP_MN_REMOVE_DEVICE",
            "IRP_MN_CANCEL_REMOVE_DEVICE",
            "IRP_MN_STOP_DEVICE",
            "IRP_MN_QUERY_STOP_DEVICE",
            "IRP_MN_CANCEL_STOP_DEVICE",
            "IRP_MN_QUERY_DEVICE_RELATIONS",
            "IRP_MN_QUERY_INTERFACE",
            "IRP_MN_QUERY_CAPABILITIES",
            "IRP_MN_QUERY_RESOURCES",
            "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
            "IRP_MN_QUERY_DEVICE_TEXT",
            "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
            nullptr,
            "IRP_MN_READ_CONFIG",
            "IRP_MN_WRITE_CONFIG",
            "IRP_MN_EJECT",
            "IRP_MN_SET_LOCK",
            "IRP_MN_QUERY_ID",
            "IRP_MN_QUERY_PNP_DEVICE_STATE",
            "IRP_MN_QUERY_BUS_INFORMATION",
            "IRP_MN_DEVICE_USAGE_NOTIFICATION",
            "IRP_MN_SURPRISE_REMOVAL",
        };
        return minor < sizeof names / sizeof names[0] ? names[minor] : nullptr;
    }
    if (major == IRP_MJ_POWER) {
        static const char* const names[] = {
            "IRP_MN_WAIT_WAKE",
            "IRP_MN_POWER_SEQUENCE",
            "IRP_MN_SET_POWER",
            "IRP_MN_QUERY_POWER",
        };
        return minor < sizeof names / sizeof names[0] ? names[minor] : nullptr;
    }
    return nullptr;
}

const char* StatusName(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS:
        return "STATUS_SUCCESS";
    case STATUS_TIMEOUT:
        return "STATUS_TIMEOUT";
    case STATUS_PENDING:
        return "STATUS_PENDING";
    case STATUS_BUFFER_OVERFLOW:
        return "STATUS_BUFFER_OVERFLOW";
    case STATUS_DEVICE_BUSY:
        return "STATUS_DEVICE_BUSY";
    case STATUS_UNSUCCESSFUL:
        return "STATUS_UNSUCCESSFUL";
    case STATUS_NOT_IMPLEMENTED:
        return "STATUS_NOT_IMPLEMENTED";
    case STATUS_INVALID_HANDLE:
        return "STATUS_INVALID_HANDLE";
    case STATUS_INVALID_PARAMETER:
        return "STATUS_INVALID_PARAMETER";
    case STATUS_NO_SUCH_DEVICE:
        return "STATUS_NO_SUCH_DEVICE";
    case STATUS_INVALID_DEVICE_REQUEST:
        return "STATUS_INVALID_DEVICE_REQUEST";
    case STATUS_MORE_PROCESSING_REQUIRED:
        return "STATUS_MORE_PROCESSING_REQUIRED";
    case STATUS_NO_MEMORY:
        return "STATUS_NO_MEMORY";
    case STATUS_ACCESS_DENIED:
        return "STATUS_ACCESS_DENIED";
    case STATUS_BUFFER_TOO_SMALL:
        return "STATUS_BUFFER_TOO_SMALL";
    case STATUS_DELETE_PENDING:
        return "STATUS_DELETE_PENDING";
    case STATUS_INSUFFICIENT_RESOURCES:
        return "STATUS_INSUFFICIENT_RESOURCES";
    case STATUS_DEVICE_DATA_ERROR:
        return "STATUS_DEVICE_DATA_ERROR";
    case STATUS_DEVICE_NOT_CONNECTED:
        return "STATUS_DEVICE_NOT_CONNECTED";
    case STATUS_DEVICE_NOT_READY:
        return "STATUS_DEVICE_NOT_READY";
    case STATUS_IO_TIMEOUT:
        return "STATUS_IO_TIMEOUT";
    case STATUS_NOT_SUPPORTED:
        return "STATUS_NOT_SUPPORTED";
    case STATUS_CANCELLED:
        return "STATUS_CANCELLED";
    case STATUS_INVALID_DEVICE_STATE:
        return "STATUS_INVALID_DEVICE_STATE";
    case STATUS_DEVICE_REMOVED:
        return "STATUS_DEVICE_REMOVED";
    case STATUS_POWER_STATE_INVALID:
        return "STATUS_POWER_STATE_INVALID";
    default:
        return nullptr;
    }
}

TracedFunction FunctionOf(const IO_STACK_LOCATION& location)
{
    TracedFunction function;
    function.major = location.MajorFunction;
    function.minor = location.MinorFunction;
    if (function.major == IRP_MJ_DEVICE_CONTROL || function.major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        function.ioControlCode = location.Parameters.DeviceIoControl.IoControlCode;
    return function;
}

// "IRP_MJ_PNP IRP_MN_START_DEVICE", "IRP_MJ_DEVICE_CONTROL ioctl=0x...",
// "IRP_MJ_WRITE minor=0x00".
std::string FunctionText(const TracedFunction& function)
{
    char text[96];
    const char* majorName = MajorName(function.major);
    char majorNumber[24];
    if (!majorName) {
        std::snprintf(majorNumber, sizeof majorNumber, "major=0x%02X", function.major);
        majorName = majorNumber;
    }
    if (const char* minorName = MinorName(function.major, function.minor))
        std::snprintf(text, sizeof text, "%s %s", majorName, minorName);
    else if (function.major == IRP_MJ_DEVICE_CONTROL || function.major == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        std::snprintf(text, sizeof text, "%s ioctl=0x%08X", majorName, static_cast<unsigned>(function.ioControlCode));
    else
        std::snprintf(text, sizeof text, "%s minor=0x%02X", majorName, function.minor);
    return text;
}

std::string StatusText(NTSTATUS status)
{
    char text[64];
    const char* name = StatusName(status);
    std::snprintf(text, sizeof text, "status=0x%08X%s%s", static_cast<unsigned>(status), name ? " " : "",
                  name ? name : "");
    return text;
}

std::string DriverNameOf(PDRIVER_OBJECT driver)
{
    if (!driver) return "(kernel)";
    return Narrow(std::u16string_view(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)));
}

// One whole line in one write, so that lines of different threads do not mix.
void WriteLine(const char* text, int length)
{
    std::fwrite(text, 1, static_cast<std::size_t>(length), stderr);
}

void PrintLine(const char* verb, const std::string& driver, const std::string& function, const void* irp,
               const std::string& rest)
{
    char line[512];
    int length = std::snprintf(line, sizeof line, "ntk:%04x:%s %s %s irp=%p %s\n", static_cast<unsigned>(gettid()),
                               verb, driver.c_str(), function.c_str(), irp, rest.c_str());
    if (length < 0) return;
    if (static_cast<std::size_t>(length) >= sizeof line) {  // cut short, but still a line
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    WriteLine(line, length);
}

}  // namespace

unsigned g_traceKinds = ParseTraceSetting(std::getenv("NTK_TRACE"));

bool DriverMessagesTraced(PDRIVER_OBJECT driver)
{
    const std::vector<std::string>& words = OtherWords();
    if (__builtin_expect(words.empty(), 1) || !driver) return false;
    const std::string name = DriverNameOf(driver);
    const std::string_view shortName = std::string_view(name).substr(name.rfind('\\') + 1);
    return std::find(words.begin(), words.end(), shortName) != words.end();
}

TracedFunction TraceCall(PDEVICE_OBJECT device, PIRP irp)
{
    const TracedFunction function = FunctionOf(*IoGetCurrentIrpStackLocation(irp));
    if (g_traceKinds & KindOf(function.major)) {
        char deviceText[40];
        std::snprintf(deviceText, sizeof deviceText, "device=%p", static_cast<const void*>(device));
        PrintLine("Call", DriverNameOf(device->DriverObject), FunctionText(function), irp, deviceText);
    }
    return function;
}

void TraceReturn(PDRIVER_OBJECT driver, PIRP irp, const TracedFunction& function, NTSTATUS status)
{
    if (g_traceKinds & KindOf(function.major))
        PrintLine("Ret ", DriverNameOf(driver), FunctionText(function), irp, StatusText(status));
}

void TraceCompletion(PIRP irp)
{
    // Completion starts at the location of the driver that completes; a
    // request completed before anyone was called has none yet.
    const bool sent = irp->CurrentLocation <= irp->StackCount;
    const IO_STACK_LOCATION* location = sent ? IoGetCurrentIrpStackLocation(irp) : IoGetNextIrpStackLocation(irp);
    const TracedFunction function = FunctionOf(*location);
    if (!(g_traceKinds & KindOf(function.major))) return;
    PDRIVER_OBJECT driver = sent && location->DeviceObject ? location->DeviceObject->DriverObject : ContextDriver();
    char information[48];
    std::snprintf(information, sizeof information, " information=%llu",
                  static_cast<unsigned long long>(irp->IoStatus.Information));
    PrintLine("Done", DriverNameOf(driver), FunctionText(function), irp,
              StatusText(irp->IoStatus.Status) + information);
}

}  // namespace ntk::detail

namespace ntk {

bool TraceRequested(std::string_view word)
{
    const std::vector<std::string>& words = detail::OtherWords();
    return std::find(words.begin(), words.end(), word) != words.end();
}

void TraceLine(std::string_view source, std::string_view text)
{
    char line[512];
    int length =
        std::snprintf(line, sizeof line, "ntk:%04x:%.*s %.*s\n", static_cast<unsigned>(gettid()),
                      static_cast<int>(source.size()), source.data(), static_cast<int>(text.size()), text.data());
    if (length < 0) return;
    if (static_cast<std::size_t>(length) >= sizeof line) {
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    detail::WriteLine(line, length);
}

}  // namespace ntk

extern "C" ULONG DbgPrintEx(ULONG, ULONG, const char* Format, ...)
{
    PDRIVER_OBJECT driver = ntk::detail::ContextDriver();
    if (!ntk::detail::DriverMessagesTraced(driver)) return 0;
    char message[400];
    va_list arguments;
    va_start(arguments, Format);
    int length = std::vsnprintf(message, sizeof message, Format, arguments);
    va_end(arguments);
    if (length < 0) return 0;
    std::string_view text(message, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof message - 1));
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    ntk::TraceLine("Dbg  " + ntk::detail::DriverNameOf(driver), text);
    return 0;
}
