// The USBD routines a function driver configures its device with.
#include "TestModel.h"

#include <gtest/gtest.h>
#include <ntkernel/usbdi.h>

#include <cstddef>

namespace usbtest {
namespace {

// These tests check two USBD helpers: the search for an interface descriptor in a configuration,
// and the building of a select-configuration URB from a list of interfaces. BuildConfiguration
// supplies the raw bytes, and this cast views them in place, so the vector must outlive the
// pointer and writes through either one show in the other. Expected results are byte offsets or
// block sizes worked out from the interface list. Compile-time checks at the end pin the structure
// sizes that this arithmetic relies on.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<std::uint8_t>& bytes)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

TEST(ParseConfigurationDescriptorEx, FindsTheFirstMatchingInterface)
{
    // Interface 0 in two settings, interface 1 of another class, interface 3.
    std::vector<std::uint8_t> bytes = BuildConfiguration({
        {0, 0, {{0x81, 2}}},
        {0, 1, {{0x81, 2}, {0x02, 2}}},
        {1, 0, {}, 0x08},
        {3, 0, {{0x84, 3}}},
    });
    PUSB_CONFIGURATION_DESCRIPTOR configuration = AsConfiguration(bytes);
    // Each offset adds a 9-byte interface descriptor and 7 bytes per endpoint to the one before:
    // 9, then 25, 48 and 57.
    const std::size_t first = 9, second = 9 + 9 + 7, third = second + 9 + 14, fourth = third + 9;

    struct Case {
        LONG number, alternate, cls;
        long expectedOffset;  // -1: none
    };
    // A criterion of -1 matches anything. Two settings share number 0, so {0, -1, -1} must give
    // the earlier one at 9, while asking for setting 1 gives 25. The last row has the right number
    // but the wrong class, which shows that all given criteria must hold together.
    const Case cases[] = {
        {0, -1, -1, static_cast<long>(first)},
        {0, 1, -1, static_cast<long>(second)},
        {-1, 1, -1, static_cast<long>(second)},
        {1, -1, -1, static_cast<long>(third)},
        {-1, -1, 0x08, static_cast<long>(third)},
        {3, 0, 0xFF, static_cast<long>(fourth)},
        {2, -1, -1, -1},
        {0, 2, -1, -1},
        {1, -1, 0xFF, -1},
    };
    for (const Case& c : cases) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(configuration, configuration, c.number, c.alternate, c.cls, -1, -1);
        const long offset = found ? static_cast<long>(reinterpret_cast<std::uint8_t*>(found) - bytes.data()) : -1;
        EXPECT_EQ(offset, c.expectedOffset)
            << "interface " << c.number << " setting " << c.alternate << " class " << c.cls;
    }

    // Searching on from past the first interface 0 finds its second setting.
    PUSB_INTERFACE_DESCRIPTOR next =
        USBD_ParseConfigurationDescriptorEx(configuration, bytes.data() + first + 9, 0, -1, -1, -1, -1);
    // The search began at offset 18, on an endpoint descriptor, so the walk also has to step over
    // other descriptor types to reach 25.
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bAlternateSetting, 1);
}

TEST(ParseConfigurationDescriptorEx, StaysInsideTheDescriptor)
{
    std::vector<std::uint8_t> bytes = BuildConfiguration({{0, 0, {{0x81, 2}}}, {1, 0, {}}});
    PUSB_CONFIGURATION_DESCRIPTOR configuration = AsConfiguration(bytes);

    // wTotalLength that ends before interface 1 hides it.
    configuration->wTotalLength = 9 + 9 + 7;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, -1, -1, -1, -1), nullptr);
    // The full length, 34, is restored so that the next check fails on the zero bLength alone.
    configuration->wTotalLength = static_cast<USHORT>(bytes.size());

    // A zero bLength ends the walk instead of looping on it.
    bytes[9 + 9] = 0;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, -1, -1, -1, -1), nullptr);
    // Interface 0 starts at offset 9, before the zeroed endpoint at 18, so it is still found.
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, -1, -1, -1), nullptr);
}

TEST(CreateConfigurationRequestEx, BuildsOneBlockPerListEntry)
{
    std::vector<std::uint8_t> bytes = BuildConfiguration({
        {0, 0, {{0x01, 2}, {0x82, 2}, {0x83, 3}}},
        {1, 0, {}},
        {2, 0, {{0x04, 2}}},
    });
    PUSB_CONFIGURATION_DESCRIPTOR configuration = AsConfiguration(bytes);
    // Three entries are filled; the fourth stays zeroed, and its null InterfaceDescriptor ends the
    // list.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    for (int number = 0; number < 3; ++number)
        list[number].InterfaceDescriptor =
            USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, -1, -1, -1, -1);

    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
    // Three interfaces with 3 + 0 + 1 = 4 pipes.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 4));

    const ULONG expectedPipes[] = {3, 0, 1};
    // The information blocks lie back to back from here, each Length leading to the next, even for
    // the interface without pipes.
    auto* block = reinterpret_cast<std::uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    for (int entry = 0; entry < 3; ++entry) {
        PUSBD_INTERFACE_INFORMATION information = list[entry].Interface;
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(information), block) << "entry " << entry;
        EXPECT_EQ(information->InterfaceNumber, entry);
        EXPECT_EQ(information->NumberOfPipes, expectedPipes[entry]);
        EXPECT_EQ(information->Length, GET_USBD_INTERFACE_SIZE(expectedPipes[entry]));
        for (ULONG pipe = 0; pipe < information->NumberOfPipes; ++pipe)
            EXPECT_EQ(information->Pipes[pipe].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        block += information->Length;
    }
    // The last block must end exactly where the URB does, with no gap or overrun.
    EXPECT_EQ(block, reinterpret_cast<std::uint8_t*>(urb) + urb->UrbHeader.Length);
    // The caller owns the URB and frees it to the pool.
    ExFreePool(urb);
}

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
// The sizes a 32-bit driver relies on when it sets Hdr.Length.
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 80);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
#endif
// These are the packed wire sizes; with natural alignment the configuration descriptor would pad
// to 10 bytes and the endpoint descriptor to 8.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18 && sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9 &&
              sizeof(USB_INTERFACE_DESCRIPTOR) == 9 && sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

}  // namespace
}  // namespace usbtest
