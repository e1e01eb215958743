// How fast orvex moves data to a device on the simulated bus, and what it
// allocates for it: writes of 1924 bytes (an adjustment file), 64 KiB and
// 1 MiB sent as single requests, which the driver cuts into 256-byte pieces
// and queues all at once, against the same bytes sent as whole transfers of
// 256 bytes, one request at a time.
//
// Usage: driver_bench [seconds per measurement, default 1]
//
// Bytes per second are wall-clock figures of this machine and this build
// (the bus driver, the kernel and the device all run in-process); the
// allocation counts are exact: pool blocks, IRPs and MDLs that orvex itself
// allocated, counted by the kernel.
#include <transfertest/BulkTestDevice.h>
#include <transfertest/Requests.h>

#include <ntkernel/harness.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace transfertest;

namespace {

struct Allocations {
    double pool = 0;
    double irps = 0;
    double mdls = 0;
    double Total() const { return pool + irps + mdls; }
};

struct Measurement {
    double bytesPerSecond = 0;
    unsigned requests = 0;      // requests sent per payload
    Allocations perPayload;      // driver allocations per payload of `size` bytes
    bool ok = true;
};

// Sends `size` bytes over the bulk OUT pipe, in requests of at most `chunk`
// bytes one after the other, as often as fits in `seconds` (at least 3
// times).
Measurement Measure(drivertest::Device& device, drivertest::File& out, BulkTestDevice& model, ULONG size, ULONG chunk,
                    double seconds)
{
    std::vector<std::uint8_t> payload(size);
    for (ULONG i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 13 + 7);

    Measurement m;
    m.requests = (size + chunk - 1) / chunk;
    const std::uint64_t bytesBefore = model.OutBytes(BULK_OUT);
    ntk::ResetFaultInjection(); // restarts the allocation counts
    unsigned repetitions = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (ULONG offset = 0; offset < size; offset += chunk) {
            const ULONG length = size - offset < chunk ? size - offset : chunk;
            IoResult result = Write(out, payload.data() + offset, length);
            if (result.status != STATUS_SUCCESS || result.information != length) {
                std::fprintf(stderr, "write of %u bytes: status 0x%08X, %zu bytes\n", length,
                             static_cast<unsigned>(result.status), static_cast<std::size_t>(result.information));
                m.ok = false;
                return m;
            }
        }
        ++repetitions;
        // The bus keeps a record of every URB; a long run must not pay for
        // its growth.
        device.Bus().ClearUrbHistory(device.Pdo());
        elapsed = std::chrono::steady_clock::now() - start;
    } while (repetitions < 3 || elapsed.count() < seconds);

    const std::uint64_t moved = model.OutBytes(BULK_OUT) - bytesBefore;
    if (moved != static_cast<std::uint64_t>(size) * repetitions) {
        std::fprintf(stderr, "the device received %llu bytes, not %llu\n", static_cast<unsigned long long>(moved),
                     static_cast<unsigned long long>(size) * repetitions);
        m.ok = false;
    }
    m.bytesPerSecond = static_cast<double>(moved) / elapsed.count();
    m.perPayload.pool = static_cast<double>(ntk::AllocationCount(ntk::AllocationKind::Pool)) / repetitions;
    m.perPayload.irps = static_cast<double>(ntk::AllocationCount(ntk::AllocationKind::Irp)) / repetitions;
    m.perPayload.mdls = static_cast<double>(ntk::AllocationCount(ntk::AllocationKind::Mdl)) / repetitions;
    return m;
}

void PrintRow(const char* label, ULONG size, const Measurement& m)
{
    std::printf("| %u | %s | %u | %.2f | %.1f | %.1f | %.1f | %.1f |\n", size, label, m.requests,
                m.bytesPerSecond / (1024.0 * 1024.0), m.perPayload.Total() / m.requests, m.perPayload.pool,
                m.perPayload.irps, m.perPayload.mdls);
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    ntk::SetViolationHandler([](const ntk::Violation& v) {
        std::fprintf(stderr, "verifier: %s: %s\n", v.rule.c_str(), v.message.c_str());
        std::abort();
    });

    BulkTestDevice model;
    model.SetKeepOutData(false);
    bool ok = true;
    {
        drivertest::DriverStack stack;
        drivertest::Device* device = stack.Plug(model);
        if (device == nullptr)
            return 1;
        std::unique_ptr<drivertest::File> out = device->OpenOrFail(BULK_OUT_PIPE);
        if (!out)
            return 1;

        std::printf("Writes to a bulk OUT pipe through orvex on the simulated bus (%.1f s per row).\n\n", seconds);
        std::printf("| bytes | sent as | requests | MiB/s | driver allocations per request | pool blocks per payload | IRPs per payload | MDLs per payload |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
        for (ULONG size : {1924u, 64u * 1024u, 1024u * 1024u}) {
            Measurement split = Measure(*device, *out, model, size, size, seconds);
            Measurement whole = Measure(*device, *out, model, size, 256, seconds);
            ok = ok && split.ok && whole.ok;
            PrintRow("one request, 256-byte pieces", size, split);
            PrintRow("256-byte whole transfers", size, whole);
        }
        out->Close();
    }
    return ok ? 0 : 1;
}
