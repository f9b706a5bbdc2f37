// What Windows' device manager tells of a serial port beyond its COM name:
// the adapter behind it, named so that a bench keeps finding the board when
// the adapter comes back on another COM number (as Linux benches do with
// the /dev/serial/by-id and by-path links).
#pragma once

#include <string>
#include <vector>

namespace quillon {

struct SerialPortIdentity {
    std::string port;                      // as discovery names it: "\\.\COM3"
    std::string friendlyName;              // "USB-SERIAL CH340 (COM3)"; "" when none
    std::string instanceId;                // the port's device instance ID: "USB\VID_1A86&PID_7523\5&2F3C4A1&0&2"
    std::vector<std::string> hardwareIds;  // most specific first: "USB\VID_1A86&PID_7523&REV_0254", ...
    std::string locationPath;              // the USB socket: "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"; "" when none
    std::string usbInstanceId;             // the USB device's instance ID (the port's own, or its parent's)
    std::string usbVendor, usbProduct;     // "1a86", "7523"; "" when not on USB
    std::string usbSerial;                 // the USB device's serial number; "" when it has none
};

// The serial ports the system knows this way, in no particular order:
// Windows' ports class through SetupAPI; none elsewhere (udev's links serve).
std::vector<SerialPortIdentity> serialPortIdentities();

// Fills usbVendor, usbProduct and usbSerial from usbInstanceId (or, without
// it, the hardware ids): USB\VID_0403&PID_6001\A50285BI is 0403, 6001,
// A50285BI. Windows makes the last part of a USB device's instance ID from
// where it is plugged in ("5&2F3C4A1&0&2", always with '&') when the device
// has no serial number of its own, so such a part is no serial number.
void deriveUsbIdentity(SerialPortIdentity& identity);

// What a person is shown for a port: its friendly name, which names the
// COM port already ("USB-SERIAL CH340 (COM3)"); "<friendly name> (COM3)"
// when it does not; "COM3" when it has none.
std::string portLabel(const SerialPortIdentity& identity);

// How a bench file names the port for good: the USB device's instance ID
// when it has a serial number (the adapter, in any socket), else the
// location path (the socket), else the COM name ("COM3").
std::string stablePortName(const SerialPortIdentity& identity);

// Whether `name` has the shape of an instance ID ("USB\VID_1A86&PID_7523\...":
// an enumerator and two or more parts, separated by backslashes) or of a
// location path ("PCIROOT(0)#PCI(1400)#USB(2)": parts of the form NAME(...)
// separated by '#'), the names stablePortName gives besides a COM name.
bool isPortIdentityName(const std::string& name);

// The port of COM name `device` ("COM3" or "\\.\COM3", any case); nullptr
// when none has it.
const SerialPortIdentity* findPortNamed(const std::vector<SerialPortIdentity>& ports, const std::string& device);

struct PortLookup {
    std::string port;   // "\\.\COM5"; "" when not found
    std::string error;  // why not, naming what is there
};
// The port a bench or a --board names by identity: the one whose device
// instance ID, USB device's instance ID or location path is `name` (letter
// case aside, as Windows compares them). Two ports that fit are an error
// naming both, never a guess.
PortLookup findPortByIdentity(const std::vector<SerialPortIdentity>& ports, const std::string& name);

}  // namespace quillon
