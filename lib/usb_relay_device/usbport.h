// Where a module sits on the USB tree. Modules that share a serial number
// (whole batches of cheap modules do) are told apart only by this, and it
// stays the same across replugs and reboots as long as the cable goes into
// the same socket.
#pragma once

#include <string>

namespace usbrelay {

// The USB port path ("1-1.4") of the USB device above the hidraw node
// `hidrawPath` ("/dev/hidraw3"), read from the sysfs tree under `sysRoot`
// ("/sys" on a live system; tests pass a fake tree). The kernel links
// <sysRoot>/class/hidraw/hidrawN into the device tree, where the hidraw
// node hangs below its HID device, its USB interface ("1-1.4:1.0") and its
// USB device ("1-1.4"). "" when the node is unknown or not on USB.
std::string usbPortOfHidraw(const std::string& sysRoot, const std::string& hidrawPath);

}  // namespace usbrelay
