// Bench files: read, check, write, and match to discovered devices.
//
// The loader collects every fault rather than stopping at the first, so a
// hand-written file is put right in one pass, and yields no bench at all
// when there is one: callers keep what they had.
#include "bench.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "boardtypes.h"
#include "platform.h"
#include "portidentity.h"
#include "textsafety.h"

namespace quillon {

namespace {

namespace fs = std::filesystem;

// A bench file is a few dozen lines; anything far larger is not one, and
// reading only this much keeps a device or a huge file from holding us up.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;
// Limits board names and relay names alike. It is compared with size(), so it counts bytes.
constexpr std::size_t kMaxNameLength = 64;

using quillon::BoardProfile;

bool countAllowed(const BoardProfile& profile, int count) { return allowsRelayCount(profile, count); }

// Takes the last entry of relayCounts as the largest, so that list has to run in ascending order.
// A type with no list is bounded by maxStateWidth alone.
int maxCount(const BoardProfile& profile) {
    return profile.relayCounts.empty() ? maxStateWidth : profile.relayCounts.back();
}

// "ALDER-BOARD, ... or alder, ..." for messages.
std::string typeNames() {
    std::string screen, shortNames;
    for (const auto& p : quillon::boardProfiles) {
        screen += (screen.empty() ? "" : ", ") + std::string(p.screenName);
        shortNames += (shortNames.empty() ? "" : ", ") + std::string(p.shortName);
    }
    return screen + " or " + shortNames;
}

// Looks at the first letter only, and only upper-case vowels count, which suits screen names:
// "ALDER-BOARD" gives "an ALDER-BOARD". An empty word gets "a ".
std::string article(std::string_view word) {
    return std::string(word.empty() || std::string_view("AEIOU").find(word[0]) == std::string_view::npos ? "a "
                                                                                                         : "an ") +
           std::string(word);
}

// The lambda takes unsigned char because isalnum is undefined for negative values, which a plain
// char above 0x7f can be.
bool validBoardName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// Bytes of 0x80 and up pass, so UTF-8 text is not taken for control characters; whether it is
// valid UTF-8 is a separate test.
bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A module's serial number: 1 to 5 printable characters, no blanks.
bool validSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 5) return false;
    return std::all_of(serial.begin(), serial.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
}

// The digit limit is what lets callers hand the text to std::stoi without overflow. Leading zeros
// are accepted here; callers that do not want them look at the first character themselves, which
// is in bounds once this has returned true.
bool isNumber(std::string_view s, std::size_t maxDigits) {
    return !s.empty() && s.size() <= maxDigits && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "1-1.4": bus, "-", then hub ports joined by ".".
bool validUsbPort(std::string_view port) {
    const auto dash = port.find('-');
    if (dash == std::string_view::npos || !isNumber(port.substr(0, dash), 3)) return false;
    std::string_view chain = port.substr(dash + 1);
    // Each round checks the digits up to the next dot. For "1-1.4" the chain is "1.4": the first
    // round checks "1" and drops "1.", the second checks "4", finds no dot and accepts. An empty
    // piece is not a number, so "1-" and "1-1." are both refused.
    for (;;) {
        const auto dot = chain.find('.');
        if (!isNumber(chain.substr(0, dot), 3)) return false;
        if (dot == std::string_view::npos) return true;
        chain.remove_prefix(dot + 1);
    }
}

// Where a serial board is, in the system's own terms: a device path on
// Linux (best a /dev/serial link); on Windows a COM port, or the port's
// device instance ID or location path, which keep naming the adapter or its
// socket when it comes back on another COM number.
#ifdef _WIN32
// The zip and the installer put the file format's description beside the programs.
constexpr const char* kBenchDocs = "bench-file.md beside quillon.exe";
constexpr const char* kMissingDevice = "missing (COM3, or a port's instance ID or location path from quillon-run --list)";
constexpr const char* kNotADevice = "is not a COM port, device instance ID or location path";
bool benchDeviceName(const std::string& name) { return platform::isSerialPortName(name) || isPortIdentityName(name); }
// Windows compares these names without regard to case; COM3 is \\.\COM3.
std::string normalPath(const std::string& name)
{
    // Strips the four characters of the device prefix, so that "\\.\com3" and "COM3" both become
    // "COM3" and checkBoards sees one port, not two.
    std::string out = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
#else
constexpr const char* kBenchDocs = "man 5 quillon-bench";
constexpr const char* kMissingDevice = "missing (a path such as /dev/serial/by-id/...)";
constexpr const char* kNotADevice = "is not an absolute device path";
// front() needs a name that is not empty; checkBoards reports an empty device before it calls
// this.
bool benchDeviceName(const std::string& name) { return name.front() == '/'; }
// Works on the text alone, so a bench can be checked while its boards are unplugged:
// "/dev//ttyUSB0" and "/dev/./ttyUSB0" become one path, but links are not followed.
std::string normalPath(const std::string& path) { return fs::path(path).lexically_normal().string(); }
#endif

// Collects fault lines, each "<source>[:line]: board <name>: <field>: <what>".
class Faults {
public:
    // The source is the prefix of every line, normally the path of the bench file.
    explicit Faults(const std::string& source) : source_(source) {}

    // Lines quote the file's text: what is not UTF-8 in it is escaped, so
    // that a front end can put any line into JSON or a window.
    void file(const std::string& what, int line = -1) { errors_.push_back(escapeNonUtf8(where(line) + ": " + what)); }
    // An empty field name leaves out that part of the line, for a fault of the board entry as a
    // whole.
    void board(const std::string& board, const std::string& field, const std::string& what, int line) {
        errors_.push_back(
            escapeNonUtf8(where(line) + ": board " + board + ": " + (field.empty() ? "" : field + ": ") + what));
    }
    // Not const, so that the caller can move the list out once collecting is over.
    std::vector<std::string>& errors() { return errors_; }

private:
    std::string where(int line) const { return line >= 0 ? source_ + ":" + std::to_string(line + 1) : source_; }
    std::string source_;
    std::vector<std::string> errors_;
};

// Where a board stands in the file, and the fields whose fault the reader
// already reported (so that "unknown board type" is not followed by "type:
// missing").
struct BoardSource {
    // The defaults suit a bench that was not read from a file: no line to show and no field
    // reported yet.
    int line = -1;
    // Holds the keys as the file spells them, so the field names that checkBoards passes to its
    // fault function must be spelled the same way.
    std::set<std::string> reported;
};

constexpr auto kMaxInterlockDelay = std::chrono::milliseconds(10'000);
constexpr auto kMinMaxOn = std::chrono::milliseconds(1'000);
// The LL matters: 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
constexpr auto kMaxMaxOn = std::chrono::milliseconds(30LL * 24 * 3600 * 1000);

// Interlock groups and on-time limits: every reference names a relay the
// board has, a group has two relays or more, each once.
void checkRelayRules(const BenchBoard& b, int relays,
                     const std::function<void(const std::string&, const std::string&)>& fault) {
    // Returns the reason a reference is wrong, or an empty string when it names a relay.
    // relayNumber accepts numbers up to maxStateWidth, so the board's own count is compared here:
    // on a board of 8, "9" is a number but is refused.
    auto refers = [&](const std::string& reference) {
        const int n = b.relayNumber(reference);
        if (n == 0) return "'" + reference + "' is neither a relay name of this board nor a relay number";
        if (n > relays) return "relay " + reference + " is beyond the board's " + std::to_string(relays) + " relays";
        return std::string();
    };
    for (const auto& group : b.interlocks) {
        std::string text;
        for (const auto& r : group) text += (text.empty() ? "" : ", ") + r;
        if (group.size() < 2) {
            fault("interlocks", "[" + text + "]: a group needs two relays or more");
            // One fault is enough for a group this short; its members are not looked at.
            continue;
        }
        // Compares relay numbers rather than the text, so that with relay 1 named "pump" the group
        // [pump, 1] is found to hold one relay twice.
        std::set<int> members;
        for (const auto& r : group) {
            if (std::string why = refers(r); !why.empty()) {
                fault("interlocks", "[" + text + "]: " + why);
            } else if (!members.insert(b.relayNumber(r)).second) {
                fault("interlocks", "[" + text + "]: relay " + r + " is in the group twice");
            }
        }
    }
    if (b.interlockDelay < std::chrono::milliseconds(0) || b.interlockDelay > kMaxInterlockDelay)
        fault("interlock-delay", "from 0ms to 10s");
    // The prefix names the relay the limit belongs to and is empty for the limit that covers the
    // whole board. Both ends of the range are allowed.
    auto limitFault = [&](const std::string& what, std::chrono::milliseconds d) {
        if (d < kMinMaxOn || d > kMaxMaxOn) fault("max-on", what + "a limit is from 1s to 30 days");
    };
    if (b.maxOn) limitFault("", *b.maxOn);
    if (b.maxOn && !b.relayMaxOn.empty()) fault("max-on", "give one time for every relay, or one per relay, not both");
    // Keyed by relay number, as the interlock members are: a limit for "pump" and another for "1"
    // collide when both mean relay 1.
    std::set<int> limited;
    for (const auto& [r, d] : b.relayMaxOn) {
        if (std::string why = refers(r); !why.empty()) {
            fault("max-on", why);
            continue;
        }
        // No continue here: the second limit still has its range checked, so both faults show in
        // one pass.
        if (!limited.insert(b.relayNumber(r)).second) fault("max-on", "relay " + r + " has two limits");
        limitFault(r + ": ", d);
    }
}

// Cross-board rules and each board's own, shared by the loader and
// checkBench. `sources` is parallel to the boards, or empty.
void checkBoards(const Bench& bench, const std::vector<BoardSource>& sources, Faults& faults) {
    // Stands in for boards without a source. Being static, it can be bound to a reference like the
    // entries of `sources`.
    static const BoardSource none;
    // Each maps a value already taken to the label of the board that took it first. emplace leaves
    // an existing entry alone, so a third board on the same port is still told about the first.
    std::map<std::string, std::string> names, devices, ports;
    std::vector<std::size_t> hid;
    // A board without a name is called by its position, counted from 1.
    auto labelOf = [&](std::size_t i) {
        return bench.boards[i].name.empty() ? "#" + std::to_string(i + 1) : bench.boards[i].name;
    };
    for (std::size_t i = 0; i < bench.boards.size(); ++i) {
        const BenchBoard& b = bench.boards[i];
        const BoardSource& src = i < sources.size() ? sources[i] : none;
        const std::string label = labelOf(i);
        auto fault = [&](const std::string& field, const std::string& what) {
            // Keeps quiet about a field the reader has already faulted, since the board then holds
            // a default in that field and would draw a second, misleading message.
            if (src.reported.count(field) == 0) faults.board(label, field, what, src.line);
        };

        if (b.name.empty()) {
            fault("name", "missing");
        } else if (!validBoardName(b.name)) {
            fault("name", "use 1 to 64 letters, digits, '-', '_' or '.'");
        } else if (!names.emplace(b.name, label).second) {
            fault("name", "another board has this name");
        }

        // Yields null when the board has no usable type: either the file gave none, or readBoard
        // refused it and has already reported "type".
        const BoardProfile* rule = quillon::findProfile(b.type);
        if (rule == nullptr) {
            fault("type", "missing");
            // Every rule below depends on the profile, so nothing more can be said of this board.
            // Its name has been entered already and still counts for duplicates.
            continue;
        }
        const std::string typeText = article(rule->screenName);
        if (rule->transport == quillon::Transport::Hid) {
            if (!b.device.empty()) fault("device", typeText + " is an HID module: give its serial and/or usb-port");
            if (b.serial.empty() && b.usbPort.empty()) fault("serial", "give the module's serial number, usb-port, or both");
            if (!b.serial.empty() && !validSerial(b.serial))
                fault("serial", "'" + b.serial + "' is not a module serial number (1 to 5 characters, no blanks)");
            // Windows names the socket by its location path instead.
            if (!b.usbPort.empty() && !validUsbPort(b.usbPort) &&
                (b.usbPort.find('\\') != std::string::npos || !isPortIdentityName(b.usbPort)))
                fault("usb-port", "'" + b.usbPort + "' is not a USB port path such as 1-1.4");
            // Sockets are compared by their exact text, unlike device paths, which go through
            // normalPath first.
            if (!b.usbPort.empty()) {
                const auto [it, fresh] = ports.emplace(b.usbPort, label);
                if (!fresh) fault("usb-port", "board " + it->second + " is at USB port " + b.usbPort + " too");
            }
            // Remembers the position in bench.boards for the pass over pairs after this loop.
            hid.push_back(i);
        } else {
            if (!b.serial.empty()) fault("serial", typeText + " is a serial board: give its device path");
            if (!b.usbPort.empty()) fault("usb-port", typeText + " is a serial board: give its device path");
            if (b.device.empty()) {
                fault("device", kMissingDevice);
            } else if (hasControl(b.device) || !benchDeviceName(b.device)) {
                fault("device", "'" + b.device + "' " + kNotADevice);
            } else {
                // Only the comparison uses the normal form; the board keeps the path as it was
                // written.
                const auto [it, fresh] = devices.emplace(normalPath(b.device), label);
                if (!fresh) fault("device", "board " + it->second + " is on " + b.device + " too");
            }
        }

        // Zero stands for "not given". That is a fault only for types whose count has to come from
        // the operator.
        if (b.relays == 0 && rule->countSource == quillon::RelayCountSource::Operator) {
            fault("relays", "missing: " + typeText + " cannot report its relay count (" + relayCountsText(*rule) + ")");
        } else if (b.relays != 0 && !countAllowed(*rule, b.relays)) {
            fault("relays", typeText + " has " + relayCountsText(*rule) + " relays, not " + std::to_string(b.relays));
        }
        // With no count given, the largest the type can have serves as the limit, so names and
        // relay references are refused only when no board of this type could have them.
        const int most = b.relays != 0 ? b.relays : maxCount(*rule);
        if (b.relayNames.size() > static_cast<std::size_t>(most)) {
            fault("relay-names", std::to_string(b.relayNames.size()) + " names for " + std::to_string(most) +
                                     " relays");
        }
        // Fresh for each board: two boards may both have a relay named "pump".
        std::set<std::string> seen;
        for (std::size_t r = 0; r < b.relayNames.size(); ++r) {
            const std::string& n = b.relayNames[r];
            // An empty entry leaves that relay without a name while keeping the later ones in
            // place: ["pump", "", "lamp"] names relays 1 and 3. It may occur more than once.
            if (n.empty()) continue;
            if (!isUtf8(n)) {
                fault("relay-names", "relay " + std::to_string(r + 1) + ": the name is not UTF-8 text");
            } else if (hasControl(n) || n.size() > kMaxNameLength) {
                fault("relay-names", "relay " + std::to_string(r + 1) + ": a name is one line of at most 64 characters");
            } else if (!seen.insert(n).second) {
                fault("relay-names", "'" + n + "' names two relays");
            }
        }
        checkRelayRules(b, most, fault);
    }
    // Modules known by serial number alone: two boards with one serial
    // number would both take whichever module has it.
    for (std::size_t i = 0; i < hid.size(); ++i) {
        // Going only up to i meets each pair once and puts the fault on the later board.
        for (std::size_t j = 0; j < i; ++j) {
            const BenchBoard& a = bench.boards[hid[j]];
            const BenchBoard& b = bench.boards[hid[i]];
            if (a.serial.empty() || a.serial != b.serial) continue;
            // With a socket given for both, resolveBenchBoard tells them apart by socket. If just
            // one has it, the other is still looked up by serial number and could match the first
            // board's module, so that pair is a fault.
            if (!a.usbPort.empty() && !b.usbPort.empty()) continue;
            faults.board(labelOf(hid[i]), "serial",
                         "board " + labelOf(hid[j]) + " names HID module " + b.serial +
                             " too: give each its usb-port to tell them apart",
                         hid[i] < sources.size() ? sources[hid[i]].line : -1);
        }
    }
}

// ---- Reading ----

const std::set<std::string>& knownFields() {
    // A new field has to be added here, to the "unknown field" message in readBoard and to the
    // branches there that store it; a key missing from this set is refused before any branch sees
    // it.
    static const std::set<std::string> fields = {"name",        "type",       "device",          "serial", "usb-port",
                                                 "relays",      "relay-names", "interlocks", "interlock-delay",
                                                 "max-on",      "pulse-ms"};
    return fields;
}

// A relay reference in a list or a map key: a name or a number.
std::optional<std::string> relayReference(const YAML::Node& node, const std::function<void(const std::string&)>& fault) {
    // The reference is handed on as text and not looked up yet: relay-names may stand further down
    // in the file, so checkRelayRules resolves it once the whole board is read.
    if (!node.IsScalar() || node.Scalar().empty()) {
        fault("a relay is a name or a number");
        return std::nullopt;
    }
    return node.Scalar();
}

// interlocks: [[fwd, rev], [heat, cool]]
void readInterlocks(const YAML::Node& value, BenchBoard& b, const std::function<void(const std::string&)>& fault) {
    if (!value.IsSequence()) {
        fault("must be a list of groups: [[fwd, rev], [heat, cool]]");
        return;
    }
    for (const auto& group : value) {
        if (!group.IsSequence()) {
            fault("a group is a list of relays: [fwd, rev]");
            // Gives up on the whole field. Groups read so far stay in the board, but the fault
            // marks "interlocks" as reported, so checkRelayRules adds nothing about them.
            return;
        }
        std::vector<std::string> members;
        for (const auto& item : group) {
            auto reference = relayReference(item, fault);
            if (!reference) return;
            members.push_back(*reference);
        }
        b.interlocks.push_back(std::move(members));
    }
}

// max-on: 10m (every relay), or {heater: 10m, 3: 30s}
void readMaxOn(const YAML::Node& value, BenchBoard& b, const std::function<void(const std::string&)>& fault) {
    // Turns one node into a time and reports what is not one; a list or a map is quoted as "?".
    // The allowed range is left to checkRelayRules.
    auto duration = [&](const YAML::Node& node) -> std::optional<std::chrono::milliseconds> {
        const auto d = node.IsScalar() ? parseBenchDuration(node.Scalar()) : std::nullopt;
        if (!d) fault("'" + (node.IsScalar() ? node.Scalar() : std::string("?")) +
                      "' is not a time such as 10m, 90s or 2h");
        return d;
    };
    if (value.IsScalar()) {
        // Stays empty when the text is no time; the fault has been recorded by then.
        b.maxOn = duration(value);
        return;
    }
    if (!value.IsMap()) {
        fault("a time for every relay (10m), or a map of relays and times ({heater: 10m})");
        return;
    }
    // Entries go into a list in file order, not into a map, so a relay limited twice is still
    // there for checkRelayRules to find.
    for (const auto& entry : value) {
        auto reference = relayReference(entry.first, fault);
        if (!reference) return;
        const auto d = duration(entry.second);
        if (!d) return;
        b.relayMaxOn.emplace_back(*reference, *d);
    }
}

// A scalar's text; nullopt (and a fault) for a list or a map.
std::optional<std::string> scalarText(const YAML::Node& node, const std::function<void(const std::string&)>& fault) {
    // A key with nothing after it reads as empty text, so a bare "device:" is the same as no
    // device at all.
    if (node.IsNull()) return std::string();
    if (!node.IsScalar()) {
        fault("must be a single value");
        return std::nullopt;
    }
    if (!isUtf8(node.Scalar())) {
        fault("'" + node.Scalar() + "' is not UTF-8 text");
        return std::nullopt;
    }
    return node.Scalar();
}

// Adds the board even when some of its fields were faulty, so that checkBoards can report its
// other faults in the same pass. An entry that is not a map adds nothing. Boards and sources are
// always pushed together, which keeps the two lists parallel.
void readBoard(const YAML::Node& node, std::size_t index, Bench& bench, std::vector<BoardSource>& sources,
               Faults& faults) {
    BoardSource src;
    src.line = node.Mark().line;
    const std::string number = "#" + std::to_string(index + 1);
    if (!node.IsMap()) {
        faults.board(number, "", "must be a map of fields (name, type, ...)", src.line);
        return;
    }
    BenchBoard b;
    // The name first: every other message names the board by it.
    std::string label = number;
    // The node is const, so looking up a key that is absent gives an undefined node and does not
    // add the key to the map.
    if (const YAML::Node n = node["name"]; n.IsDefined() && n.IsScalar() && !n.Scalar().empty()) {
        b.name = n.Scalar();
        label = b.name;
    }
    for (const auto& field : node) {
        // A key that is itself a list or a map becomes "?", which is no known field and so is
        // reported below.
        const std::string key = field.first.IsScalar() ? field.first.Scalar() : std::string("?");
        const YAML::Node& value = field.second;
        // The line of the key, which is closer to the mistake than the line where the board
        // begins.
        const int at = field.first.Mark().line;
        // Besides recording the message, it marks the field as reported, which is what keeps
        // checkBoards from faulting it again.
        auto fault = [&](const std::string& what) {
            faults.board(label, key, what, at);
            src.reported.insert(key);
        };
        if (knownFields().count(key) == 0) {
            fault("unknown field (known: name, type, device, serial, usb-port, relays, relay-names, interlocks, "
                  "interlock-delay, max-on, pulse-ms)");
            continue;
        }
        // The next three fields may hold lists or maps, so they are dealt with before scalarText,
        // which would refuse those. A bare key counts as not given.
        if (key == "interlocks") {
            if (!value.IsNull()) readInterlocks(value, b, fault);
            continue;
        }
        if (key == "max-on") {
            if (!value.IsNull()) readMaxOn(value, b, fault);
            continue;
        }
        if (key == "relay-names") {
            if (value.IsNull()) continue;
            if (!value.IsSequence()) {
                fault("must be a list, relay 1 first: [pump, lamp]");
                continue;
            }
            for (const auto& item : value) {
                auto text = scalarText(item, fault);
                // Stops at the first bad name, since the fault is recorded and the field as a
                // whole is marked.
                if (!text) break;
                b.relayNames.push_back(*text);
            }
            continue;
        }
        const auto text = scalarText(value, fault);
        if (!text) continue;
        // The branch is empty, but the field has passed through scalarText by now, so a name that
        // is a list or not UTF-8 has been reported.
        if (key == "name") {
            // Read above.
        } else if (key == "type") {
            const BoardProfile* rule = quillon::findProfile(std::string_view(*text));
            if (rule == nullptr) {
                // "missing" is said here for an empty type, with the line of the key; checkBoards
                // then stays silent about it.
                fault(text->empty() ? std::string("missing") : "unknown board type '" + *text + "' (" + typeNames() + ")");
            } else {
                b.type = rule->type;
            }
        } else if (key == "device") {
            b.device = *text;
        } else if (key == "serial") {
            b.serial = *text;
        } else if (key == "usb-port") {
            b.usbPort = *text;
        } else if (key == "interlock-delay") {
            // Unlike an empty device or relays field, an empty value is a fault here, because
            // parseBenchDuration refuses empty text. The upper limit is checked later, in
            // checkRelayRules.
            const auto d = parseBenchDuration(*text);
            if (!d) {
                fault("'" + *text + "' is not a time such as 50ms");
            } else {
                b.interlockDelay = *d;
                // Lets formatBench tell a delay that was written in the file from the default,
                // even when the two are equal.
                b.interlockDelayGiven = true;
            }
        } else if (key == "pulse-ms") {
            // The order counts: isNumber rules out empty text before its first character is read,
            // and holds it to five digits before std::stoi. A leading 0 refuses both "0" and
            // "050".
            if (!isNumber(*text, 5) || (*text)[0] == '0' || std::stoi(*text) > kMaxPulseMs) {
                fault("'" + *text + "' is not a time in milliseconds from 1 to " + std::to_string(kMaxPulseMs));
            } else {
                b.pulseMs = std::stoi(*text);
            }
        } else if (key == "relays") {
            // Two digits at most, without a leading zero. Empty text leaves the count at "not
            // given", and checkBoards decides whether this type may do without it.
            if (!text->empty() && (!isNumber(*text, 2) || (*text)[0] == '0')) {
                fault("'" + *text + "' is not a relay count");
            } else if (!text->empty()) {
                b.relays = std::stoi(*text);
            }
        }
    }
    bench.boards.push_back(std::move(b));
    sources.push_back(std::move(src));
}

}  // namespace

// Relays count from 1. The result is empty both for a number outside the list and for a relay that
// was given no name.
std::string BenchBoard::relayName(int relay) const {
    if (relay < 1 || static_cast<std::size_t>(relay) > relayNames.size()) return {};
    return relayNames[static_cast<std::size_t>(relay - 1)];
}

// Returns 0 for a reference that is neither a name nor a number from 1 to maxStateWidth. Names are
// tried first, so with relayNames {"2", "lamp"} the reference "2" means relay 1. The board's own
// relay count is not considered; callers compare it themselves.
int BenchBoard::relayNumber(std::string_view reference) const {
    for (std::size_t i = 0; i < relayNames.size(); ++i)
        if (!relayNames[i].empty() && relayNames[i] == reference) return static_cast<int>(i + 1);
    if (!isNumber(reference, 2) || reference[0] == '0') return 0;
    const int n = std::stoi(std::string(reference));
    return n <= maxStateWidth ? n : 0;
}

std::optional<std::chrono::milliseconds> parseBenchDuration(std::string_view text) {
    if (text == "0") return std::chrono::milliseconds(0);  // no unit to guess
    const auto unitAt = text.find_first_not_of("0123456789");
    // Refuses text without digits in front (unitAt is 0), without a unit (npos), or with more than
    // nine digits. Nine digits keep the largest product, 999,999,999 hours in milliseconds, about
    // 3.6e15, well inside a long long.
    if (unitAt == 0 || unitAt == std::string_view::npos || unitAt > 9) return std::nullopt;
    // Everything after the digits has to be exactly one unit, so "10 m" and "1h30m" are refused.
    const std::string_view unit = text.substr(unitAt);
    const long long n = std::stoll(std::string(text.substr(0, unitAt)));
    if (unit == "ms") return std::chrono::milliseconds(n);
    if (unit == "s") return std::chrono::milliseconds(n * 1000);
    if (unit == "m") return std::chrono::milliseconds(n * 60'000);
    if (unit == "h") return std::chrono::milliseconds(n * 3'600'000);
    return std::nullopt;
}

// Picks the largest unit that divides the time evenly, so nothing is rounded and
// parseBenchDuration reads the same value back: 90,000 ms is no whole number of minutes and gives
// "90s", while 1,500 ms stays "1500ms". Zero divides by everything, so it is kept apart and gives
// "0ms".
std::string formatBenchDuration(std::chrono::milliseconds d) {
    const long long ms = d.count();
    if (ms != 0 && ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
    if (ms != 0 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
    if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

// The pointer leads into `boards` and goes stale when that vector grows or is replaced. Null means
// no board has the name.
const BenchBoard* Bench::find(std::string_view name) const {
    for (const auto& b : boards)
        if (b.name == name) return &b;
    return nullptr;
}

// Fills either result.bench or result.errors, never both. Text that is not YAML, or has no
// 'boards' key, ends the work at once; after that, faults in fields and between boards are
// gathered together.
BenchLoad parseBench(std::string_view text, const std::string& source) {
    BenchLoad result;
    Faults faults(source);
    YAML::Node root;
    // ParserException derives from YAML::Exception, so it has to be caught first or its line
    // number would be lost.
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::ParserException& e) {
        faults.file("not YAML: " + e.msg, e.mark.line);
        result.errors = std::move(faults.errors());
        return result;
    } catch (const YAML::Exception& e) {
        faults.file("not YAML: " + e.msg);
        result.errors = std::move(faults.errors());
        return result;
    }
    // Looking up "boards" through a const reference cannot add the key to the map, so the loop
    // over the fields sees only what the file holds.
    const YAML::Node& top = root;
    // An empty file parses as null, not as a map, and so ends here as well.
    if (!top.IsMap() || !top["boards"].IsDefined()) {
        faults.file("no 'boards' list (a bench without boards is 'boards: []')");
        result.errors = std::move(faults.errors());
        return result;
    }
    Bench bench;
    std::vector<BoardSource> sources;
    for (const auto& field : top) {
        const std::string key = field.first.IsScalar() ? field.first.Scalar() : std::string("?");
        if (key != "boards")
            faults.file("unknown field '" + key + "' (a bench file holds 'boards')", field.first.Mark().line);
    }
    const YAML::Node boards = top["boards"];
    // A bare "boards:" is null; it passes both branches and gives a bench without boards.
    if (boards.IsSequence()) {
        std::size_t index = 0;
        // The index counts entries that are not maps too, so "#3" in a reader's message is the
        // third entry of the list.
        for (const auto& node : boards) readBoard(node, index++, bench, sources, faults);
    } else if (!boards.IsNull()) {
        faults.file("'boards' must be a list of boards", boards.Mark().line);
    }
    // Runs even after reading faults, so that one pass shows both kinds.
    checkBoards(bench, sources, faults);
    if (faults.errors().empty()) {
        result.bench = std::move(bench);
    } else {
        result.errors = std::move(faults.errors());
    }
    return result;
}

BenchLoad loadBench(const std::string& path) {
    BenchLoad result;
    std::error_code ec;
    // Follows links, so a bench file that is linked from elsewhere is judged by what the link
    // leads to.
    const auto status = fs::status(path, ec);
    std::string why;
    // Tested before ec, because a missing file may set ec as well and should get the plainer
    // message.
    if (status.type() == fs::file_type::not_found) {
        why = "no such file";
    } else if (ec) {
        why = "cannot be read (" + ec.message() + ")";
    } else if (status.type() != fs::file_type::regular) {
        // A FIFO or a device would hold the reader up, or never end.
        why = "not a regular file";
    } else if (fs::file_size(path, ec) > kMaxFileSize) {
        why = "too large for a bench file";
    }
    if (!why.empty()) {
        result.errors.push_back(path + ": " + why);
        return result;
    }
    std::ifstream in(path, std::ios::binary);
    // One byte more than allowed: if that byte gets filled, the file has grown past the limit
    // since its size was asked for.
    std::string text(kMaxFileSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets failbit at its end, which is the usual case here, so
    // only bad() and a failed open count as errors.
    if (in.bad() || !in.is_open()) {
        result.errors.push_back(path + ": cannot be read");
        return result;
    }
    // Cuts off the part of the buffer that the read did not fill.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) {
        result.errors.push_back(path + ": too large for a bench file");
        return result;
    }
    return parseBench(text, path);
}

// Without sources no field counts as reported and no line is known, so the messages name the board
// but carry no line number.
std::vector<std::string> checkBench(const Bench& bench, const std::string& source) {
    Faults faults(source);
    checkBoards(bench, {}, faults);
    return std::move(faults.errors());
}

namespace {

// Double-quoted YAML: every path and name reads back exactly.
std::string yamlQuoted(std::string_view text) {
    // The byte is taken as unsigned, so the shift gives a valid index. A newline (0x0A) is written
    // as \x0A; bytes from 0x80 up go out as they are, which leaves UTF-8 names readable.
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

// Writes text that parseBench reads back. Fields that are empty or zero are left out, since the
// reader treats an absent field the same way. It checks nothing itself; saveBench runs checkBench
// first.
std::string formatBench(const Bench& bench) {
    std::string out = std::string("# Quillon bench: the boards of a rig and where they are (see ") + kBenchDocs + ").\n";
    if (bench.boards.empty()) return out + "boards: []\n";
    out += "boards:\n";
    for (const auto& b : bench.boards) {
        out += "  - name: " + yamlQuoted(b.name) + "\n";
        out += "    type: " + std::string(quillon::screenName(b.type)) + "\n";
        if (!b.device.empty()) out += "    device: " + yamlQuoted(b.device) + "\n";
        if (!b.serial.empty()) out += "    serial: " + yamlQuoted(b.serial) + "\n";
        if (!b.usbPort.empty()) out += "    usb-port: " + yamlQuoted(b.usbPort) + "\n";
        if (b.relays != 0) out += "    relays: " + std::to_string(b.relays) + "\n";
        if (!b.relayNames.empty()) {
            out += "    relay-names: [";
            // Unnamed relays are written as "" so that the names after them keep their relay
            // numbers.
            for (std::size_t i = 0; i < b.relayNames.size(); ++i) out += (i ? ", " : "") + yamlQuoted(b.relayNames[i]);
            out += "]\n";
        }
        if (!b.interlocks.empty()) {
            out += "    interlocks: [";
            // Two groups come out as [["fwd", "rev"], ["heat", "cool"]]. The references are
            // written as they were given, name or number.
            for (std::size_t g = 0; g < b.interlocks.size(); ++g) {
                out += g ? ", [" : "[";
                for (std::size_t i = 0; i < b.interlocks[g].size(); ++i)
                    out += (i ? ", " : "") + yamlQuoted(b.interlocks[g][i]);
                out += "]";
            }
            out += "]\n";
        }
        if (b.pulseMs > 0) out += "    pulse-ms: " + std::to_string(b.pulseMs) + "\n";
        if (b.interlockDelayGiven) out += "    interlock-delay: " + formatBenchDuration(b.interlockDelay) + "\n";
        // A map of limits takes the place of the single one, so the key max-on is written once at
        // most.
        if (b.maxOn && b.relayMaxOn.empty()) out += "    max-on: " + formatBenchDuration(*b.maxOn) + "\n";
        if (!b.relayMaxOn.empty()) {
            out += "    max-on: {";
            for (std::size_t i = 0; i < b.relayMaxOn.size(); ++i)
                out += (i ? ", " : "") + yamlQuoted(b.relayMaxOn[i].first) + ": " +
                       formatBenchDuration(b.relayMaxOn[i].second);
            out += "}\n";
        }
    }
    return out;
}

// Returns an empty string on success, otherwise one message, which is the first fault if the bench
// has several. The check comes before anything touches the disk, so a faulty bench leaves the old
// file as it was.
std::string saveBench(const Bench& bench, const std::string& path) {
    if (path.empty()) return "no file name given for the bench";
    const auto faults = checkBench(bench, path);
    if (!faults.empty()) return faults.front();
    std::error_code ec;
    fs::path target(path);
    // A bench file kept elsewhere and linked here (with the rest of one's
    // settings) is written where it lives; the link stays.
    if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) {
        // The weak form allows for a link whose target does not exist yet. Without this step the
        // replacement would land on the link itself.
        target = fs::weakly_canonical(target, ec);
        if (ec) return path + ": cannot be written (" + ec.message() + ")";
    }
    // A bare file name has no parent and needs no directory. Directories that exist already are
    // not an error.
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return path + ": cannot create " + target.parent_path().string() + " (" + ec.message() + ")";
    }
    const std::string error = platform::replaceFileAtomically(target.string(), formatBench(bench));
    return error.empty() ? std::string() : path + ": " + error;
}

// Empty when the platform gives no base directory; saveBench answers an empty path with a message
// of its own.
std::string defaultBenchPath() {
    const std::string base = platform::userBaseDir(platform::UserBase::Config);
    return base.empty() ? std::string() : base + "/quillon/bench.yaml";
}

// On success `device` is set, and for an HID module `module` too; otherwise `error` says why.
// Serial boards are settled from their own fields without a look at `found`, so success there does
// not mean the board is plugged in.
BenchDevice resolveBenchBoard(const BenchBoard& board, const onlinedev& found) {
    BenchDevice result;
    if (!isHid(board.type)) {
        if (board.device.empty()) {
            result.error = "no device path";
        } else if (!platform::isSerialPortName(board.device) && isPortIdentityName(board.device)) {
            // Named by the adapter or its socket: the COM port it has now.
            PortLookup port = findPortByIdentity(serialPortIdentities(), board.device);
            // Both are passed on as the lookup gave them, so its error becomes this board's error.
            result.device = std::move(port.port);
            result.error = std::move(port.error);
        } else {
            result.device = board.device;
        }
        return result;
    }
    struct Candidate {
        std::string name, serial, port;
        pusb_relay_device_info_t module;
    };
    // `fits` are the modules that match; `all` is kept so that a failed search can list what is
    // there instead.
    std::vector<Candidate> all, fits;
    for (const FoundDevice& device : found) {
        const pusb_relay_device_info_t module = device.module;
        if (module == nullptr) continue;
        Candidate c{device.name, module->serial_number != nullptr ? module->serial_number : "",
                    moduleUsbPort(module), module};
        // The socket decides when it is given, and the serial number is compared only afterwards.
        // That way a different module in the right socket gets a message that says so, not merely
        // "no HID module".
        const bool fit = board.usbPort.empty() ? c.serial == board.serial : c.port == board.usbPort;
        // Copied before the next line moves c away; the other order would store an emptied
        // candidate.
        if (fit) fits.push_back(c);
        all.push_back(std::move(c));
    }
    auto describe = [](const Candidate& c) {
        return c.name + " (serial number " + c.serial + ", USB port " + (c.port.empty() ? "unknown" : c.port) + ")";
    };
    const std::string wanted = board.usbPort.empty() ? "with serial number " + board.serial
                                                     : "at USB port " + board.usbPort;
    if (fits.empty()) {
        std::string present;
        for (const auto& c : all) present += (present.empty() ? "" : ", ") + describe(c);
        result.error = "no HID module " + wanted + " (" +
                       (present.empty() ? std::string("no module found") : "found: " + present) + ")";
        return result;
    }
    // More than one match is refused, never settled by picking the first, since that could switch
    // the relays of another board. The advice to add usb-port is given only when the board was
    // sought by serial number.
    if (fits.size() > 1) {
        std::string both;
        for (std::size_t i = 0; i < fits.size(); ++i)
            both += (i == 0 ? "" : i + 1 == fits.size() ? " and " : ", ") + describe(fits[i]);
        result.error = std::to_string(fits.size()) + " HID modules " + wanted +
                       ": " + both + (board.usbPort.empty() ? "; give the board its usb-port to say which" : "");
        return result;
    }
    const Candidate& c = fits.front();
    // A board given both must match in both: if it names port 1-1.4 and serial AB12 but CD34 sits
    // in that port, the result is an error and no device.
    if (!board.usbPort.empty() && !board.serial.empty() && c.serial != board.serial) {
        result.error = "the HID module at USB port " + board.usbPort + " has serial number " +
                       c.serial + ", not " + board.serial;
        return result;
    }
    result.device = c.name;
    // The pointer from `found` is handed on, not a copy of what it points to, so the device list
    // behind it has to stay alive while the result is in use.
    result.module = c.module;
    return result;
}

// The counterpart of resolveBenchBoard: records where a discovered device is, so that it can be
// found again later. The old place is cleared first because checkBoards refuses an HID board with
// a device path and a serial board with a serial number or usb-port.
void locateBenchBoard(BenchBoard& board, const std::string& device, pusb_relay_device_info_t module,
                      const std::string& devRoot) {
    board.device.clear();
    board.serial.clear();
    board.usbPort.clear();
    if (module != nullptr) {
        // Both are recorded when known, so resolveBenchBoard goes by the socket and then confirms
        // the serial number.
        board.serial = module->serial_number != nullptr ? module->serial_number : "";
        board.usbPort = moduleUsbPort(module);
        return;
    }
    // Takes the first stable link to the device, or the plain path when there is none.
    const auto links = stableSerialLinks(devRoot, device);
    board.device = links.empty() ? device : links.front();
    // What Windows knows of the port names it for good (no port has an
    // identity on Linux, where the links above serve).
    const auto identities = serialPortIdentities();
    // The pointer leads into `identities`, which is why the list is kept in a variable. When the
    // port is found, its stable name replaces the path chosen above.
    if (const SerialPortIdentity* port = findPortNamed(identities, device)) board.device = stablePortName(*port);
}

}  // namespace quillon
