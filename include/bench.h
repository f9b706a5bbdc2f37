// Benches: the boards of a test rig known by names that last, kept in a YAML
// file (format: docs/bench-file.md). A bench board says what a board is (its
// type, relay count and relay names) and where it sits (a serial device path,
// or an HID module's serial number and/or USB port path), so that nobody types
// /dev/ttyUSB0 or QHID8_3 again, and a replug that renumbers devices changes
// nothing.
//
// Errors are plain text, one line each, naming the file, the board and the
// field: "bench.yaml:7: board pump: relays: an ALDER-BOARD has 2, 4 or 8
// relays, not 3". Front ends show them as they are.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.h"
#include "serialrelay.h"

namespace quillon {

struct BenchBoard {
    // Unique in the bench: letters, digits, '-', '_' and '.', 1 to 64 of
    // them, so it can be typed on a command line and used as a topic level.
    std::string name;
    relayboard type = NOBOARD;
    // Where it is. Serial board types: `device`, a path (a /dev/serial/by-id
    // or by-path link is the form that survives replugs). HID modules: the
    // module's `serial` number, its `usbPort` path ("1-1.4"), or both.
    std::string device;
    std::string serial;
    std::string usbPort;
    // 0: not given, the board reports it (or the type fixes it).
    int relays = 0;
    // relayNames[i] names relay i+1; "" leaves a relay unnamed. May be
    // shorter than the relay count. Non-empty names are unique on the board.
    std::vector<std::string> relayNames;

    // Interlock groups, each a list of relay references as written: a relay
    // name or a relay number ("1"). At most one relay of a group is on.
    std::vector<std::vector<std::string>> interlocks{};
    // How long every relay of a group stays off before another one of it is
    // switched on: a contactor drops out before the other pulls in.
    std::chrono::milliseconds interlockDelay{50};
    bool interlockDelayGiven = false;  // written back only when given
    // On-time limits: `maxOn` for every relay, `relayMaxOn` for the relays
    // named (a reference as in `interlocks`), which wins over `maxOn`.
    std::optional<std::chrono::milliseconds> maxOn{};
    std::vector<std::pair<std::string, std::chrono::milliseconds>> relayMaxOn{};
    // How long a momentary press (a Home Assistant button) holds a relay on;
    // 0: not given, kDefaultPulse.
    int pulseMs = 0;

    // The name of relay `relay` (from 1), "" when it has none.
    std::string relayName(int relay) const;
    // The relay a reference names: a relay name of this board, or a number
    // from 1 to 16 written in digits. 0 when it names none.
    int relayNumber(std::string_view reference) const;
};

// A momentary press when the bench gives no `pulse-ms`.
inline constexpr int kDefaultPulseMs = 500;
// The longest `pulse-ms`: a minute (a longer hold is a switch's job).
inline constexpr int kMaxPulseMs = 60000;

// "50ms", "30s", "10m", "2h": a whole number and its unit, or "0". nullopt
// for anything else (another bare number too: its unit would be a guess).
std::optional<std::chrono::milliseconds> parseBenchDuration(std::string_view text);
// The shortest text parseBenchDuration reads back as `d`.
std::string formatBenchDuration(std::chrono::milliseconds d);

struct Bench {
    std::vector<BenchBoard> boards;

    // nullptr when no board has that name.
    const BenchBoard* find(std::string_view name) const;
};

// The result of reading a bench. `bench` is set only when there was no
// fault at all: a file that fails to load yields nothing, so whatever the
// caller holds stays as it was. Otherwise `errors` has one line per fault.
struct BenchLoad {
    std::optional<Bench> bench;
    std::vector<std::string> errors;
};

// Reads and checks the bench file at `path`. A missing or unreadable file,
// YAML that does not parse, and every rule of the format are faults.
BenchLoad loadBench(const std::string& path);
// The same for text in memory; `source` stands for the file name in messages.
BenchLoad parseBench(std::string_view text, const std::string& source);

// The rules a loaded bench meets, for a bench built in memory (the window's
// connected boards): the loader's messages, `source` in place of the file.
std::vector<std::string> checkBench(const Bench& bench, const std::string& source);

// The bench as the loader reads it back (type written by its screen name).
std::string formatBench(const Bench& bench);

// Writes the bench to `path`, creating its directory when missing: a
// temporary file beside it, flushed to disk, then renamed over it, so that a
// crash leaves either the old file or the new one, never half of one. A
// bench that checkBench refuses is not written. "" on success, else a
// message naming the file.
std::string saveBench(const Bench& bench, const std::string& path);

// $XDG_CONFIG_HOME/quillon/bench.yaml, or ~/.config/quillon/bench.yaml
// when XDG_CONFIG_HOME is unset, empty or relative. "" when neither it nor
// HOME gives an absolute directory.
std::string defaultBenchPath();

// A bench board matched to what a discovery found.
struct BenchDevice {
    // The name to connect: a serial board's device path, or the HID module's
    // discovery name ("<serial>_<index>", the name the window lists).
    std::string device;
    pusb_relay_device_info_t module = nullptr;  // HID modules: the record
    // Set when nothing, or more than one, fits; the reader names the board.
    std::string error;
};

// Serial boards: their device path (no discovery needed). HID modules: by
// USB port path when the board gives one (and then the serial number, when
// also given, must agree), else by serial number. Two modules that fit one
// board are an error naming both, never a guess.
BenchDevice resolveBenchBoard(const BenchBoard& board, const onlinedev& found);

// Fills in where a connected board sits, the way a bench file should name
// it: a serial device by its by-id link when it has one, else by its by-path
// link, else by its path; an HID module (`module` not null) by its serial
// number and USB port path. `devRoot` is "/dev" outside tests.
void locateBenchBoard(BenchBoard& board, const std::string& device, pusb_relay_device_info_t module,
                      const std::string& devRoot = "/dev");

}  // namespace quillon
