/*
 * Reads, checks and writes the text file that lists simulated relay modules. parseSimState goes
 * line by line, gathering one module at a time in a Pending that applyKey fills and finish checks
 * and appends; formatSimState writes the same format back. A line that does not fit fails the
 * whole parse rather than giving a partial list. The file functions resolve the path before they
 * lock it, and work on the resolved path from then on.
 */
#include "simstate.h"

#include <charconv>

#include "report.h"
#include "statefile.h"

namespace usbrelay {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Drops a trailing "# comment". Values never contain '#' (serials may not),
// so the first '#' after a blank starts the comment.
std::string_view stripComment(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '#' directly after other text is kept, so "serial: AB#1" is refused by isValidSerial
        // instead of being cut to "AB".
        if (s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
            return s.substr(0, i);
        }
    }
    return s;
}

std::optional<int> parseInt(std::string_view s) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "4x". Empty and overflowing input come back as an error code.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string> parseSerial(std::string_view s) {
    // Only a matching pair is removed. A lone or mismatched quote stays in the text, and
    // isValidSerial then refuses it.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        s = s.substr(1, s.size() - 2);
    }
    if (!isValidSerial(s)) return std::nullopt;
    return std::string(s);
}

// "[1, 0, 1]" -> bits, channel 1 first.
std::optional<std::pair<std::uint8_t, int>> parseStateList(std::string_view s) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::nullopt;
    s = trim(s.substr(1, s.size() - 2));
    std::uint8_t bits = 0;
    int count = 0;
    // "[]" skips the loop and is valid: no bits, count 0.
    while (!s.empty()) {
        const auto comma = s.find(',');
        // Without a further comma, substr takes everything left as the last item.
        const auto item = trim(s.substr(0, comma));
        if (item != "0" && item != "1") return std::nullopt;
        // Checked before the shift, so count is at most 7 there and the bit fits the byte. "[1, 0,
        // 1]" sets bits 0 and 2: state 5, count 3.
        if (count >= kMaxChannels) return std::nullopt;
        if (item == "1") bits = static_cast<std::uint8_t>(bits | (1u << count));
        ++count;
        if (comma == std::string_view::npos) break;
        s = s.substr(comma + 1);
        if (trim(s).empty()) return std::nullopt;  // "[1, ]"
    }
    return std::make_pair(bits, count);
}

// A port path, quoted or not.
std::optional<std::string> parsePort(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        s = s.substr(1, s.size() - 2);
    }
    if (!isValidUsbPort(s)) return std::nullopt;
    return std::string(s);
}

// One entry while its lines are still being read. The flags let applyKey refuse a repeated key and
// finish notice a missing one. stateCount is kept because the bits alone cannot show how long a
// list such as "[0, 0, 0]" was.
struct Pending {
    SimModule module;
    bool haveSerial = false, haveChannels = false, haveState = false, havePort = false;
    int stateCount = 0;
};

bool finish(Pending& p, std::vector<SimModule>& out) {
    if (!p.haveSerial || !p.haveChannels) return false;
    // Keys may come in any order, so the list length can be compared with the channel count only
    // once the entry is complete. Three items for two channels fail; a shorter list passes and
    // leaves the remaining channels off.
    if (p.stateCount > p.module.channels) return false;
    if (!isValidSimModule(p.module)) return false;
    out.push_back(p.module);
    return true;
}

bool applyKey(Pending& p, std::string_view line) {
    // Splitting at the first colon leaves later ones in the value, since a serial may contain a
    // colon.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const auto key = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (key == "serial" && !p.haveSerial) {
        auto s = parseSerial(value);
        if (!s) return false;
        p.module.serial = *s;
        p.haveSerial = true;
    } else if (key == "channels" && !p.haveChannels) {
        auto n = parseInt(value);
        if (!n || *n < 1 || *n > kMaxChannels) return false;
        p.module.channels = *n;
        p.haveChannels = true;
    } else if (key == "state" && !p.haveState) {
        auto st = parseStateList(value);
        if (!st) return false;
        p.module.state = st->first;
        p.stateCount = st->second;
        p.haveState = true;
    } else if (key == "port" && !p.havePort) {
        auto port = parsePort(value);
        if (!port) return false;
        p.module.port = *port;
        p.havePort = true;
    } else {
        // Reached by unknown keys and also by repeated ones, whose flag has already ruled out
        // their own branch.
        return false;
    }
    return true;
}

