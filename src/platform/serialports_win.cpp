// The serial ports discovery probes on Windows: those in the system's device
// map of serial ports (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), which lists every
// port a driver has made, whatever the driver, as "\\.\COM<n>" in natural
// order (COM2 before COM10). What the device manager knows of each port (its
// friendly name, hardware ids, location, the USB device behind it) comes from
// SetupAPI's ports class.
#include <algorithm>
#include <string>
#include <vector>

#include "platform.h"
#include "portidentity.h"
#include "win_support.h"
// After <windows.h> (win_support.h).
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

namespace quillon::platform {

namespace {

// Only COM<n>: the map's data is the port's name as programs open it.
unsigned comNumber(const std::wstring& name)
{
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, L"COM") != 0 || name[3] == L'0') return 0;
    unsigned number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < L'0' || name[i] > L'9') return 0;
        number = number * 10 + static_cast<unsigned>(name[i] - L'0');
    }
    return number;
}

}  // namespace

std::vector<std::string> serialPortCandidates()
{
    std::vector<unsigned> numbers;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            wchar_t valueName[256];
            DWORD nameLength = 256;
            wchar_t data[64];
            DWORD dataSize = sizeof data - sizeof(wchar_t);
            DWORD type = 0;
            const LSTATUS status = ::RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                                   reinterpret_cast<BYTE*>(data), &dataSize);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS || type != REG_SZ) continue;
            data[dataSize / sizeof(wchar_t)] = L'\0';
            if (const unsigned number = comNumber(data)) numbers.push_back(number);
        }
        ::RegCloseKey(key);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> ports;
    for (const unsigned number : numbers) ports.push_back("\\\\.\\COM" + std::to_string(number));
    return ports;
}

// A module's serial number could read COM12 too; the port is meant, as
// every other Windows program would take it.
bool isSerialPortName(const std::string& name) { return !win::comPortPath(name).empty(); }

}  // namespace quillon::platform

namespace quillon {

namespace {

using platform::win::narrow;

// The ports class ("Ports (COM & LPT)").
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A REG_SZ or REG_MULTI_SZ property of a device, as its strings.
std::vector<std::string> deviceStrings(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    DWORD type = 0, size = 0;
    (void)::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) return {};
    // Room for two terminators the data may lack.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(data.data()),
                                             size, nullptr))
        return {};
    std::vector<std::string> out;
    for (const wchar_t* at = data.data(); *at != L'\0'; at += std::wcslen(at) + 1) {
        out.push_back(narrow(at));
        if (type == REG_SZ) break;
    }
    return out;
}

std::string firstOf(const std::vector<std::string>& strings) { return strings.empty() ? std::string() : strings.front(); }

// The device's location paths, the first one the most specific. Asked as a
// registry property first, then as the unified device property (DEVPKEY_
// Device_LocationPaths), which some systems (Wine) answer alone.
std::string locationPathOf(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    std::string path = firstOf(deviceStrings(set, device, SPDRP_LOCATION_PATHS));
    if (!path.empty()) return path;
    static constexpr DEVPROPKEY kLocationPaths = {
        {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    (void)::SetupDiGetDevicePropertyW(set, &device, &kLocationPaths, &type, nullptr, 0, &size, 0);
    if (size == 0 || type != DEVPROP_TYPE_STRING_LIST) return {};
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (!::SetupDiGetDevicePropertyW(set, &device, &kLocationPaths, &type, reinterpret_cast<BYTE*>(data.data()), size,
                                     nullptr, 0))
        return {};
    return narrow(data.data());
}

std::string instanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (!::SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN, nullptr)) return {};
    return narrow(id);
}

// The port's name ("COM3") as its driver keeps it in the device's own key.
std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t), type = 0;
    const LSTATUS status = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    return narrow(name);
}

bool isUsbInstance(const std::string& id) { return id.size() > 4 && (id.compare(0, 4, "USB\\") == 0 || id.compare(0, 4, "usb\\") == 0); }

// The USB device of a port whose own device is not one (an FTDI port sits on
// FTDIBUS below its USB device): its instance ID and location path.
void usbParent(SP_DEVINFO_DATA& device, SerialPortIdentity& identity)
{
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, device.DevInst, 0) != CR_SUCCESS) return;
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return;
    const std::string parentId = narrow(id);
    if (!isUsbInstance(parentId)) return;
    identity.usbInstanceId = parentId;
    if (!identity.locationPath.empty()) return;
    HDEVINFO one = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (one == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (::SetupDiOpenDeviceInfoW(one, id, nullptr, 0, &data))
        identity.locationPath = locationPathOf(one, data);
    ::SetupDiDestroyDeviceInfoList(one);
}

}  // namespace

std::vector<SerialPortIdentity> serialPortIdentities()
{
    std::vector<SerialPortIdentity> out;
    HDEVINFO set = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        SerialPortIdentity identity;
        identity.port = platform::win::comPortPath(portNameOf(set, device));
        if (identity.port.empty()) continue;  // a printer port, or none
        identity.friendlyName = firstOf(deviceStrings(set, device, SPDRP_FRIENDLYNAME));
        identity.hardwareIds = deviceStrings(set, device, SPDRP_HARDWAREID);
        identity.locationPath = locationPathOf(set, device);
        identity.instanceId = instanceIdOf(set, device);
        if (isUsbInstance(identity.instanceId)) identity.usbInstanceId = identity.instanceId;
        else usbParent(device, identity);
        deriveUsbIdentity(identity);
        out.push_back(std::move(identity));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return out;
}

}  // namespace quillon
