// The simulated modules' state file, shared by every process that loads the
// library with USB_RELAY_SIM set, and by quillon's test helpers (hidsim).
//
// The file is YAML, in this one shape (which is also what gets written back):
//
//     # comments and blank lines are allowed anywhere
//     modules:
//       - serial: "ABCDE"     # 1 to 5 printable characters, quotes optional
//         channels: 2         # 1 to 8
//         state: [1, 0]       # channel 1 first, 1 on; missing entries are off
//         port: "1-1.4"       # optional USB port path (bus, hub ports)
//
// `modules: []` is an empty list. The reader takes exactly this shape (keys in
// any order, `state` optional) and rejects anything else as a whole, so that
// a file it does not understand is never half-read or overwritten.
//
// Access is serialised with flock on a companion file `<state file>.lock`
// (the state file itself is replaced by rename on every write, so it cannot
// carry the lock). Writers take the lock exclusively, write a temporary file
// in the same directory and rename it over the state file; readers take it
// shared. A reader therefore sees either the old or the new file, whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbrelay {

struct SimModule {
    std::string serial;
    int channels = 0;
    std::uint8_t state = 0;  // bit n = channel n+1
    std::string port{};      // USB port path, "" for none
};

// Pure format code.
std::optional<std::vector<SimModule>> parseSimState(std::string_view text);
std::string formatSimState(const std::vector<SimModule>& modules);
bool isValidSimModule(const SimModule& module);
// A USB port path as the kernel names a USB device: bus number, "-", then
// the port numbers from the root hub down, joined by "." ("1-1.4", "3-2").
bool isValidUsbPort(std::string_view port);

// Locked file access. readSimState: a missing file is an empty list; an
// unreadable or malformed one is empty (std::nullopt).
std::optional<std::vector<SimModule>> readSimState(const std::string& path);
bool writeSimState(const std::string& path, const std::vector<SimModule>& modules);
// Read, change and write back under one exclusive lock. `change` returns
// false to leave the file as it was (and makes the whole call fail). A
// missing or malformed file fails without calling it.
bool updateSimState(const std::string& path,
                    const std::function<bool(std::vector<SimModule>&)>& change);

}  // namespace usbrelay
