// Device discovery: the serial ports that can be opened now, then the HID
// relay modules the usb_relay_device library reports.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "portidentity.h"
#include "usb_relay_device.h"

// One device a discovery found. Serial ports are named by their path;
// modules "<serial>_<index>", the index counting modules only, and a module
// keeps its name in every discovery of the process that lists it.
struct FoundDevice {
    std::string name;
    pusb_relay_device_info_t module = nullptr;  // nullptr for a serial port
    // How the system names a serial port to people ("USB-SERIAL CH340
    // (COM3)", portLabel); "" when it gives no name (Linux, modules).
    std::string label{};
};

// What a discovery found: serial ports first, then modules.
struct onlinedev {
    std::vector<FoundDevice> devices;

    // The device of that discovery name; nullptr when none has it.
    const FoundDevice* find(std::string_view name) const;
    std::vector<std::string> names() const;
    auto begin() const { return devices.begin(); }
    auto end() const { return devices.end(); }
    std::size_t size() const { return devices.size(); }
    bool empty() const { return devices.empty(); }
};

// Scans the machine's serial ports, the links in the extra device directory,
// and the HID relay modules.
onlinedev scanBoard();

namespace quillon {

// The extra device directory: where device links are published for this user
// (by tools that provide boards without hardware), listed after the machine's
// ports. $XDG_RUNTIME_DIR/quillon-sim when that is set, else
// /tmp/quillon-sim-<uid> (names kept from the tool that first published
// there). Created with mode 0700 when missing. Empty when it cannot be made,
// or when what is there is not a directory of this user's that only they can
// write.
std::string userDeviceDir();

// The seam tests use: the candidate device paths to probe, in order, and the
// HID enumeration to append after them.
struct ScanSources {
    std::vector<std::string> candidates;
    pusb_relay_device_info_t (*enumerate)() = nullptr;  // nullptr: no HID modules
};
// The candidates of defaultScanSources(): the serial device families under
// devDir (ttyUSB, ttyACM, ttyS, ttyAMA, rfcomm, in that order, each in natural
// order: ttyUSB2 before ttyUSB10), then the symlinks in extraDir in natural
// order. Paths are devDir or extraDir, "/", and the entry's name. With a
// sysfs tree (`sysRoot`, "/sys" on a live system), a port whose driver says
// no UART is behind it (<sysRoot>/class/tty/<name>/type is 0, as for the
// legacy ttyS slots of a PC without them) is left out, as other serial tools
// do; an empty `sysRoot` consults none.
std::vector<std::string> serialPortCandidates(const std::string& devDir, const std::string& extraDir,
                                              const std::string& sysRoot = {});
ScanSources defaultScanSources();
onlinedev scanBoard(const ScanSources& sources);
// The HID relay modules alone: no serial port is probed.
onlinedev scanModules();

// The stable names Linux (udev) gives serial device `device`: the links in
// <devRoot>/serial/by-id, then those in <devRoot>/serial/by-path, that lead
// to the same device, each list in natural order. `devRoot` is "/dev"
// outside tests. Empty when it has none (not a USB or platform serial device,
// or a pseudo-terminal).
std::vector<std::string> stableSerialLinks(const std::string& devRoot, const std::string& device);

// An HID module's USB port path ("1-1.4"); "" when unknown.
std::string moduleUsbPort(pusb_relay_device_info_t module);

// One device of a discovery, with what tells it apart for good.
struct DeviceListing {
    enum class Kind { Serial, Hid };
    Kind kind = Kind::Serial;
    std::string name;                // the discovery name, as the window lists it
    std::string serial;              // HID: the module's serial number
    std::string usbPort;             // HID: its USB port path, "" when unknown
    int channels = 0;                // HID: its channel count
    std::vector<std::string> links;  // serial: stableSerialLinks
    SerialPortIdentity identity{};   // serial: what Windows' device manager knows of it (empty on Linux)
};
std::vector<DeviceListing> listDevices(const onlinedev& found, const std::string& devRoot = "/dev");

}  // namespace quillon