bool isNumber(std::string_view s) {
    return !s.empty() && s.size() <= 3 &&
           s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Accepts a number, a dash, then numbers joined by dots. For "1-1.4" the loop checks "1" and then
// "4"; "1-" and "1-1." fail because isNumber refuses an empty piece.
bool isValidUsbPort(std::string_view port) {
    const auto dash = port.find('-');
    if (dash == std::string_view::npos || !isNumber(port.substr(0, dash))) return false;
    std::string_view chain = port.substr(dash + 1);
    for (;;) {
        const auto dot = chain.find('.');
        if (!isNumber(chain.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        chain.remove_prefix(dot + 1);
    }
}

bool isValidSimModule(const SimModule& m) {
    if (!isValidSerial(m.serial) || m.channels < 1 || m.channels > kMaxChannels) return false;
    if (!m.port.empty() && !isValidUsbPort(m.port)) return false;
    // Two channels give mask 3, so state 4, which would switch on channel 3, is refused. The range
    // check above keeps the shift between 1 and 8.
    const unsigned mask = (1u << m.channels) - 1u;
    return (m.state & ~mask) == 0;
}

std::optional<std::vector<SimModule>> parseSimState(std::string_view text) {
    std::vector<SimModule> out;
    bool sawHeader = false, emptyList = false;
    std::optional<Pending> current;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = trim(stripComment(text.substr(0, nl)));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty()) continue;
        if (!sawHeader) {
            if (line == "modules:") {
                sawHeader = true;
            } else if (line == "modules: []") {
                sawHeader = emptyList = true;
            } else {
                return std::nullopt;
            }
            continue;
        }
        // After "modules: []" only blank lines and comments may follow.
        if (emptyList) return std::nullopt;
        if (line.substr(0, 2) == "- " || line == "-") {
            // A new dash closes the entry before it; the last entry has no dash after it and is
            // closed below the loop.
            if (current && !finish(*current, out)) return std::nullopt;
            current.emplace();
            // The rest of the dash line may already hold the first key, as in "- serial: AB", and
            // goes on to applyKey.
            line = trim(line.substr(1));
            if (line.empty()) continue;
        } else if (!current) {
            return std::nullopt;
        }
        if (!applyKey(*current, line)) return std::nullopt;
    }
    // Text that is empty or all comments is an error, while a bare "modules:" is a valid empty
    // list.
    if (!sawHeader) return std::nullopt;
    if (current && !finish(*current, out)) return std::nullopt;
    return out;
}

// Serial and port go between quotes without escaping, which relies on the callers having passed
// each module through isValidSimModule. That check also keeps bits beyond the channel count out,
// which the state list would silently drop.
std::string formatSimState(const std::vector<SimModule>& modules) {
    std::string s =
        "# Simulated USB HID relay modules (usb_relay_device, USB_RELAY_SIM).\n"
        "# state: channel 1 first, 1 on.\n";
    if (modules.empty()) {
        return s + "modules: []\n";
    }
    s += "modules:\n";
    for (const auto& m : modules) {
        s += "  - serial: \"" + m.serial + "\"\n";
        s += "    channels: " + std::to_string(m.channels) + "\n";
        s += "    state: [";
        for (int i = 0; i < m.channels; ++i) {
            if (i > 0) s += ", ";
            s += ((m.state >> i) & 1u) ? '1' : '0';
        }
        s += "]\n";
        if (!m.port.empty()) s += "    port: \"" + m.port + "\"\n";
    }
    return s;
}

// The locked reads and writes, on the system's side in statefile.h.
using statefile::FileLock;
using statefile::ReadResult;
using statefile::StatePath;
using statefile::readWhole;
using statefile::resolveStatePath;
using statefile::writeAtomically;

std::optional<std::vector<SimModule>> readSimState(const std::string& given) {
    const StatePath state = resolveStatePath(given);
    // A missing file is an empty list, and no lock file is made for it.
    if (state.kind == StatePath::Missing) return std::vector<SimModule>{};
    if (state.kind != StatePath::Regular) return std::nullopt;
    FileLock lock(state.path, false);
    // A reader carries on without the lock when it is unavailable; both writing functions insist
    // on holding it.
    if (!lock.locked() && !lock.unavailable()) return std::nullopt;
    std::string text;
    switch (readWhole(state.path, text)) {
    // The file can disappear after the path was resolved, and that counts as an empty list too.
    case ReadResult::Missing: return std::vector<SimModule>{};
    case ReadResult::Failed: return std::nullopt;
    case ReadResult::Ok: break;
    }
    return parseSimState(text);
}

bool writeSimState(const std::string& given, const std::vector<SimModule>& modules) {
    // The whole list is checked before the path is touched, so one invalid module leaves the
    // existing file as it was.
    for (const auto& m : modules) {
        if (!isValidSimModule(m)) return false;
    }
    const StatePath state = resolveStatePath(given);
    // Missing passes here, so a first write can go to a path with no file yet; updateSimState
    // demands an existing one.
    if (state.kind == StatePath::Other) return false;
    FileLock lock(state.path, true);
    return lock.locked() && writeAtomically(state.path, formatSimState(modules));
}

bool updateSimState(const std::string& given,
                    const std::function<bool(std::vector<SimModule>&)>& change) {
    const StatePath state = resolveStatePath(given);
    if (state.kind != StatePath::Regular) return false;
    // Taken before the read and held until return, so the list handed to change is read and
    // replaced under one lock.
    FileLock lock(state.path, true);
    if (!lock.locked()) return false;
    std::string text;
    if (readWhole(state.path, text) != ReadResult::Ok) return false;
    auto modules = parseSimState(text);
    // change edits the list in place; returning false abandons the update with nothing written.
    if (!modules || !change(*modules)) return false;
    // The callback may have left anything in the list, so it is checked again before it replaces
    // the file.
    for (const auto& m : *modules) {
        if (!isValidSimModule(m)) return false;
    }
    return writeAtomically(state.path, formatSimState(*modules));
}

}  // namespace usbrelay
