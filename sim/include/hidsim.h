// The simulated HID relay modules: a state file shared by every process that
// loads usb_relay_device with USB_RELAY_SIM set to its path.
#pragma once

#include <string>
#include <vector>

namespace quillon::sim {

struct HidModule {
    std::string serial;        // 5 characters
    int channels = 8;          // 1 to 8 (real modules: 1, 2, 4 or 8)
    std::vector<int> state;    // one entry per channel, 1 on; empty means all off
    std::string port{};        // USB port path ("1-1.4"), "" for none
};

// Write (replace) the state file, under the same lock the library takes.
// False when a module is invalid (serial not 1 to 5 printable characters
// without blanks, quotes or '#'; channels not 1 to 8; more states than
// channels; a port that is not a USB port path) or the file cannot be written.
bool writeHidState(const std::string& path, const std::vector<HidModule>& modules);
// Read it back, each module's state with one entry per channel; empty when
// missing, unreadable or not in the library's format.
std::vector<HidModule> readHidState(const std::string& path);

}  // namespace quillon::sim
