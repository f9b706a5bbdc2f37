// The USB port path of a hidraw node, read from a fake sysfs tree laid out
// the way the kernel lays out the real one.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"
#include "usbport.h"

namespace fs = std::filesystem;

namespace {

class SysfsTree : public ::testing::Test {
protected:
    // devices/.../<usbDevice>/<usbDevice>:1.0/0003:16C0:05DF.0001/hidraw/<node>,
    // linked from class/hidraw/<node> by a relative link, as on a live system.
    void addNode(const std::string& node, const std::string& devicePath) {
        const fs::path nodeDir = fs::path(sys) / devicePath / "hidraw" / node;
        fs::create_directories(nodeDir);
        fs::create_directories(fs::path(sys) / "class" / "hidraw");
        fs::create_symlink(fs::path("../../") / devicePath / "hidraw" / node,
                           fs::path(sys) / "class" / "hidraw" / node);
    }
    testsupport::TempDir dir;
    std::string sys = dir.file("sys");
};

TEST_F(SysfsTree, TheUsbDeviceAboveTheNodeNamesThePort) {
    addNode("hidraw0", "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.0/0003:16C0:05DF.0001");
    addNode("hidraw1", "devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/0003:16C0:05DF.0002");
    addNode("hidraw2", "devices/virtual/misc/uhid/0003:16C0:05DF.0003");  // not on USB
    const struct {
        const char *node, *port;
    } cases[] = {
        {"/dev/hidraw0", "1-1.4"}, {"/dev/hidraw1", "3-2"}, {"/dev/hidraw2", ""},
        {"/dev/hidraw9", ""},      {"/dev/ttyUSB0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(usbrelay::usbPortOfHidraw(sys, c.node), c.port) << c.node;
    EXPECT_EQ(usbrelay::usbPortOfHidraw(dir.file("nothing"), "/dev/hidraw0"), "");
}

}  // namespace
