// Serial ports named by what Windows' device manager knows of them: the USB
// identity read from instance IDs, the names shown and written to benches,
// and finding a port again by its adapter or socket.
#include "portidentity.h"

#include <gtest/gtest.h>

namespace {

using quillon::SerialPortIdentity;

SerialPortIdentity port(std::string com, std::string instance, std::string usb, std::string location,
                        std::string friendly = {})
{
    SerialPortIdentity p;
    p.port = "\\\\.\\" + com;
    p.instanceId = std::move(instance);
    p.usbInstanceId = std::move(usb);
    p.locationPath = std::move(location);
    p.friendlyName = std::move(friendly);
    quillon::deriveUsbIdentity(p);
    return p;
}

TEST(PortIdentity, UsbIdentityComesFromTheUsbDevicesInstanceId)
{
    struct Case {
        const char* instance;
        const char* usb;
        const char* vendor;
        const char* product;
        const char* serial;
    };
    const Case cases[] = {
        // A CH340 without a serial number: the last part is where it is plugged in.
        {"USB\\VID_1A86&PID_7523\\5&2F3C4A1&0&2", "USB\\VID_1A86&PID_7523\\5&2F3C4A1&0&2", "1a86", "7523", ""},
        // An FTDI port below its USB device, which has a serial number.
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB\\VID_0403&PID_6001\\A50285BI", "0403", "6001", "A50285BI"},
        {"USB\\VID_2341&PID_0043\\75833353035351C0E1A1", "USB\\VID_2341&PID_0043\\75833353035351C0E1A1", "2341", "0043",
         "75833353035351C0E1A1"},
        // A motherboard port: no USB device at all.
        {"ACPI\\PNP0501\\0", "", "", "", ""},
        // Digits that are not hex are no identity.
        {"USB\\VID_12G4&PID_0001\\X", "USB\\VID_12G4&PID_0001\\X", "", "", "X"},
    };
    for (const Case& c : cases) {
        const SerialPortIdentity p = port("COM3", c.instance, c.usb, "");
        EXPECT_EQ(p.usbVendor, c.vendor) << c.instance;
        EXPECT_EQ(p.usbProduct, c.product) << c.instance;
        EXPECT_EQ(p.usbSerial, c.serial) << c.instance;
    }
}

TEST(PortIdentity, LabelsAndBenchNames)
{
    const std::string location = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";
    const auto ch340 = port("COM3", "USB\\VID_1A86&PID_7523\\5&2F3C4A1&0&2", "USB\\VID_1A86&PID_7523\\5&2F3C4A1&0&2",
                            location, "USB-SERIAL CH340 (COM3)");
    EXPECT_EQ(quillon::portLabel(ch340), "USB-SERIAL CH340 (COM3)");
    // No serial number: the socket names it.
    EXPECT_EQ(quillon::stablePortName(ch340), location);

    const auto ftdi = port("COM12", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB\\VID_0403&PID_6001\\A50285BI",
                           location, "USB Serial Port");
    EXPECT_EQ(quillon::portLabel(ftdi), "USB Serial Port (COM12)");
    // Its own serial number: the adapter names it, in any socket.
    EXPECT_EQ(quillon::stablePortName(ftdi), "USB\\VID_0403&PID_6001\\A50285BI");

    const auto bare = port("COM1", "ACPI\\PNP0501\\0", "", "");
    EXPECT_EQ(quillon::portLabel(bare), "COM1");
    EXPECT_EQ(quillon::stablePortName(bare), "COM1");
}

TEST(PortIdentity, NamesOfAdaptersAndSockets)
{
    const std::pair<const char*, bool> cases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", true},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)", true},
        {"ACPI(_SB_)#ACPI(PCI0)", true},
        {"COM3", false},
        {"/dev/ttyUSB0", false},
        {"QAAMZ_0", false},
        {"USB\\", false},
        {"USB\\VID_0403", false},
        {"\\VID\\X", false},
        {"C:\\Users\\me\\board", false},
        {"PCIROOT(0)#", false},
        {"PCIROOT(0)PCI(1)", false},
        {"(0)#PCI(1)", false},
        {"USB\\VID_0403&PID_6001\\A5\n", false},
        {"", false},
    };
    for (const auto& [name, is] : cases) EXPECT_EQ(quillon::isPortIdentityName(name), is) << name;
}

// A replug that hands the adapter another COM number still finds it; two
// ports that fit are refused, naming both.
TEST(PortIdentity, FindsThePortAnAdapterOrSocketHasNow)
{
    const std::string socket = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";
    std::vector<SerialPortIdentity> ports = {
        port("COM3", "ACPI\\PNP0501\\0", "", ""),
        port("COM7", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB\\VID_0403&PID_6001\\A50285BI", socket),
    };
    auto found = quillon::findPortByIdentity(ports, "usb\\vid_0403&pid_6001\\a50285bi");
    EXPECT_EQ(found.port, "\\\\.\\COM7") << found.error;
    EXPECT_EQ(quillon::findPortByIdentity(ports, socket).port, "\\\\.\\COM7");
    EXPECT_EQ(quillon::findPortByIdentity(ports, "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000").port, "\\\\.\\COM7");

    ports[1].port = "\\\\.\\COM9";
    EXPECT_EQ(quillon::findPortByIdentity(ports, "USB\\VID_0403&PID_6001\\A50285BI").port, "\\\\.\\COM9");

    found = quillon::findPortByIdentity(ports, "USB\\VID_1A86&PID_7523\\5&1&0&1");
    EXPECT_EQ(found.port, "");
    EXPECT_EQ(found.error, "no serial port is USB\\VID_1A86&PID_7523\\5&1&0&1 (found: COM3, COM9)");
    EXPECT_EQ(quillon::findPortByIdentity({}, socket).error, "no serial port is " + socket + " (no port found)");

    ports.push_back(port("COM4", "USB\\VID_1A86&PID_7523\\5&1&0&2", "USB\\VID_1A86&PID_7523\\5&1&0&2", socket,
                         "USB-SERIAL CH340 (COM4)"));
    found = quillon::findPortByIdentity(ports, socket);
    EXPECT_EQ(found.port, "");
    EXPECT_EQ(found.error, "2 serial ports are " + socket + ": COM9 and USB-SERIAL CH340 (COM4)");

    EXPECT_EQ(quillon::findPortNamed(ports, "com4"), &ports[2]);
    EXPECT_EQ(quillon::findPortNamed(ports, "\\\\.\\COM3"), &ports[0]);
    EXPECT_EQ(quillon::findPortNamed(ports, "COM5"), nullptr);
}

}  // namespace
