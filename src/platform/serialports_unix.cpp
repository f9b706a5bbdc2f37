// The serial ports discovery probes on Linux: the device families under /dev,
// then the links published in the extra device directory.
#include "discovery.h"
#include "platform.h"

namespace quillon::platform {

std::vector<std::string> serialPortCandidates()
{
    return quillon::serialPortCandidates("/dev", userDeviceDir(), "/sys");
}

bool isSerialPortName(const std::string& name) { return !name.empty() && name.front() == '/'; }

}  // namespace quillon::platform
