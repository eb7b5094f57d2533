// Serial-port enumeration on Windows: the values of the SERIALCOMM device map
// (device name -> COM name) are the ports that exist now; the Ports device
// class of SetupAPI adds what Device Manager shows about each (friendly name,
// manufacturer, driver, USB ids), matched by the device's PortName. Nothing
// is opened.
#include "platform/SerialPorts.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/PortOrder.h"
#include "platform/Text.h"
#include "platform/windows/LeanWindows.h"

#include <setupapi.h>

namespace platform {

namespace {

// The Ports setup class ({4d36e978-e325-11ce-bfc1-08002be10318}), spelt out
// here rather than through <devguid.h> and INITGUID.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// wchar_t has 16 bits here, so the unit-by-unit copy changes nothing. Lone surrogates are kept
// because a registry string need not be valid UTF-16, and PortNameFromUtf8 must be able to turn
// the result back into the same name.
std::string Narrow(const std::wstring& text) {
    return Utf16ToUtf8KeepingLoneSurrogates(std::u16string(text.begin(), text.end()));
}

std::wstring Wide(std::string_view text) {
    const std::u16string wide = Utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}

// A string value as stored: REG_SZ data may lack its terminating null.
std::wstring StringData(const std::vector<wchar_t>& data, DWORD bytes) {
    // The length comes from the byte count, not from a null: 10 bytes give the 5 units of "COM3"
    // and its null, and the loop below then drops the null.
    std::wstring text(data.data(), bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// Closes the key on each way out of ListSerialPorts. The key stays null until an open succeeds, so
// a failed open closes nothing.
struct RegistryKey {
    HKEY key = nullptr;
    ~RegistryKey() {
        if (key != nullptr) ::RegCloseKey(key);
    }
};

// What PortsClassDevices learns about one device. portName is the key that ListSerialPorts matches
// on and is not empty in the returned list; the two USB ids are either both set or both absent.
struct DeviceSummary {
    std::wstring portName;
    std::string friendlyName;
    std::string manufacturer;
    std::string driver;
    std::optional<std::uint16_t> usbVendor;
    std::optional<std::uint16_t> usbProduct;
    std::string serialNumber;
};

// Reads a text property in two calls: the first, without a buffer, is there only for the type and
// the size, the second fetches the data. A property that is absent, not text or unreadable gives
// an empty string.
std::wstring DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) {
        return {};
    }
    // One zero unit more than the data needs, so that the string built from the bare pointer below
    // ends even if the stored text has no null.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(data.data()), size,
                                             &size)) {
        return {};
    }
    return std::wstring(data.data());  // the first string of a multi-string
}

