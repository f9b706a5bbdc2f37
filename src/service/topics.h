// The topic layout and the payloads, as pure functions: what a received
// topic asks for, what a payload commands, and the texts the service
// publishes. Names of boards and relays are resolved by the caller.
//
// With P = <prefix>/<host>:
//   P/status                     online | offline (retained; the will sets offline)
//   P/<board>/status             online | offline (retained)
//   P/instance                   JSON: the host and client id serving this tree (retained)
//   (the status and relay state texts as the config's payloads give them)
//   P/<board>/state              JSON, every relay and whether confirmed (retained)
//   P/<board>/set                JSON mask, one board write
//   P/<board>/<relay>/state      ON | OFF (retained)
//   P/<board>/<relay>/set        ON | OFF | TOGGLE | PULSE <ms> | CYCLE <ms> | CANCEL; empty: a query
//   P/program/<name>/run|stop    start or stop a program file
//   P/program/<name>/state       JSON: running, ended, stopped, last error (retained)
//   <discovery>/status           online: Home Assistant started, send discovery again
//   <discovery>/device/+/config  retained configs read back at connect (and the
//   <discovery>/switch/+/+/config per-relay ones of earlier releases)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config.h"

namespace quillon::service {

struct TopicLayout {
    std::string base;             // <prefix>/<host>
    std::string discoveryPrefix;  // empty: discovery off
    Payloads payloads{};

    std::string status() const { return base + "/status"; }
    std::string boardStatus(const std::string& board) const { return base + "/" + board + "/status"; }
    std::string boardState(const std::string& board) const { return base + "/" + board + "/state"; }
    std::string relayState(const std::string& board, const std::string& relay) const
    {
        return base + "/" + board + "/" + relay + "/state";
    }
    std::string relaySet(const std::string& board, const std::string& relay) const
    {
        return base + "/" + board + "/" + relay + "/set";
    }
    std::string programState(const std::string& name) const { return base + "/program/" + name + "/state"; }
    // The subscriptions that cover every topic the service acts on.
    std::vector<std::string> subscriptions() const;
};

// "program" is a topic level of its own: no board may take that name.
inline constexpr const char* kProgramLevel = "program";

enum class Route {
    RelaySet,         // board, relay
    BoardSet,         // board
    BoardReinit,      // board: query it once more (after a power cycle)
    ProgramRun,       // program
    ProgramStop,      // program
    DiscoveryStatus,  // Home Assistant's birth or last will
    DiscoveryConfig,  // a discovery config, read back to find what this host left behind
    NotOurs,          // a topic the service publishes itself (states), or outside its tree: no reaction
    Bad,              // reason says why
};

struct Routed {
    Route route = Route::Bad;
    std::string board;
    std::string relay;
    std::string program;
    std::string reason;
};

Routed routeTopic(const TopicLayout& layout, std::string_view topic);

using quillon::RelayCommand;

// The longest pulse: a day. Longer is taken for a typing error.
inline constexpr std::chrono::milliseconds kMaxPulse{24LL * 3600 * 1000};

// ON, OFF, TOGGLE, PULSE <ms>, CYCLE <off ms> or CANCEL, in any letter case,
// blanks around ignored.
std::optional<RelayCommand> parseRelayCommand(std::string_view payload, std::string& why);

// A board mask: the wanted state of some or all relays, in one write.
//   [1, 0, "ON", false, ...]           every relay, relay 1 first
//   {"pump": "ON", "3": 0, "K4": true}  the relays named (bench name, number
//                                      or K<number>); the others keep theirs
// Values: ON/OFF (any case), true/false, 1/0. nullopt entries keep their state.
// The payload is all of the mask: a NUL or anything after the JSON value,
// or nesting deeper than a mask has, refuses it (jsontext.h).
std::optional<std::vector<std::optional<bool>>> parseMask(std::string_view payload,
                                                         const std::vector<std::string>& relayLabels,
                                                         std::string& why);
// The same, for a mask already parsed (the "relays" of an HTTP body).
std::optional<std::vector<std::optional<bool>>> parseMaskNode(const nlohmann::json& mask,
                                                         const std::vector<std::string>& relayLabels,
                                                         std::string& why);

// The relay a topic level names: its label (bench name, or number when it
// has none), its number, or K<number>. 0-based index, or -1.
int relayIndex(const std::vector<std::string>& relayLabels, const std::string& level);

// Every relay under its label ("unknown" for each when the relays are not
// known), whether confirmed by the hardware, online, and a "reason" when set
// (left out when empty): why Quillon last switched a relay by itself, or why
// an offline board is offline.
std::string boardStateJson(const std::vector<std::string>& relayLabels, const std::vector<int>& relays,
                           bool confirmed, bool online, const std::string& reason = {}, bool known = true);

inline const char* onOff(int state) { return state != 0 ? "ON" : "OFF"; }

}  // namespace quillon::service
