// The Win32 error each status shows as: RtlNtStatusToDosError's mapping
// ("RtlNtStatusToDosError"; the support article "INFO: Mapping NT Status
// Error Codes to Win32 Error Codes"), for every status the kernel, the bus
// and the driver produce, and ERROR_MR_MID_NOT_FOUND for a status without
// a mapping.
#include <ntkernel/wdm.h>
#include <win32nt/devices.h>

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace {

struct MappingCase {
    const char* status;
    std::uint32_t code;
    DWORD error;
};

void PrintTo(const MappingCase& c, std::ostream* os)
{
    *os << c.status;
}

class StatusMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(StatusMapping, FollowsRtlNtStatusToDosError)
{
    const MappingCase& c = GetParam();
    EXPECT_EQ(win32nt::Win32ErrorFromStatus(static_cast<std::int32_t>(c.code)), c.error) << c.status;
}

// The numbers are written out rather than taken from the headers, so that a
// wrong constant cannot hide a wrong mapping.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusMapping,
    ::testing::Values(
        MappingCase{"STATUS_SUCCESS", 0x00000000u, 0}, MappingCase{"STATUS_TIMEOUT", 0x00000102u, 1460},
        MappingCase{"STATUS_PENDING", 0x00000103u, 997}, MappingCase{"STATUS_OBJECT_NAME_EXISTS", 0x40000000u, 183},
        MappingCase{"STATUS_BUFFER_OVERFLOW", 0x80000005u, 234}, MappingCase{"STATUS_DEVICE_BUSY", 0x80000011u, 170},
        MappingCase{"STATUS_UNSUCCESSFUL", 0xC0000001u, 31}, MappingCase{"STATUS_NOT_IMPLEMENTED", 0xC0000002u, 1},
        MappingCase{"STATUS_INVALID_HANDLE", 0xC0000008u, 6}, MappingCase{"STATUS_INVALID_PARAMETER", 0xC000000Du, 87},
        MappingCase{"STATUS_NO_SUCH_DEVICE", 0xC000000Eu, 2},
        MappingCase{"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010u, 1},
        MappingCase{"STATUS_MORE_PROCESSING_REQUIRED", 0xC0000016u, 234},
        MappingCase{"STATUS_NO_MEMORY", 0xC0000017u, 8}, MappingCase{"STATUS_ACCESS_DENIED", 0xC0000022u, 5},
        MappingCase{"STATUS_BUFFER_TOO_SMALL", 0xC0000023u, 122},
        MappingCase{"STATUS_OBJECT_NAME_INVALID", 0xC0000033u, 123},
        MappingCase{"STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034u, 2},
        MappingCase{"STATUS_OBJECT_NAME_COLLISION", 0xC0000035u, 183},
        MappingCase{"STATUS_DELETE_PENDING", 0xC0000056u, 5},
        MappingCase{"STATUS_INSUFFICIENT_RESOURCES", 0xC000009Au, 1450},
        MappingCase{"STATUS_DEVICE_DATA_ERROR", 0xC000009Cu, 23},
        MappingCase{"STATUS_DEVICE_NOT_CONNECTED", 0xC000009Du, 1167},
        MappingCase{"STATUS_DEVICE_NOT_READY", 0xC00000A3u, 21}, MappingCase{"STATUS_IO_TIMEOUT", 0xC00000B5u, 121},
        MappingCase{"STATUS_NOT_SUPPORTED", 0xC00000BBu, 50}, MappingCase{"STATUS_NAME_TOO_LONG", 0xC0000106u, 206},
        MappingCase{"STATUS_CANCELLED", 0xC0000120u, 995}, MappingCase{"STATUS_INVALID_DEVICE_STATE", 0xC0000184u, 22},
        MappingCase{"STATUS_INVALID_BUFFER_SIZE", 0xC0000206u, 1784},
        MappingCase{"STATUS_DEVICE_REMOVED", 0xC00002B6u, 1617},
        MappingCase{"STATUS_POWER_STATE_INVALID", 0xC00002D3u, 21},
        MappingCase{"STATUS_DEVICE_POWERED_OFF", 0x8000000Fu, 21},
        // A Win32 error wrapped as an NTSTATUS comes back out.
        MappingCase{"NTSTATUS_FROM_WIN32(ERROR_BUSY)", 0xC00700AAu, 170},
        // No mapping: not a general failure.
        MappingCase{"an unknown error", 0xC0DE0001u, 317}, MappingCase{"an unknown warning", 0x80DE0001u, 317}),
    [](const ::testing::TestParamInfo<MappingCase>& info) {
        std::string name;
        for (const char* p = info.param.status; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

}  // namespace
