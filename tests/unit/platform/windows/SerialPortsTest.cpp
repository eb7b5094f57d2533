// The port list from a device map of the test's own: a key under the current
// user's hive, shaped as HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (device name ->
// COM name), so that no test depends on the machine's ports or needs
// administrator rights.
#include "platform/SerialPorts.h"

#include "platform/windows/LeanWindows.h"

#include <setupapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::SerialPortInfo;

// Checks how a registry key of device names and COM names becomes a sorted port list, and how port
// names are prepared for opening and compared. The DeviceMap fixture makes the key, a test fills
// it through Value or RawValue, and List hands its path to ListSerialPorts. PortsClassDevice
// registers a device whose PortName matches a value in the key, which lets a test see the two
// sources joined. The tests after it work on names alone.
class DeviceMap : public ::testing::Test {
protected:
    void SetUp() override {
        subkey_ = L"Software\\Vantrel-test-" + std::to_wstring(::GetCurrentProcessId()) + L"\\SERIALCOMM";
        // A volatile key is not saved to disk, so one left by a test program that died does not
        // outlast the user's loaded hive. Set-value access is enough because this handle only
        // writes.
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                                    nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        if (key_ != nullptr) ::RegCloseKey(key_);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, subkey_.c_str());
        // RegDeleteKeyW refuses a key that still has subkeys, so SERIALCOMM goes first and then
        // its parent: "Software\Vantrel-test-42\SERIALCOMM" is cut at the last backslash to
        // "Software\Vantrel-test-42".
        const std::wstring parent = subkey_.substr(0, subkey_.rfind(L'\\'));
        ::RegDeleteKeyW(HKEY_CURRENT_USER, parent.c_str());
    }

    // The registry counts bytes and expects the terminating null among them: "COM21" is stored as
    // (5 + 1) * 2 = 12 bytes.
    void Value(const std::wstring& device, const std::wstring& com) {
        ASSERT_EQ(::RegSetValueExW(key_, device.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(com.c_str()),
                                   static_cast<DWORD>((com.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    // Stores the type and byte count exactly as given and adds no null, for values that Value
    // cannot make.
    void RawValue(const std::wstring& device, DWORD type, const void* data, DWORD bytes) {
        ASSERT_EQ(::RegSetValueExW(key_, device.c_str(), 0, type, static_cast<const BYTE*>(data), bytes),
                  ERROR_SUCCESS);
    }

    std::string Root() const {
        std::string root = "HKEY_CURRENT_USER\\";
        // Narrowing one character at a time loses nothing here, because subkey_ holds only ASCII
        // characters.
        for (wchar_t c : subkey_) root.push_back(static_cast<char>(c));
        return root;
    }
    std::vector<SerialPortInfo> List() const { return platform::ListSerialPorts(Root()); }

    std::wstring subkey_;
    HKEY key_ = nullptr;
};

std::vector<std::string> Paths(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> paths;
    for (const auto& port : ports) paths.push_back(port.path);
    return paths;
}

// The values are added out of order, and sorting them as text would put COM10 and COM21 before
// COM5.
TEST_F(DeviceMap, EveryComNameWithItsDeviceNameInNumericOrder) {
    Value(L"\\Device\\VCP0", L"COM21");
    Value(L"\\Device\\Serial2", L"COM5");
    Value(L"\\Device\\ProlificSerial0", L"COM10");
    const auto ports = List();
    // An assertion rather than an expectation: the lines below index the list and must not run if
    // it is shorter.
    ASSERT_EQ(Paths(ports), (std::vector<std::string>{"COM5", "COM10", "COM21"}));
    EXPECT_EQ(ports[0].name, "\\Device\\Serial2");
    EXPECT_EQ(ports[1].name, "\\Device\\ProlificSerial0");
    EXPECT_EQ(ports[2].name, "\\Device\\VCP0");
    for (const auto& port : ports) {
        // No device of the Ports class has these names: nothing more is known.
        EXPECT_EQ(port.friendlyName, "") << port.path;
        EXPECT_FALSE(port.usbVendor) << port.path;
        EXPECT_EQ(port.byIdPath, "") << port.path;
    }
}

// Values that are no COM name are skipped: other types, an empty string. A
// string stored without its terminating null still counts.
TEST_F(DeviceMap, ValuesThatAreNoComNameAreSkipped) {
    const DWORD number = 5;
    RawValue(L"\\Device\\Number", REG_DWORD, &number, sizeof number);
    Value(L"\\Device\\Empty", L"");
    // Four characters without a null, so sizeof passes 8 bytes.
    const wchar_t unterminated[] = {L'C', L'O', L'M', L'7'};
    RawValue(L"\\Device\\Unterminated", REG_SZ, unterminated, sizeof unterminated);
    const auto ports = List();
    ASSERT_EQ(Paths(ports), (std::vector<std::string>{"COM7"}));
    EXPECT_EQ(ports[0].name, "\\Device\\Unterminated");
}

// Three ways to have no ports: a key without values, an absent key under a named hive, and an
// absent key given without a hive.
TEST_F(DeviceMap, AnEmptyOrAbsentKeyIsAnEmptyList) {
    EXPECT_TRUE(List().empty());
    EXPECT_TRUE(platform::ListSerialPorts("HKEY_CURRENT_USER\\Software\\Vantrel-test-absent\\SERIALCOMM").empty());
    EXPECT_TRUE(platform::ListSerialPorts("SOFTWARE\\Vantrel-test-absent\\SERIALCOMM").empty());
}

// A device of the Ports class, made for the test and removed after it: what
// Device Manager shows of a USB adapter that has the given COM name.
class PortsClassDevice {
public:
    // Each early return leaves ok_ false, so Made reports the failure, and the destructor undoes
    // only the steps that were reached.
    explicit PortsClassDevice(const std::wstring& portName) {
        set_ = ::SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
        if (set_ == INVALID_HANDLE_VALUE) return;
        // The setup functions check cbSize to know the structure's version and fail if it is not
        // set.
        device_.cbSize = sizeof device_;
        if (!::SetupDiCreateDeviceInfoW(set_, L"VANTRELTESTPORT", &kPortsClass, L"Vantrel test port", nullptr,
                                        DICD_GENERATE_ID, &device_) ||
            !::SetupDiRegisterDeviceInfo(set_, &device_, 0, nullptr, nullptr, nullptr)) {
            return;
        }
        // Set before the properties are written, so that a device whose later steps fail is still
        // removed.
        registered_ = true;
        // A list of strings ends with an empty one. The last written null ends the second id, the
        // literal's own null ends the list, and sizeof counts both.
        const wchar_t hardwareIds[] = L"USB\\VID_0403&PID_6015&REV_1000\0USB\\VID_0403&PID_6015\0";
        ok_ = Property(SPDRP_HARDWAREID, hardwareIds, sizeof hardwareIds) &&
              Property(SPDRP_FRIENDLYNAME, L"USB Serial Port (" + portName + L")") &&
              Property(SPDRP_MFG, std::wstring(L"FTDI")) && Property(SPDRP_SERVICE, std::wstring(L"FTSER2K"));
        // Needs the device registered above. Failure is INVALID_HANDLE_VALUE, not null, and the
        // key is closed below even when an earlier property failed.
        HKEY parameters = ::SetupDiCreateDevRegKeyW(set_, &device_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        ok_ = ok_ && parameters != INVALID_HANDLE_VALUE &&
              ::RegSetValueExW(parameters, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(portName.c_str()),
                               static_cast<DWORD>((portName.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        if (parameters != INVALID_HANDLE_VALUE) ::RegCloseKey(parameters);
    }
    ~PortsClassDevice() {
        // The device is an element of the set, so it is removed before the set is destroyed.
        if (registered_) ::SetupDiRemoveDevice(set_, &device_);
        if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
    }
    PortsClassDevice(const PortsClassDevice&) = delete;
    PortsClassDevice& operator=(const PortsClassDevice&) = delete;
    bool Made() const { return ok_; }

private:
    static constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    bool Property(DWORD property, const std::wstring& text) {
        return Property(property, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    bool Property(DWORD property, const wchar_t* data, DWORD bytes) {
        return ::SetupDiSetDeviceRegistryPropertyW(set_, &device_, property, reinterpret_cast<const BYTE*>(data),
                                                   bytes) != FALSE;
    }
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
    bool registered_ = false;
    bool ok_ = false;
};

// Only the COM name links the two sources: the adapter is never told the device name \Device\VCP0.
// COM6 has no such device and keeps its empty fields.
TEST_F(DeviceMap, WhatTheDeviceOfThePortSaysIsAdded) {
    PortsClassDevice adapter(L"COM23");
    if (!adapter.Made()) {
        GTEST_SKIP() << "no Ports-class device can be made here (administrator rights needed)";
    }
    Value(L"\\Device\\VCP0", L"COM23");
    Value(L"\\Device\\Serial0", L"COM6");
    const auto ports = List();
    ASSERT_EQ(Paths(ports), (std::vector<std::string>{"COM6", "COM23"}));
    EXPECT_EQ(ports[1].friendlyName, "USB Serial Port (COM23)");
    EXPECT_EQ(ports[1].manufacturer, "FTDI");
    EXPECT_EQ(ports[1].driver, "FTSER2K");
    // The digits after VID_ and PID_ in the hardware id are hexadecimal, so "0403" becomes 0x0403,
    // which is 1027.
    EXPECT_EQ(ports[1].usbVendor, 0x0403);
    EXPECT_EQ(ports[1].usbProduct, 0x6015);
    EXPECT_EQ(ports[0].friendlyName, "");
    EXPECT_FALSE(ports[0].usbVendor);
}

TEST(PortNameToOpen, ComTenAndAboveGetTheDevicePrefix) {
    struct Case {
        const char16_t* name;
        const char16_t* opened;
    };
    // The prefix goes to COM in either case followed by a number from 10 up and nothing else. A
    // leading zero, a leading space, a trailing colon or letter, a path, or a prefix already there
    // leaves the name as it was.
    const Case cases[] = {
        {u"COM10", u"\\\\.\\COM10"},
        {u"com12", u"\\\\.\\com12"},
        {u"COM255", u"\\\\.\\COM255"},
        {u"COM6", u"COM6"},
        {u"COM9", u"COM9"},
        {u"COM05", u"COM05"},
        {u"COM1x", u"COM1x"},
        {u"COMPORT", u"COMPORT"},
        {u"\\\\.\\COM10", u"\\\\.\\COM10"},
        {u"C:\\port", u"C:\\port"},
        {u"", u""},
        {u"Com10", u"\\\\.\\Com10"},
        {u"COM10:", u"COM10:"},
        {u"COM0", u"COM0"},
        {u" COM10", u" COM10"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(platform::PortNameToOpen(c.name) == c.opened)
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
}

// One port under the names Windows gives it: the device prefix, the case; a
// file by its full path, case aside. Nothing is opened (COM251 need not exist).
TEST(PortIdentity, EveryNameOfAPortIsOne) {
    const std::string com = platform::PortIdentity("COM251");
    EXPECT_EQ(platform::PortIdentity("\\\\.\\COM251"), com);
    EXPECT_EQ(platform::PortIdentity("com251"), com);
    EXPECT_NE(platform::PortIdentity("COM252"), com);
    // The two spellings differ in case and in a "." step, so the path has to be normalised as well
    // as compared without case.
    EXPECT_EQ(platform::PortIdentity("C:\\Vantrel\\Port"), platform::PortIdentity("c:\\vantrel\\.\\port"));
    EXPECT_NE(platform::PortIdentity("C:\\Vantrel\\Port"), com);
}

TEST(SerialPortRoot, TheSystemsDeviceMap) {
    // The default names no hive, unlike the fixture's root, which starts with HKEY_CURRENT_USER.
    EXPECT_EQ(platform::DefaultSerialPortRoot(), "HARDWARE\\DEVICEMAP\\SERIALCOMM");
}

}  // namespace
