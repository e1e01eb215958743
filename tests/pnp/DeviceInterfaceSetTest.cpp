// SetupAPI's device interface sets over the kernel's enabled interfaces:
// the instances of a class in order, the two calls that size and then read
// a device path, and the cbSize checks that catch a caller's wrong layout.
#include "PluggedFileDevices.h"

#include <win32nt/setupapi.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD PRESENT_INTERFACES = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

GUID ClassGuid()
{
    const win32nt::InterfaceClass c = PluggedFileDevices::InterfaceClass();
    GUID guid{c.data1, c.data2, c.data3, {}};
    std::memcpy(guid.Data4, c.data4, sizeof guid.Data4);
    return guid;
}

SP_DEVICE_INTERFACE_DATA InterfaceRecord()
{
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

class DeviceInterfaceSets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(devices_.Ready());
        sets_ = win32nt::LiveDeviceInfoSetCount();
    }
    void TearDown() override { EXPECT_EQ(win32nt::LiveDeviceInfoSetCount(), sets_) << "a set was left"; }

    PluggedFileDevices devices_{2};
    std::size_t sets_ = 0;
};

TEST_F(DeviceInterfaceSets, ListEveryPresentInstanceAndSizeEachPathBeforeReadingIt)
{
    const GUID guid = ClassGuid();
    const std::vector<std::u16string> expected =
        win32nt::EnabledInterfaceInstances(PluggedFileDevices::InterfaceClass());
    ASSERT_EQ(expected.size(), 2u);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, PRESENT_INTERFACES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    for (DWORD index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE("member " + std::to_string(index));
        SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data));
        EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &guid, sizeof guid), 0);
        EXPECT_EQ(data.Flags, SPINT_ACTIVE);

        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        const DWORD fixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
        ASSERT_EQ(required, fixedPart + (expected[index].size() + 1) * sizeof(WCHAR));

        // One byte short is still too small, and says the same size again.
        std::vector<std::uint64_t> storage(required / 8 + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        DWORD again = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required - 1, &again, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(again, required);

        SP_DEVINFO_DATA element{};
        element.cbSize = sizeof element;
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &element));
        EXPECT_EQ(std::u16string(detail->DevicePath), expected[index]);

        // The path opens the device.
        HANDLE device = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(device, INVALID_HANDLE_VALUE);
        CloseHandle(device);
    }
    SP_DEVICE_INTERFACE_DATA past = InterfaceRecord();
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 2, &past));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    SP_DEVICE_INTERFACE_DATA afterwards = InterfaceRecord();
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &afterwards));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// What a caller gets wrong, each refused with its error and nothing written.
TEST_F(DeviceInterfaceSets, RefuseAWrongLayoutOrARequestTheyCannotAnswer)
{
    const GUID guid = ClassGuid();
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, PRESENT_INTERFACES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    data.cbSize = sizeof data - 4;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data = InterfaceRecord();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data));

    std::uint64_t storage[64] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage);
    struct DetailCase {
        const char* name;
        DWORD cbSize;
        DWORD size;
        bool nullDetail;
    };
    const DWORD fixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const DetailCase cases[] = {
        // The fixed part and one character, the size a caller for another
        // layout may compute; only sizeof of the structure is accepted.
        {"cbSize of the fixed part and a character", fixedPart + sizeof(WCHAR), sizeof storage, false},
        {"cbSize of the whole buffer", sizeof storage, sizeof storage, false},
        {"a buffer without room for an empty path", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), fixedPart, false},
        {"a size without a buffer", 0, sizeof storage, true},
    };
    for (const DetailCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(storage, 0, sizeof storage);
        detail->cbSize = c.cbSize;
        DWORD required = 0;
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, c.nullDetail ? nullptr : detail, c.size, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
        EXPECT_EQ(detail->DevicePath[0], 0);
    }

    // A class of which nothing is present gives an empty set.
    GUID otherClass = guid;
    otherClass.Data1 ^= 1;
    HDEVINFO empty = SetupDiGetClassDevsW(&otherClass, nullptr, nullptr, PRESENT_INTERFACES);
    ASSERT_NE(empty, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA none = InterfaceRecord();
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(empty, nullptr, &otherClass, 0, &none));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(empty));

    // Registered but absent instances and device setup classes are not
    // listed here: asked for them, the call says so instead of answering
    // with the present ones.
    EXPECT_EQ(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

}  // namespace