// The four hex digits after "VID_" (or "PID_") in a hardware id such as
// USB\VID_0403&PID_6001&REV_0600 or FTDIBUS\COMPORT&VID_0403&PID_6001.
std::optional<std::uint16_t> IdAfter(const std::wstring& hardwareId, const wchar_t* tag) {
    std::wstring upper = hardwareId;
    // Hardware ids may be in either case; the tag and the digit test below expect capitals.
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    const auto at = upper.find(tag);
    // The first 4 is the length of the tag, the second the digits. In USB\VID_0403&PID_6001 the
    // tag VID_ is found at 4, so the digits are at 8 to 11 and give 0, 4, 64, 1027, which is
    // 0x0403.
    if (at == std::wstring::npos || at + 4 + 4 > upper.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = at + 4; i < at + 8; ++i) {
        const wchar_t c = upper[i];
        const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
        // One character that is not a hex digit voids the whole id; a partial number would name
        // another vendor or product.
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// USB\VID_xxxx&PID_xxxx\SERIAL: the last part is the device's serial number
// when it has one; Windows makes up one with '&' in it otherwise.
std::string SerialFromInstanceId(const std::wstring& instanceId) {
    // rfind from position 0 tests only the start of the string. Ids of other buses have a last
    // part too, but it is not taken for a USB serial number.
    if (instanceId.rfind(L"USB\\", 0) != 0) return {};
    const auto last = instanceId.rfind(L'\\');
    if (last == std::wstring::npos || last + 1 >= instanceId.size()) return {};
    const std::wstring serial = instanceId.substr(last + 1);
    // USB\VID_0403&PID_6001\AB12 gives "AB12"; a last part such as 5&1A2B&0&3 gives an empty
    // string.
    return serial.find(L'&') == std::wstring::npos ? Narrow(serial) : std::string();
}

// Walks the devices of the Ports class and collects one summary for each that has a PortName. If
// the device set cannot be had the list is empty, and ListSerialPorts still reports its ports,
// only without these details.
std::vector<DeviceSummary> PortsClassDevices() {
    std::vector<DeviceSummary> devices;
    HDEVINFO set = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return devices;
    }
    SP_DEVINFO_DATA device{};
    // SetupAPI checks this size; without it the enumeration fails at the first device.
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        DeviceSummary summary;
        HKEY parameters = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        // This call reports failure as INVALID_HANDLE_VALUE, not as null, so RegistryKey's null
        // test would not fit here.
        if (parameters != INVALID_HANDLE_VALUE) {
            std::vector<wchar_t> data(256, L'\0');
            DWORD type = 0;
            // The last unit is held back from the call. A PortName longer than the 255 units
            // offered makes the query fail, and the device is then skipped.
            DWORD bytes = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
            if (::RegQueryValueExW(parameters, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                   &bytes) == ERROR_SUCCESS &&
                type == REG_SZ) {
                summary.portName = StringData(data, bytes);
            }
            ::RegCloseKey(parameters);
        }
        // Without a PortName nothing can tie the device to a SERIALCOMM value, so its other
        // properties are not read.
        if (summary.portName.empty()) {
            continue;
        }
        summary.friendlyName = Narrow(DeviceProperty(set, device, SPDRP_FRIENDLYNAME));
        summary.manufacturer = Narrow(DeviceProperty(set, device, SPDRP_MFG));
        summary.driver = Narrow(DeviceProperty(set, device, SPDRP_SERVICE));
        // The hardware ids are a multi-string; DeviceProperty hands back the first one.
        const std::wstring hardwareId = DeviceProperty(set, device, SPDRP_HARDWAREID);
        auto vendor = IdAfter(hardwareId, L"VID_");
        auto product = IdAfter(hardwareId, L"PID_");
        // A vendor without a product, or the reverse, does not identify a USB device, so neither
        // is stored.
        if (vendor && product) {
            summary.usbVendor = vendor;
            summary.usbProduct = product;
        }
        wchar_t instanceId[512];
        if (::SetupDiGetDeviceInstanceIdW(set, &device, instanceId, 512, nullptr)) {
            summary.serialNumber = SerialFromInstanceId(instanceId);
        }
        devices.push_back(std::move(summary));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return devices;
}

// Compares without regard to case, since the two names come from different places in the registry.
bool SameName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

}  // namespace

// A path below HKEY_LOCAL_MACHINE, the hive ListSerialPorts uses unless the root names the current
// user's.
std::string_view DefaultSerialPortRoot() { return "HARDWARE\\DEVICEMAP\\SERIALCOMM"; }

std::u16string PortNameToOpen(std::u16string_view name) {
    const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
    bool comTenOrAbove = name.size() >= 5 && upper(name[0]) == u'C' && upper(name[1]) == u'O' &&
                         upper(name[2]) == u'M' && name[3] != u'0';
    for (std::size_t i = 3; comTenOrAbove && i < name.size(); ++i) {
        comTenOrAbove = name[i] >= u'0' && name[i] <= u'9';
    }
    return comTenOrAbove ? u"\\\\.\\" + std::u16string(name) : std::u16string(name);
}

std::u16string PortNameFromUtf8(std::string_view name) { return Utf8ToUtf16KeepingLoneSurrogates(name); }

