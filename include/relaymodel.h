// The relay model of one bench board: what it holds, what was commanded,
// the pulses under way and the board's interlocks and on-time limits, with
// the rules for commands (on, off, toggle, pulse, a mask) and for the
// power-on state. Pure: no thread, no clock, no device. Whoever drives the
// board gives it the time, makes the writes it plans and tells it what the
// board took; so every rule can be checked case by case.
//
// Relays are 0-based; states are 0 (off) or 1 (on).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "relayrules.h"

namespace quillon {

// One command for one relay, as every front end words it.
// A cycle is off now and on again after `pulse` (its off time), run here
// and not by the sender, so it completes whatever becomes of the sender;
// a cancel drops what is pending on the relay (a cycle's on, a pulse's
// off) and switches nothing.
struct RelayCommand {
    enum class Kind { On, Off, Toggle, Pulse, Cycle, Cancel } kind = Kind::On;
    std::chrono::milliseconds pulse{0};  // a pulse's length, a cycle's off time
};

// What a board's relays are given when it connects: all off, the state
// last commanded (a pulse counted as ended), or whatever they hold.
enum class PowerOn { Off, Last, Keep };

// A command for one relay, or a mask (relay -1): the wanted state of some
// relays in one write, nullopt leaving a relay as it is.
struct RelayOrder {
    int relay = -1;
    RelayCommand command;
    RelayRequest mask;
};

class RelayModel {
public:
    using Time = RelayClock::time_point;

    // The relay count became known: every relay is taken as off, pulses
    // are forgotten, and a commanded state kept from earlier stays only if
    // it fits the count.
    void setCount(int count, RelayRules rules);
    int count() const { return static_cast<int>(held.size()); }
    const RelayRules& rules() const { return relayRules; }

    // When each relay went on (for its limit; nullopt: off) and when each
    // pulse under way ends: deadlines, which a restart must keep, or a crash
    // loop would give a limited relay a fresh limit at every start.
    struct Timers {
        OnSince onSince;
        std::vector<std::optional<Time>> pulseEnd;
        bool operator==(const Timers&) const = default;
    };
    Timers timers() const { return {onSince, pulseEnd}; }

    // A commanded state kept across a restart, with its timers; false when
    // it does not fit the count known.
    bool restore(const std::vector<int>& commanded, const Timers& kept = {});

    // Why `order` is refused whatever the state (two relays of one group
    // asked on, a pulse longer than its relay's limit); "" when it may be.
    // The relay or the mask must fit the count.
    std::string refusal(const RelayOrder& order) const;

    // What the board is to be given at connect under `policy`; nullopt:
    // nothing written, the relays hold what they hold. Under `last` a relay
    // whose limit has passed by `now` (while the board was away or the
    // service down), or whose time on is not known, comes back off: it is
    // never written on for a moment.
    std::optional<std::vector<int>> powerOnTarget(PowerOn policy, Time now) const;
    // The same relays, taken off what is commanded (before the power-on
    // write), with the reason; "" when none.
    std::string expireAway(Time now);

    // One step at `now`: `orders` applied in order (each allowed by
    // refusal()), then cycles that are due go on (handing their groups
    // over, as an `on` would), pulses that are due end off and relays on
    // for their limit go off. A command to a relay cancels its cycle, and so
    // does a relay of its group switched on since. The plan takes the board there (break before make when
    // a group hands over); `limited` says why relays went off by their
    // limit, "" when none did.
    struct Step {
        WritePlan plan;
        std::string limited;
    };
    Step step(const std::vector<RelayOrder>& orders, Time now);

    // The board holds `state` since `now` (written, or read back: any
    // non-zero is on; relays beyond it keep theirs). A relay on keeps the
    // time it went on, a restored one included.
    void take(const std::vector<int>& state, Time now);
    // The board connected and took `state`: pulses whose relay it holds
    // off are over; those still on end at their time.
    void connected(const std::vector<int>& state, Time now);
    // A program wrote `state`: it is what was commanded too.
    void takeFromProgram(const std::vector<int>& state, Time now);

    // The earliest pulse end or limit, and whether one is due by `now`.
    struct Deadline {
        std::optional<Time> next;
        bool due = false;
    };
    Deadline deadline(Time now) const;

    // When each relay in a cycle's off time goes on again (nullopt: none),
    // counted from the write that took it off.
    // Not among the kept timers: a service that restarts during the off
    // time brings the relay back as commanded before the cycle's on, off.
    const std::vector<std::optional<Time>>& cycles() const { return cycleOn; }

    // Pulses and cycles under way are forgotten (a program takes the
    // board), not ended.
    void dropPulses();
    // The state to leave the board in: pulses under way end off; with
    // allOff every relay goes off.
    std::vector<int> closingState(bool allOff) const;

    // Why Quillon last switched a relay by itself; "" once a command was
    // carried out since.
    const std::string& reason() const { return why; }
    void setReason(std::string text) { why = std::move(text); }

    const std::vector<int>& state() const { return held; }
    // The state to come back to under the `last` policy, once anything was
    // commanded.
    const std::vector<int>& commanded() const { return lastCommanded; }
    bool commandedOnce() const { return anyCommanded; }

private:
    // Cycles of relays whose group-mate went on between `before` and
    // `target`: the newer command holds the group.
    void cancelHandedOver(const std::vector<int>& before, const std::vector<int>& target);

    std::vector<int> held;  // what the board has, or is assumed to have
    std::vector<int> lastCommanded;
    bool anyCommanded = false;
    std::vector<std::optional<Time>> pulseEnd;
    std::vector<std::optional<Time>> cycleOn;
    // A cycle whose off write the board has not taken yet: its off time.
    std::vector<std::optional<std::chrono::milliseconds>> cycleOff;
    RelayRules relayRules;
    OnSince onSince;  // when each relay went on, for the limits
    std::string why;
};

}  // namespace quillon
