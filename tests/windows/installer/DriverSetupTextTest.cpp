// The driver step's text handling, which decides what it installs: which
// hardware IDs are a device of their own, what a typed camera ID is, the one
// line of orvex.inf it fills in, and the order it offers devices in.
#include "DeviceOrder.h"
#include "InfHardwareId.h"
#include "UsbId.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct IdCase {
    const wchar_t* Text;
    bool Accepted;
    unsigned Vendor;
    unsigned Product;
};

TEST(DriverSetupText, HardwareIdsOfWholeUsbDevicesOnly)
{
    const IdCase cases[] = {
        {L"USB\\VID_1209&PID_0007", true, 0x1209, 0x0007},
        {L"usb\\vid_abcd&pid_ef01&rev_0100", true, 0xABCD, 0xEF01},
        // an interface of a composite device, a hub, a broken or short ID
        {L"USB\\VID_1209&PID_0007&MI_00", false, 0, 0},
        {L"USB\\ROOT_HUB30", false, 0, 0},
        {L"USB\\VID_12G9&PID_0007", false, 0, 0},
        {L"USB\\VID_1209&PID_007", false, 0, 0},
        {L"USB\\VID_1209&PID_0007&REV_01", false, 0, 0},
        {L"HID\\VID_1209&PID_0007", false, 0, 0},
    };
    for (const IdCase& c : cases) {
        UsbId id;
        EXPECT_EQ(ParseUsbHardwareId(c.Text, &id), c.Accepted) << std::wstring(c.Text).size();
        if (c.Accepted) {
            EXPECT_EQ(id.Vendor, c.Vendor);
            EXPECT_EQ(id.Product, c.Product);
        }
    }
}

TEST(DriverSetupText, TypedCameraIds)
{
    const IdCase cases[] = {
        {L"1209:0007", true, 0x1209, 0x0007},
        {L"abcd:EF01", true, 0xABCD, 0xEF01},
        {L"1209:007", false, 0, 0},
        {L"1209-0007", false, 0, 0},
        {L"1209:00070", false, 0, 0},
        {L"0x12:0007", false, 0, 0},
        {L"", false, 0, 0},
    };
    for (const IdCase& c : cases) {
        UsbId id;
        EXPECT_EQ(ParseUsbIdArgument(c.Text, &id), c.Accepted);
        if (c.Accepted) {
            EXPECT_EQ(id.Vendor, c.Vendor);
            EXPECT_EQ(id.Product, c.Product);
        }
    }
    // What the INF and the technician read back, in capitals.
    EXPECT_EQ(UsbHardwareId({0xABCD, 0x00EF}), L"USB\\VID_ABCD&PID_00EF");
    EXPECT_EQ(UsbIdText({0xABCD, 0x00EF}), L"ABCD:00EF");
}

// The real orvex.inf mentions the setting in comments and in every models
// line: only its value line may change, and nothing else in the file.
TEST(DriverSetupText, FillsOnlyTheSettingOfTheRealInf)
{
    std::ifstream file(ORVEX_INF_PATH, std::ios::binary);
    ASSERT_TRUE(file) << ORVEX_INF_PATH;
    std::stringstream read;
    read << file.rdbuf();
    const std::string original = read.str();

    std::string filled = original;
    ASSERT_TRUE(FillInfHardwareId(&filled, "USB\\VID_1209&PID_0007"));
    std::istringstream before(original), after(filled);
    std::string a, b;
    int changed = 0;
    while (std::getline(before, a) && std::getline(after, b)) {
        if (a != b) {
            ++changed;
            EXPECT_EQ(a.rfind("CameraHardwareId", 0), 0u) << a;
            EXPECT_EQ(b,
                      "CameraHardwareId    = \"USB\\VID_1209&PID_0007\"" + std::string(a.back() == '\r' ? "\r" : ""));
        }
    }
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(std::getline(after, b)) << "the filled file has extra lines";

    // Filled again for another camera: the value is replaced, not added to.
    ASSERT_TRUE(FillInfHardwareId(&filled, "USB\\VID_ABCD&PID_EF01"));
    EXPECT_EQ(filled.find("VID_1209"), std::string::npos);
    EXPECT_NE(filled.find("CameraHardwareId    = \"USB\\VID_ABCD&PID_EF01\""), std::string::npos);
}

TEST(DriverSetupText, SettingLineFormsAndItsAbsence)
{
    std::string crlf = "[Strings]\r\n  camerahardwareid=\"x\"\r\nNext = 1\r\n";
    ASSERT_TRUE(FillInfHardwareId(&crlf, "USB\\VID_0001&PID_0002"));
    EXPECT_EQ(crlf, "[Strings]\r\n  camerahardwareid= \"USB\\VID_0001&PID_0002\"\r\nNext = 1\r\n");

    std::string lastLine = "CameraHardwareId = \"old\"";
    ASSERT_TRUE(FillInfHardwareId(&lastLine, "new"));
    EXPECT_EQ(lastLine, "CameraHardwareId = \"new\"");

    // a longer key, a comment and a reference are not the setting
    std::string none = "CameraHardwareIdOld = \"x\"\n; CameraHardwareId = \"x\"\nA = %CameraHardwareId%\n";
    const std::string untouched = none;
    EXPECT_FALSE(FillInfHardwareId(&none, "new"));
    EXPECT_EQ(none, untouched);
}

TEST(DriverSetupText, DevicesWithoutADriverComeFirst)
{
    std::vector<UsbDevice> devices = {
        {{0x046D, 0xC52B}, L"receiver", L"usbccgp"},  {{0x1209, 0x0007}, L"camera", L""},
        {{0x0BDA, 0x8153}, L"network", L"rtux64w10"}, {{0x0781, 0x5581}, L"first unknown", L""},
        {{0x0781, 0x5581}, L"second unknown", L""},
    };
    OrderForChoice(&devices);
    const wchar_t* expected[] = {L"first unknown", L"second unknown", L"camera", L"receiver", L"network"};
    ASSERT_EQ(devices.size(), 5u);
    for (size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i].Description, expected[i]) << i;
}

}  // namespace