// Gives one string for the different spellings of a port: "com3" and "\\.\COM3" both become
// "device " and the same device name in capitals. It tries the DOS device name first, then the
// full path, then falls back to the name itself.
std::string PortIdentity(std::string_view name) {
    const std::u16string text = PortNameFromUtf8(name);
    std::wstring wide(text.begin(), text.end());
    // \\.\COM10 is COM10 by its device prefix.
    for (const std::wstring_view prefix : {std::wstring_view(L"\\\\.\\"), std::wstring_view(L"\\\\?\\")}) {
        if (wide.compare(0, prefix.size(), prefix) == 0) {
            wide.erase(0, prefix.size());
            break;
        }
    }
    const auto upper = [](std::wstring value) {
        for (wchar_t& c : value) c = static_cast<wchar_t>(std::towupper(c));
        return value;
    };
    // Each kind of identity has its mark, so that no name is taken for another
    // kind. A DOS device name (COM5, or one that a driver or DefineDosDevice
    // made) stands for the device it names first.
    std::vector<wchar_t> target(1024, L'\0');
    // A DOS device name has no slash, so paths go straight to the next step. The answer is a list
    // of null-ended strings; reading from the bare pointer takes the first, which is the current
    // mapping.
    if (!wide.empty() && wide.find_first_of(L"\\/") == std::wstring::npos &&
        ::QueryDosDeviceW(wide.c_str(), target.data(), static_cast<DWORD>(target.size())) != 0) {
        return "device " + Narrow(upper(target.data()));
    }
    // Asked without a buffer, the call returns the length it needs. A relative name is completed
    // from the current directory, so the identity depends on that directory.
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::vector<wchar_t> full(length + 1, L'\0');
    if (length != 0 && ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr) != 0) {
        return "path " + Narrow(upper(full.data()));
    }
    return "name " + std::string(name);
}

// Lists the ports named in the device map below root, sorted by path. A key that cannot be opened
// or queried gives an empty list, not an error.
std::vector<SerialPortInfo> ListSerialPorts(std::string_view root) {
    std::vector<SerialPortInfo> ports;
    HKEY hive = HKEY_LOCAL_MACHINE;
    constexpr std::string_view kUserPrefix = "HKEY_CURRENT_USER\\";
    if (root.substr(0, kUserPrefix.size()) == kUserPrefix) {
        hive = HKEY_CURRENT_USER;
        root.remove_prefix(kUserPrefix.size());
    }
    RegistryKey map;
    if (::RegOpenKeyExW(hive, Wide(root).c_str(), 0, KEY_QUERY_VALUE, &map.key) != ERROR_SUCCESS) {
        return ports;  // no serial port has ever been there: Windows makes the key with the first
    }
    DWORD values = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    if (::RegQueryInfoKeyW(map.key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                           &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
        return ports;
    }
    std::vector<DeviceSummary> devices;
    bool devicesRead = false;
    // The count was taken once. If values vanish meanwhile, the later indexes fail and are
    // skipped.
    for (DWORD index = 0; index < values; ++index) {
        std::vector<wchar_t> name(longestName + 1, L'\0');
        std::vector<wchar_t> data(longestData / sizeof(wchar_t) + 1, L'\0');
        // Both lengths are in-out and must be set afresh on each pass. The name's counts
        // characters, the data's counts bytes.
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        if (::RegEnumValueW(map.key, index, name.data(), &nameLength, nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &dataBytes) != ERROR_SUCCESS ||
            type != REG_SZ) {
            continue;  // changed while we read, or not a COM name
        }
        const std::wstring comName = StringData(data, dataBytes);
        if (comName.empty()) {
            continue;
        }
        SerialPortInfo port;
        port.path = Narrow(comName);
        port.name = Narrow(std::wstring(name.data(), nameLength));
        // The device class is read once, at the first usable COM name, so an empty map costs no
        // device enumeration.
        if (!devicesRead) {
            devices = PortsClassDevices();
            devicesRead = true;
        }
        for (const DeviceSummary& device : devices) {
            // The first device with this name wins. A port that no device matches is still listed,
            // with its path and name alone.
            if (!SameName(device.portName, comName)) continue;
            port.friendlyName = device.friendlyName;
            port.manufacturer = device.manufacturer;
            port.driver = device.driver;
            port.usbVendor = device.usbVendor;
            port.usbProduct = device.usbProduct;
            port.serialNumber = device.serialNumber;
            break;
        }
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return PortPathLess(a.path, b.path); });
    return ports;
}

}  // namespace platform
