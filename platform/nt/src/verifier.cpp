// The verifier's reporting: violations go to the innermost capture, else to
// the installed handler, else to stderr followed by an abort.
#include "internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ntk {
namespace {

struct CaptureState {
    std::vector<Violation> taken;
};

// The verifier's state is built on first use: a test-support library may
// install its handler from a static initialiser in another unit, before
// this unit's own initialisers would have run.
struct VerifierState {
    // Guards the captures, their states and the handler. The count of reports is kept outside it,
    // as an atomic.
    std::mutex mutex;
    std::vector<CaptureState*> captures;  // innermost last
    ViolationHandler handler;
    // One capture state per ViolationCapture, kept apart from the public
    // class so that the header stays free of the kernel's containers.
    std::vector<std::pair<const ViolationCapture*, std::unique_ptr<CaptureState>>> captureStates;
};

VerifierState& State()
{
    static VerifierState state;
    return state;
}

// Counts every report, including those a capture takes.
std::atomic<std::size_t> g_reported{0};

// The caller must hold the state's mutex, since this walks a list that other threads may change.
// Null means the capture is not registered.
CaptureState* StateOf(const ViolationCapture* capture)
{
    for (auto& entry : State().captureStates)
        if (entry.first == capture) return entry.second.get();
    return nullptr;
}

}  // namespace

// May return to its caller: only the last resort, with neither capture nor handler, aborts. Code
// that reports a broken rule must therefore be able to carry on afterwards.
void ReportViolation(std::string_view rule, std::string message)
{
    g_reported.fetch_add(1);
    Violation violation{std::string(rule), std::move(message)};
    // The handler is copied under the lock and called after its release, so it may itself install
    // a handler, open a capture or report again without deadlocking on the mutex.
    ViolationHandler handler;
    {
        VerifierState& state = State();
        std::lock_guard lock(state.mutex);
        if (!state.captures.empty()) {
            state.captures.back()->taken.push_back(std::move(violation));
            return;
        }
        handler = state.handler;
    }
    if (handler) {
        handler(violation);
        return;
    }
    std::fprintf(stderr, "ntkernel verifier: rule %s broken: %s\n", violation.rule.c_str(), violation.message.c_str());
    std::fflush(stderr);
    std::abort();
}

void SetViolationHandler(ViolationHandler handler)
{
    std::lock_guard lock(State().mutex);
    State().handler = std::move(handler);
}

ViolationCapture::ViolationCapture()
{
    std::lock_guard lock(State().mutex);
    auto state = std::make_unique<CaptureState>();
    // The raw pointer stays good when the vectors grow or shift, because the state lives on the
    // heap and only its owning pointer moves.
    State().captures.push_back(state.get());
    State().captureStates.emplace_back(this, std::move(state));
}

ViolationCapture::~ViolationCapture()
{
    std::lock_guard lock(State().mutex);
    CaptureState* state = StateOf(this);
    // Erasing by value instead of popping the last entry lets captures end in any order. It comes
    // before the next line, which frees the state this pointer refers to.
    std::erase(State().captures, state);
    std::erase_if(State().captureStates, [this](const auto& entry) { return entry.first == this; });
}

// Returns a copy, so the caller can read it without the lock while other threads go on reporting.
std::vector<Violation> ViolationCapture::Violations() const
{
    std::lock_guard lock(State().mutex);
    return StateOf(this)->taken;
}

std::size_t ViolationCapture::Count(std::string_view rule) const
{
    std::lock_guard lock(State().mutex);
    std::size_t count = 0;
    for (const Violation& violation : StateOf(this)->taken)
        if (violation.rule == rule) ++count;
    return count;
}

std::size_t ViolationsReported()
{
    return g_reported.load();
}

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte comes first, which is the order of the tag's bytes in memory on a
        // little-endian machine: 0x64636261 reads "abcd". Unprintable bytes become dots, so the
        // text always has four characters.
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    // Works unit by unit, so a character outside the 16-bit range, stored as two units, becomes
    // two question marks.
    for (char16_t unit : text) narrow += (unit < 0x80) ? static_cast<char>(unit) : '?';
    return narrow;
}

namespace detail {

std::string Hex(const void* address)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", address);
    return buffer;
}

std::string Hex(std::uint64_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}

std::string DescribeStatus(NTSTATUS status)
{
    // Going through ULONG first prevents sign extension: 0xC0000001 prints as such and not as
    // 0xFFFFFFFFC0000001.
    return Hex(static_cast<std::uint64_t>(static_cast<ULONG>(status)));
}

std::string DescribeAddress(const void* address)
{
    std::string description;
    // Pool is asked first and devices only if it does not know the address; the bare address is
    // the fallback.
    if (DescribePoolAddress(address, &description) || DescribeDeviceAddress(address, &description)) return description;
    return Hex(address);
}

namespace {

// Gives text to append to a message: empty with no lock held, otherwise " while holding spin lock
// A, B".
std::string HeldLocksText()
{
    std::string text;
    for (PKSPIN_LOCK lock : HeldSpinLocks()) {
        text += text.empty() ? " while holding spin lock " : ", ";
        text += DescribeAddress(lock);
    }
    return text;
}

}  // namespace

void VerifyPassive(const char* routine)
{
    // A held spin lock is tested apart from the IRQL, so it is reported even when the level alone
    // would pass.
    KIRQL irql = CurrentIrql();
    if (irql > APC_LEVEL || HoldsSpinLock())
        ReportViolation(rule::PageableAtRaisedIrql,
                        std::string(routine) + " called at IRQL " + std::to_string(irql) + HeldLocksText() +
                            "; it may only run at PASSIVE_LEVEL or APC_LEVEL, with no spin lock held");
}

// Tests nothing itself: the caller must already have found the IRQL too high. The level is read
// again here for the message.
void ReportIrqlAboveDispatch(const char* routine)
{
    ReportViolation(rule::IrqlTooHigh, std::string(routine) + " called at IRQL " + std::to_string(CurrentIrql()) +
                                           "; it may run at most at DISPATCH_LEVEL");
}

}  // namespace detail
}  // namespace ntk

extern "C" VOID NTAPI NtkVerifyPagedCode(const char* Routine)
{
    ntk::detail::VerifyPassive(Routine);
}
