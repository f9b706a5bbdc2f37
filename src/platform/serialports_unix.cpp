// The serial ports discovery probes on Linux: the device families under /dev,
// then the links published in the extra device directory.
#include "discovery.h"
#include "platform.h"
#include "portidentity.h"

namespace quillon::platform {

std::vector<std::string> serialPortCandidates()
{
    return quillon::serialPortCandidates("/dev", userDeviceDir(), "/sys");
}

bool isSerialPortName(const std::string& name) { return !name.empty() && name.front() == '/'; }

}  // namespace quillon::platform

namespace quillon {

// udev's links (stableSerialLinks) tell Linux ports apart.
std::vector<SerialPortIdentity> serialPortIdentities() { return {}; }

}  // namespace quillon
