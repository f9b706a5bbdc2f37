// quillon-run --list: what device discovery finds, with what tells each
// device apart for good, so that a bench file can be written from it.
#pragma once

#include <ostream>
#include <vector>

#include "discovery.h"

namespace quillonrun {

// One block per device: its name as the window lists it, its kind, and its
// serial number and USB port path (HID modules) or stable links (serial
// devices).
void printDeviceList(const std::vector<quillon::DeviceListing>& devices, std::ostream& out);
// The same as one JSON array, for scripts.
void printDeviceListJson(const std::vector<quillon::DeviceListing>& devices, std::ostream& out);

}  // namespace quillonrun
