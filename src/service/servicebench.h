// The boards quillond runs, as read from a bench file:
//
//   boards:
//     - name: rack            # a topic level: no '/', '+', '#'; not "program"
//       type: dogwood         # ALDER-BOARD, alder, ... (screen or short name)
//       device: /dev/serial/by-id/usb-...   # serial types
//       relays: 16            # needed for BIRCH-BOARD; checked for the others
//       relay_names: [pump, fan]            # optional, one per relay from K1
//     - name: lamp
//       type: cedar
//       serial: QHID8         # HID modules: the module's serial number
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serialrelay.h"

namespace quillon::service {

struct BenchBoard {
    std::string name;
    relayboard type = NOBOARD;
    std::string device;  // serial types: a device path
    std::string serial;  // HID modules: the serial number
    int relays = 0;      // 0: the board reports it
    std::vector<std::string> relayNames;
};

// The boards' screen names ("DOGWOOD-BOARD"), from the profile table.
const char* boardTypeName(relayboard type);

std::optional<std::vector<BenchBoard>> parseBench(const std::string& text, const std::string& source,
                                                  std::string& error);
std::optional<std::vector<BenchBoard>> loadBench(const std::string& path, std::string& error);

// The labels a board's relays go by in topics: the bench name, or the
// number when it has none.
std::vector<std::string> relayLabels(const BenchBoard& board, int relayCount);

}  // namespace quillon::service
