// The simulated HID relay modules: a state file shared by every process that
// loads usb_relay_device with USB_RELAY_SIM set to its path.
#pragma once

#include <string>
#include <vector>

namespace quillon::sim {

struct HidModule {
    std::string serial;        // 5 characters
    int channels = 8;          // 1, 2, 4 or 8
    std::vector<int> state;    // one entry per channel, 1 on; empty means all off
};

// Write (replace) the state file, under the same lock the library takes.
bool writeHidState(const std::string& path, const std::vector<HidModule>& modules);
// Read it back; empty when missing or unreadable.
std::vector<HidModule> readHidState(const std::string& path);

}  // namespace quillon::sim
