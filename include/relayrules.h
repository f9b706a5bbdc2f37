// Relay rules: what a bench board's interlock groups and on-time limits
// allow, as pure functions. No thread, no clock, no device: a front end
// passes the state, the times and the request, and gets back the writes to
// make (a break write and a pause before the make write when a group hands
// over), a refusal that names the group, or the next limit deadline. Every
// front end drives its board through these, so the rules hold whoever
// switches.
//
// Relays are 0-based here; states are what the driver holds (non-zero: on).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"

namespace quillon {

struct RelayRules {
    // Relay indexes of each interlock group, and the group as the bench
    // file wrote it ("[fwd, rev]") for messages.
    std::vector<std::vector<int>> groups;
    std::vector<std::string> groupTexts;
    std::chrono::milliseconds interlockDelay{50};
    // Per relay; nullopt (or beyond the end): no limit.
    std::vector<std::optional<std::chrono::milliseconds>> maxOn;
    // Relay labels for messages ("heater", else the number).
    std::vector<std::string> labels;

    bool empty() const { return groups.empty() && !hasLimits(); }
    bool hasLimits() const;
    std::optional<std::chrono::milliseconds> limitOf(std::size_t relay) const;
    // The groups relay `relay` is in, as written; "" when none.
    std::string groupsOf(std::size_t relay) const;
};

// The rules of a bench board with `relayCount` relays. References beyond the
// count (a bench written for a larger board) are left out.
RelayRules relayRulesOf(const BenchBoard& board, int relayCount);

// What a command asks of each relay; nullopt leaves it as it is.
using RelayRequest = std::vector<std::optional<bool>>;

// Why `request` cannot be carried out: it asks for two relays of one group
// on at once. "" when it may be.
std::string requestConflict(const RelayRules& rules, const RelayRequest& request);
// The same for a whole state to write as it is (a program's mask).
std::string stateConflict(const RelayRules& rules, const std::vector<int>& state);
// Why a pulse of `length` on `relay` is refused (longer than its limit); "".
std::string pulseConflict(const RelayRules& rules, std::size_t relay, std::chrono::milliseconds length);

// Applies an allowed request to `target`: the relays it names take their
// value, and a relay it switches on takes the others of its groups off.
void applyRequest(const RelayRules& rules, std::vector<int>& target, const RelayRequest& request);

// The writes that take a board from `current` to `target`. When a relay of a
// group goes on while another of that group is on now, `breakState` is
// written first (the target with those relays still off), then `pause`,
// then `target`: break before make.
struct WritePlan {
    std::optional<std::vector<int>> breakState;
    std::chrono::milliseconds pause{0};
    std::vector<int> target;
};
WritePlan planWrites(const RelayRules& rules, const std::vector<int>& current, const std::vector<int>& target);

// On-time bookkeeping: when each relay went on (nullopt: off).
using RelayClock = std::chrono::steady_clock;
using OnSince = std::vector<std::optional<RelayClock::time_point>>;

// After a write of `state` at `now`: relays that went on start counting,
// relays that are off stop; relays on before keep their start.
void noteWritten(OnSince& onSince, const std::vector<int>& state, RelayClock::time_point now);
// The earliest moment a limited relay reaches its limit; nullopt when none
// is on.
std::optional<RelayClock::time_point> nextLimitDeadline(const RelayRules& rules, const OnSince& onSince);
// The relays that have reached their limit by `now`.
std::vector<std::size_t> expiredRelays(const RelayRules& rules, const OnSince& onSince, RelayClock::time_point now);
// "heater was on for its limit of 10m: switched off" (one or more relays).
std::string limitReason(const RelayRules& rules, const std::vector<std::size_t>& relays);

}  // namespace quillon
