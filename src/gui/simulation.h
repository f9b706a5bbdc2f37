// `quillon --simulate`: boards that need no hardware, started inside the
// program and reached through the same paths as real ones (pseudo-terminals
// for the serial boards, the HID library's simulated backend for modules).
#pragma once

#include <string>
#include <vector>

namespace quillon::gui {

// Starts an ALDER-BOARD of 8 relays, a BIRCH-BOARD of 8, a DOGWOOD-BOARD and
// two HID modules of 2 and 8 channels, and makes device discovery list them.
// Must run before the HID library is first used. False when the boards could
// not be started (the reason is in `error`).
bool StartSimulation(std::string& error);
// Ends the simulated boards and removes their files.
void StopSimulation();
// The device paths of the simulated serial boards.
std::vector<std::string> SimulatedSerialPorts();

}  // namespace quillon::gui
